#include "platform/string_resource.h"

#include "resources/strings.h"

// Without resources in the program, the same texts the resource script
// compiles in.
std::string LoadStringResource(unsigned id) {
  switch (id) {
    case IDS_APP_TITLE: return IDS_APP_TITLE_TEXT;
    case IDP_OLE_INIT_FAILED: return IDP_OLE_INIT_FAILED_TEXT;
    default: return "";
  }
}
