#include "platform/message_box.h"
#include "platform/win_app.h"

int AfxMessageBox(const char* text, UINT type, UINT) {
  const CWinApp* app = AfxGetApp();
  return MessageBoxA(nullptr, text, app ? app->Title().c_str() : nullptr, type);
}
