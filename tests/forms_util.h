// The forms of a run on a services file, as the command line makes them:
// each builds its change of the service and runs, or checks, it.
#pragma once

#include <optional>

#include "services/change.h"
#include "services/services_file.h"

namespace testing_util {

inline RunResult Update(const ServicesFile& file, const ServiceName& name, const Port& port,
                        const ChangeOptions& options = {}) {
  const Service service(name);
  EntryChange change = EntryChange::Update(service, port);
  return file.Run(change, options);
}

inline RunResult Remove(const ServicesFile& file, const ServiceName& name, const ChangeOptions& options = {}) {
  const Service service(name);
  EntryChange change = EntryChange::Removal(service);
  return file.Run(change, options);
}

inline RunResult Restore(const ServicesFile& file, const ServiceName& name, const KeptFile& kept,
                         const RunOptions& options = {}) {
  const Service service(name);
  RestoreChange change(service, kept);
  return file.Run(change, options);
}

// The update's check, or with no port the removal's.
inline CheckResult Check(const ServicesFile& file, const ServiceName& name, const std::optional<Port>& port,
                         const RunOptions& options = {}) {
  const Service service(name);
  EntryChange change = port ? EntryChange::Update(service, *port) : EntryChange::Removal(service);
  return file.Check(change, options);
}

}  // namespace testing_util
