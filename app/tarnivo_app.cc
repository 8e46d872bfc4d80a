#include "app/tarnivo_app.h"

#include <cstring>
#include <string>

#include "platform/framework.h"
#include "resources/strings.h"
#include "services/service_entry.h"
#include "services/services_file.h"

const char kUsageMessage[] = "Syntax Tarnivo.exe <ServiceName> <Portnummer>";

namespace {

// Windows' switch in any case, or its POSIX spelling.
bool IsRemoveSwitch(const char* arg) {
  static const char kSwitch[] = "/remove";
  std::size_t i = 0;
  for (; arg[i] != '\0' && kSwitch[i] != '\0'; ++i) {
    const char c = arg[i] >= 'A' && arg[i] <= 'Z' ? static_cast<char>(arg[i] + ('a' - 'A')) : arg[i];
    if (c != kSwitch[i]) break;
  }
  return (arg[i] == '\0' && kSwitch[i] == '\0') || std::strcmp(arg, "--remove") == 0;
}

}  // namespace

BOOL CTarnivoApp::InitInstance() {
  InitCommonControls();
  CWinApp::InitInstance();

  if (!AfxOleInit()) {
    AfxMessageBox(IDP_OLE_INIT_FAILED, MB_OK, static_cast<UINT>(-1));
    SetExitCode(kExitStartupFailed);
    return FALSE;
  }
  AfxEnableControlContainer();

  char** argv = GetArgumentVector();
  // "/remove <ServiceName>" takes the service out; two other arguments give
  // it its port. A name or port that would corrupt the file counts as a
  // wrong command line.
  const bool removal = GetArgumentCount() == 3 && IsRemoveSwitch(argv[1]);
  if (GetArgumentCount() != 3 || !IsValidServiceName(argv[removal ? 2 : 1]) ||
      (!removal && !IsValidPort(argv[2]))) {
    AfxMessageBox(kUsageMessage, MB_OK, 0);
    SetExitCode(kExitRefused);
    return FALSE;
  }

  const UpdateResult result =
      removal ? RemoveServiceFromServicesFile(argv[2]) : UpdateServicesFile(argv[1], argv[2]);
  if (result.ok) {
    SetExitCode(kExitUpdated);
  } else {
    ReportFailure(result.error);
    SetExitCode(kExitUpdateFailed);
  }
  return FALSE;
}
