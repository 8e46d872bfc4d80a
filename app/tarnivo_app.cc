#include "app/tarnivo_app.h"

#include <string>

#include "platform/command_line.h"
#include "platform/error_report.h"
#include "platform/message_box.h"
#include "platform/startup.h"
#include "resources/strings.h"
#include "services/service_entry.h"
#include "services/services_file.h"

const char kUsageMessage[] = "Syntax Tarnivo.exe <ServiceName> <Portnummer>";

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
  // A name or port that would corrupt the file counts as a wrong command line.
  if (GetArgumentCount() != 3 || !IsValidServiceName(argv[1]) || !IsValidPort(argv[2])) {
    AfxMessageBox(kUsageMessage, MB_OK, 0);
    SetExitCode(kExitRefused);
    return FALSE;
  }
  const std::string name = argv[1];
  const std::string port = argv[2];

  const UpdateResult result = UpdateServicesFile(name, port);
  if (result.ok) {
    SetExitCode(kExitUpdated);
  } else {
    ReportFailure(result.error);
    SetExitCode(kExitUpdateFailed);
  }
  return FALSE;
}
