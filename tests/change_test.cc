// What a change says it leaves of the service's lines, which a keeping
// records for its restore to find again, against what the run leaves in
// the file: the same lines, for every shape of the service's lines.
#include "services/change.h"

#include <gtest/gtest.h>

#include <string>

#include "forms_util.h"
#include "services/services_file.h"
#include "test_util.h"

using testing_util::Remove;
using testing_util::Update;

namespace {

using testing_util::TempDir;
using testing_util::WriteBytes;

const char* const kFiles[] = {
    "",
    "echo 7/tcp\n",
    "kassa 5000/tcp # alt\n",
    "Kassa 1/tcp\r\nkassa\nKASSA 2/udp # x\n",  // two entries, and one the update drops
    "kassa\n",                                  // only one that is dropped
    "echo 7/tcp\nKassa 4711/TCP\r\n",           // already the entry
};

TEST(EntryChange, LeavesTheLinesItSaysItLeaves) {
  const Service service(ServiceName{"Kassa"});
  for (const char* bytes : kFiles) {
    for (const bool update : {true, false}) {
      SCOPED_TRACE(testing::PrintToString(std::string(bytes)) + (update ? ", the update" : ", the removal"));
      std::uint64_t entries = 0;
      std::string rest = bytes;
      for (std::size_t lf; (lf = rest.find('\n')) != std::string::npos; rest.erase(0, lf + 1)) {
        std::string line = rest.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (service.key().Classify(line) == LineKind::kEntry) ++entries;
      }
      const EntryChange change(service, update ? EntryLine(service.EntryLineWith(Port{"4711"})) : std::nullopt);
      const ServiceLines said = change.LinesLeft(entries);

      TempDir dir;
      WriteBytes(dir / "Services", bytes);
      const ServicesFile file(SystemFileSystem(), dir / "Services");
      const RunResult run =
          update ? Update(file, ServiceName{"Kassa"}, Port{"4711"}) : Remove(file, ServiceName{"Kassa"});
      ASSERT_TRUE(run.ok) << run.error;
      ServiceLines left;
      file.Query(ServiceName{"Kassa"}, [&](std::string_view piece, bool ends_line) { left.Feed(piece, ends_line); });
      EXPECT_EQ(left.count(), said.count());
      EXPECT_EQ(left.digest(), said.digest());
    }
  }
}

}  // namespace
