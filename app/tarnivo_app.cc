#include "app/tarnivo_app.h"

#include <cstring>
#include <optional>
#include <string>

#include "platform/file_exception.h"
#include "platform/framework.h"
#include "platform/system.h"
#include "resources/strings.h"
#include "services/service_entry.h"
#include "services/services_file.h"

const char kUsageMessage[] = "Syntax Tarnivo.exe <ServiceName> <Portnummer>";

namespace {

// The program's switches; none of them is ever a service name.
enum class Switch { kNone, kRemove, kCheck, kQuery, kHelp, kVersion };

bool SameIgnoringAsciiCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    const char lower = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a + ('a' - 'A')) : *a;
    if (lower != *b) return false;
  }
  return *a == *b;
}

// Windows' spelling or the POSIX one, in any case.
Switch SwitchOf(const char* arg) {
  static const struct {
    const char* spelling;
    Switch what;
  } kSwitches[] = {
      {"/remove", Switch::kRemove}, {"--remove", Switch::kRemove}, {"/check", Switch::kCheck},
      {"--check", Switch::kCheck},  {"/query", Switch::kQuery},    {"--query", Switch::kQuery},
      {"/?", Switch::kHelp},        {"--help", Switch::kHelp},     {"--version", Switch::kVersion},
  };
  for (const auto& s : kSwitches) {
    if (SameIgnoringAsciiCase(arg, s.spelling)) return s.what;
  }
  return Switch::kNone;
}

bool IsName(const char* arg) { return SwitchOf(arg) == Switch::kNone && IsValidServiceName(arg); }

// What a command line asks for.
struct Request {
  enum Form { kRefused, kUpdate, kRemoval, kQuery, kHelp, kVersion } form = kRefused;
  bool check = false;
  const char* name = nullptr;
  std::optional<std::string> port;  // none for a removal
};

// [/check] <ServiceName> <Portnummer>, [/check] /remove <ServiceName>,
// /query <ServiceName>, /? or --help, --version. A name or port that would corrupt the file is
// a wrong command line.
Request Parse(int argc, char** argv) {
  Request request;
  int at = 1;
  if (at < argc && SwitchOf(argv[at]) == Switch::kCheck) {
    request.check = true;
    ++at;
  }
  const int left = argc - at;
  const Switch first = left > 0 ? SwitchOf(argv[at]) : Switch::kNone;
  if (!request.check && left == 1 && first == Switch::kHelp) {
    request.form = Request::kHelp;
  } else if (!request.check && left == 1 && first == Switch::kVersion) {
    request.form = Request::kVersion;
  } else if (!request.check && left == 2 && first == Switch::kQuery && IsName(argv[at + 1])) {
    request.form = Request::kQuery;
    request.name = argv[at + 1];
  } else if (left == 2 && first == Switch::kRemove && IsName(argv[at + 1])) {
    request.form = Request::kRemoval;
    request.name = argv[at + 1];
  } else if (left == 2 && IsName(argv[at]) && IsValidPort(argv[at + 1])) {
    request.form = Request::kUpdate;
    request.name = argv[at];
    request.port = argv[at + 1];
  }
  return request;
}

}  // namespace

const char kHelpText[] =
    "Usage: " TARNIVO_PROGRAM_NAME " <ServiceName> <Portnummer>\n"
    "       " TARNIVO_PROGRAM_NAME " /remove <ServiceName>\n"
    "       " TARNIVO_PROGRAM_NAME " /check <ServiceName> <Portnummer>\n"
    "       " TARNIVO_PROGRAM_NAME " /check /remove <ServiceName>\n"
    "       " TARNIVO_PROGRAM_NAME " /query <ServiceName>\n"
    "       " TARNIVO_PROGRAM_NAME " /? | --help | --version\n"
    "Gives the service the TCP port in the services file of the system\n"
    "directory, or takes its lines out (/remove); /check only looks, and\n"
    "answers whether the same command without it would change the file;\n"
    "/query prints the service's lines as they stand, the ones /remove\n"
    "would take out.\n"
    "Switches in any case; --remove, --check and --query alike.\n"
    "Exit status: 0 done (for /check: nothing to change; for /query: its\n"
    "lines printed), 1 failed or could not tell (the reason on standard\n"
    "error and in the event log), 2 wrong command line, 3 start-up failed,\n"
    "4 (only /check) a run would change the file, (only /query) the\n"
    "service has no line.\n";

namespace {

int RunCheck(const Request& request) {
  SetFailureKindOfRun(FailureKind::kCheck);
  const CheckResult result = CheckServicesFile(request.name, request.port);
  switch (result.answer) {
    case CheckResult::kInPlace:
      return kExitDone;
    case CheckResult::kWouldChange:
      return kExitWouldChange;
    case CheckResult::kCannotTell:
      break;
  }
  ReportFailure(result.error, FailureKind::kCheck);
  return kExitFailed;
}

int RunQuery(const Request& request) {
  SetFailureKindOfRun(FailureKind::kQuery);
  // Each line as the system writes text; where the caller gave no standard
  // output, the status alone answers.
  const QueryResult result = QueryServicesFile(request.name, [](std::string_view piece, bool ends_line) {
    if (!WriteStandardOutput(ends_line ? std::string_view(kTextLineEnd) : piece)) {
      throw CFileException("standard output", "cannot be written");
    }
  });
  switch (result.answer) {
    case QueryResult::kFound:
      return kExitDone;
    case QueryResult::kNone:
      return kExitNoLine;
    case QueryResult::kCannotTell:
      break;
  }
  ReportFailure(result.error, FailureKind::kQuery);
  return kExitFailed;
}

int RunChange(const Request& request) {
  const bool removal = request.form == Request::kRemoval;
  const FailureKind kind = removal ? FailureKind::kRemoval : FailureKind::kUpdate;
  SetFailureKindOfRun(kind);
  const RunResult result =
      removal ? RemoveServiceFromServicesFile(request.name) : UpdateServicesFile(request.name, *request.port);
  if (!result.ok) {
    ReportFailure(result.error, kind);
    return kExitFailed;
  }
  if (!result.warning.empty()) ReportNotDurable(result.warning);
  return kExitDone;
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

  const Request request = Parse(GetArgumentCount(), GetArgumentVector());
  switch (request.form) {
    case Request::kRefused:
      AfxMessageBox(kUsageMessage, MB_OK, 0);
      SetExitCode(kExitRefused);
      break;
    case Request::kHelp:
      SetExitCode(ShowInformation(kHelpText) ? kExitDone : kExitFailed);
      break;
    case Request::kVersion:
      SetExitCode(ShowInformation(TARNIVO_PROGRAM_NAME " " TARNIVO_VERSION "\n") ? kExitDone : kExitFailed);
      break;
    case Request::kQuery:
      SetExitCode(RunQuery(request));
      break;
    case Request::kUpdate:
    case Request::kRemoval:
      SetExitCode(request.check ? RunCheck(request) : RunChange(request));
      break;
  }
  return FALSE;
}
