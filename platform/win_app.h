// The application object and the entry that runs it.
#pragma once

#include <string>

#include "platform/types.h"

class CWinApp {
 public:
  // A null name takes the title from string resource IDS_APP_TITLE.
  explicit CWinApp(const char* app_name = nullptr);
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  virtual BOOL InitInstance();
  // The process's exit status.
  virtual int ExitInstance();

  const std::string& Title() const { return title_; }

 protected:
  void SetExitCode(int code) { exit_code_ = code; }

 private:
  std::string title_;
  int exit_code_ = 0;
};

// The one application object, the last constructed.
CWinApp* AfxGetApp();

// Runs the application object: InitInstance once, and as it never goes on
// to a message loop, ExitInstance gives the result.
int AfxWinMain();
