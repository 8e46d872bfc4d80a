#include "platform/message_box.h"

#include "platform/string_resource.h"

int AfxMessageBox(UINT id, UINT type, UINT help_context) {
  return AfxMessageBox(LoadStringResource(id).c_str(), type, help_context);
}
