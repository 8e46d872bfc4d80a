// The application: one run gives one service its TCP port.
#pragma once

#include <string>

#include "platform/framework/framework.h"
#include "platform/fs/file_system.h"

// What the caller learns from the exit status.
enum ExitStatus {
  kExitDone = 0,           // a pass completed: the file holds the entry, or none of the service's lines;
                           // a query printed the service's lines
  kExitFailed = 1,         // the change, restore or discard failed (the file is as it was), or a check
                           // or query could not tell
  kExitRefused = 2,        // wrong command line; nothing touched
  kExitStartupFailed = 3,  // OLE could not be initialised
  kExitWouldChange = 4,    // a check: the same run without it would change the file
  kExitNoLine = 4,         // a query: the service has no line
};

// The Event ID each form's failure (and the usage box nobody saw) is
// reported under, as app/forms.def declares it (framework.h has the
// framework's own).
enum FormEvent : EventId {
#define EVENT(name, id, message, severity, what) name = id,
#include "app/forms.def"
};

extern const char kUsageMessage[];
// What --help and /? show: every form and every status.
std::string HelpText();

class CTarnivoApp : public CWinApp {
 public:
  // Its runs go through `fs`: the system's, or a test's.
  explicit CTarnivoApp(FileSystem& fs = SystemFileSystem()) : CWinApp(nullptr), fs_(fs) {}
  BOOL InitInstance() override;
  int ExitCodeOfTermination() const override { return kExitFailed; }

 private:
  FileSystem& fs_;
};
