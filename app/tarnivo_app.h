// The application: one run gives one service its TCP port.
#pragma once

#include "platform/framework.h"

// What the caller learns from the exit status.
enum ExitStatus {
  kExitUpdated = 0,        // a pass completed: the file holds the entry
  kExitUpdateFailed = 1,   // both passes failed; the file is as it was
  kExitRefused = 2,        // wrong command line; nothing touched
  kExitStartupFailed = 3,  // OLE could not be initialised
};

extern const char kUsageMessage[];

class CTarnivoApp : public CWinApp {
 public:
  CTarnivoApp() : CWinApp(nullptr) {}
  BOOL InitInstance() override;
};
