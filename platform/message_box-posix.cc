#include <cstdio>
#include <string>

#include "platform/message_box.h"
#include "platform/win_app.h"

// No windows here: the box is a line on standard error, closed at once.
int AfxMessageBox(const char* text, UINT, UINT) {
  const CWinApp* app = AfxGetApp();
  const std::string line = (app ? app->Title() : std::string()) + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return IDOK;
}
