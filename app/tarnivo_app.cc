#include "app/tarnivo_app.h"

#include <cstring>
#include <optional>
#include <string>

#include "platform/base/file_exception.h"
#include "platform/framework/framework.h"
#include "platform/kept/kept_path.h"
#include "platform/stop/end_now.h"
#include "platform/system/system.h"
#include "platform/watch/unanswered_calls.h"
#include "resources/strings.h"
#include "version.h"
#include "services/held_file_wait.h"
#include "services/service_entry.h"
#include "services/services_file.h"

const char kUsageMessage[] = "Syntax Tarnivo.exe <ServiceName> <Portnummer>";

static_assert(IDS_APP_TITLE == kAppTitleStringId, "the title is the framework's string resource");

// The framework's events, numbered as the program declares them; on
// Windows, each event as the message compiler numbered it.
#ifdef _WIN32
#include "messages.h"
#define CHECK_MESSAGE(name, message, severity) \
  static_assert(message == severity##MessageId(name), "the message table numbers it otherwise");
#else
#define CHECK_MESSAGE(name, message, severity)
#endif
#define EVENT(name, id, message, severity, what) CHECK_MESSAGE(name, message, severity)
#define FRAMEWORK_EVENT(name, id, message, severity, what)         \
  static_assert(name == id, "the framework numbers it otherwise"); \
  CHECK_MESSAGE(name, message, severity)
#include "app/forms.def"
#undef CHECK_MESSAGE

// The texts the resource script compiles in, for the builds without it.
const StringResource kStringResources[] = {
    {IDS_APP_TITLE, IDS_APP_TITLE_TEXT},
    {IDP_OLE_INIT_FAILED, IDP_OLE_INIT_FAILED_TEXT},
};
const unsigned kStringResourceCount = sizeof kStringResources / sizeof kStringResources[0];

namespace {

// The program's switches; none of them is ever a service name.
enum class Switch { kNone, kRemove, kCheck, kQuery, kKeep, kRestore, kDiscard, kHelp, kVersion };

// Windows' spelling or the POSIX one, in any case.
Switch SwitchOf(const char* arg) {
  static const struct {
    const char* spelling;
    Switch what;
  } kSwitches[] = {
      {"/remove", Switch::kRemove}, {"--remove", Switch::kRemove}, {"/check", Switch::kCheck},
      {"--check", Switch::kCheck},  {"/query", Switch::kQuery},    {"--query", Switch::kQuery},
      {"/keep", Switch::kKeep},     {"--keep", Switch::kKeep},     {"/restore", Switch::kRestore},
      {"--restore", Switch::kRestore}, {"/discard", Switch::kDiscard}, {"--discard", Switch::kDiscard},
      {"/?", Switch::kHelp},        {"--help", Switch::kHelp},     {"--version", Switch::kVersion},
  };
  for (const auto& s : kSwitches) {
    if (SameIgnoringAsciiCase(arg, s.spelling)) return s.what;
  }
  return Switch::kNone;
}

bool IsName(const char* arg) { return SwitchOf(arg) == Switch::kNone && IsValidServiceName(arg); }

// Where a switch may stand, what is spelt as one and names none is a
// mistyped switch, never a service's name.
bool IsUnknownSwitch(const char* arg) { return (arg[0] == '/' || arg[0] == '-') && SwitchOf(arg) == Switch::kNone; }

// A kept file's path: no switch, and one that the kept path rule takes
// (whole, among others: a relative one would depend on where the caller
// happens to stand). Where the rule refuses it, `why` says so.
bool IsKeptPath(const char* arg, std::string& why) {
  if (SwitchOf(arg) != Switch::kNone) return false;
  if (const char* refused = RefusedAsKeptPath(arg)) {
    why = std::string(arg) + ": " + refused;
    return false;
  }
  return true;
}

// What a command line asks for.
struct Request {
  enum Form {
    kRefused,
#define FORM(form, word, args, prefixed, usage, run, event) form,
#include "app/forms.def"
  } form = kRefused;
  bool check = false;
  ServiceName name;
  std::optional<Port> port;  // none for a removal
  std::optional<KeptFile> kept;  // /keep's, /restore's or /discard's file
  std::string why;               // what the usage cannot say: a kept path's rule, a mistyped switch
};

// What a failed run or look is told as; otherwise its warning and its
// note, and its status.
int Finish(const RunResult& result) {
  if (!result.ok) {
    ReportFailureOfRun(result.error);
    return kExitFailed;
  }
  if (!result.warning.empty()) ReportWarning(result.warning);
  // Told, though nothing failed: no event.
  if (!result.note.empty()) WriteStandardError(AfxGetApp()->Title() + ": " + result.note + kTextLineEnd);
  return kExitDone;
}

// A change the prefixes may stand before: /check only looks, /keep
// <KeptFile> keeps the lines first.
int RunOrCheck(const ServicesFile& file, const Request& request, Change& change) {
  if (!request.check) {
    ChangeOptions keeping;
    keeping.keep = request.kept;
    return Finish(file.Run(change, keeping));
  }
  const CheckResult result = file.Check(change);
  switch (result.answer) {
    case CheckResult::kInPlace:
      return kExitDone;
    case CheckResult::kWouldChange:
      return kExitWouldChange;
    case CheckResult::kCannotTell:
      break;
  }
  ReportFailureOfRun(result.error);
  return kExitFailed;
}

int RunUpdate(const ServicesFile& file, const Request& request) {
  const Service service(request.name);
  EntryChange change = EntryChange::Update(service, *request.port);
  return RunOrCheck(file, request, change);
}

int RunRemoval(const ServicesFile& file, const Request& request) {
  const Service service(request.name);
  EntryChange change = EntryChange::Removal(service);
  return RunOrCheck(file, request, change);
}

int RunRestore(const ServicesFile& file, const Request& request) {
  const Service service(request.name);
  RestoreChange change(service, *request.kept);
  return Finish(file.Run(change));
}

int RunDiscard(const ServicesFile& file, const Request& request) {
  return Finish(file.Discard(request.name, *request.kept));
}

int RunQuery(const ServicesFile& file, const Request& request) {
  // Each line as the system writes text; where the caller gave no standard
  // output, the status alone answers.
  const QueryResult result = file.Query(request.name, [](std::string_view piece, bool ends_line) {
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
  ReportFailureOfRun(result.error);
  return kExitFailed;
}

// What a form's arguments are, after its switch.
enum Arg { kName, kPort, kKept };
struct Args {
  Arg at[2];
  int count;
};
template <typename... A>
constexpr Args ArgsOf(A... args) {
  return Args{{args...}, static_cast<int>(sizeof...(args))};
}

// The forms of the command line, one row each, as app/forms.def declares
// them. Parse, the help and the Event IDs are made from it.
struct FormRow {
  Request::Form form;
  Switch word;
  Args args;
  bool prefixed;                                    // /check and /keep <KeptFile> may stand before it
  const char* usage;                                // empty where another row's line names it
  int (*run)(const ServicesFile&, const Request&);  // none: no file is looked at
  EventId event;
};
constexpr FormRow kForms[] = {
#define ARGS(...) ArgsOf(__VA_ARGS__)
#define FORM(form, word, args, prefixed, usage, run, event) \
  {Request::form, Switch::word, args, prefixed, usage, run, event},
#include "app/forms.def"
#undef ARGS
};
// What may stand before a prefixed form: its words in the help.
constexpr const char* kCheckPrefix = "/check ";
constexpr const char* kKeepPrefix = "/keep <KeptFile> ";

// Takes `row`'s arguments from `argv[at]` on into `request`; false where
// one is not what the row asks for.
bool TakeArguments(const FormRow& row, char** argv, int at, Request& request) {
  for (int i = 0; i < row.args.count; ++i) {
    const char* arg = argv[at + i];
    switch (row.args.at[i]) {
      case kName:
        if (!IsName(arg)) return false;
        request.name = ServiceName{arg};
        break;
      case kPort:
        if (!IsValidPort(arg)) return false;
        request.port = Port{arg};
        break;
      case kKept:
        if (!IsKeptPath(arg, request.why)) return false;
        request.kept = KeptFile{arg};
        break;
    }
  }
  return true;
}

// One of the forms of kForms, with /check or /keep <KeptFile> before the
// prefixed ones. A name, port or path that would corrupt the file or
// depend on where the caller stands is a wrong command line.
Request Parse(int argc, char** argv) {
  Request request;
  int at = 1;
  const auto unknown = [&](int i) {
    if (i < argc && IsUnknownSwitch(argv[i])) request.why = std::string("unknown switch ") + argv[i];
    return !request.why.empty();
  };
  if (unknown(at)) return request;
  const Switch prefix = at < argc ? SwitchOf(argv[at]) : Switch::kNone;
  bool keep = false;
  if (prefix == Switch::kCheck) {
    request.check = true;
    ++at;
  } else if (prefix == Switch::kKeep) {
    if (at + 1 >= argc || !IsKeptPath(argv[at + 1], request.why)) return request;
    keep = true;
    request.kept = KeptFile{argv[at + 1]};
    at += 2;
  }
  if (unknown(at)) return request;
  const int left = argc - at;
  const Switch first = left > 0 ? SwitchOf(argv[at]) : Switch::kNone;
  for (const FormRow& row : kForms) {
    const int words = row.word == Switch::kNone ? 0 : 1;
    if (row.word != first || left != words + row.args.count || (!row.prefixed && (request.check || keep))) continue;
    Request taken = request;
    if (TakeArguments(row, argv, at + words, taken)) {
      taken.form = row.form;
      return taken;
    }
    request.why = taken.why;
    return request;
  }
  return request;
}

}  // namespace

namespace {

// What --help says beside the forms.
const char kHelpAbout[] =
    "Gives the service the TCP port in the services file of the system\n"
    "directory, or takes its lines out (/remove); /check only looks, and\n"
    "answers whether the same command without it would change the file;\n"
    "/query prints the service's lines as they stand, the ones /remove\n"
    "would take out. /keep first keeps the service's lines in a new file,\n"
    "for /restore to put them back where they stood (an installer's\n"
    "rollback) or /discard to remove it (its commit).\n"
    "Switches in any case; --remove, --check, --query, --keep, --restore\n"
    "and --discard alike.\n"
    "Exit status: 0 done (for /check: nothing to change; for /query: its\n"
    "lines printed), 1 failed or could not tell (the reason on standard\n"
    "error and in the event log), 2 wrong command line, 3 start-up failed,\n"
    "4 (only /check) a run would change the file, (only /query) the\n"
    "service has no line.\n";

}  // namespace

std::string HelpText() {
  std::string text;
  const auto line = [&](const std::string& form) {
    text += (text.empty() ? "Usage: " : "       ") + std::string(TARNIVO_PROGRAM_NAME " ") + form + "\n";
  };
  for (const FormRow& row : kForms) {
    if (*row.usage == '\0') continue;
    line(row.usage);
    if (!row.prefixed) continue;
    line(kCheckPrefix + std::string(row.usage));
    line(kKeepPrefix + std::string(row.usage));
  }
  return text + kHelpAbout;
}

namespace {

// Which file a run edits, and how it is found: the last lines of the help.
std::string WhichFile(FileSystem& fs) {
  std::string path, why;
  const bool found = LocateServicesFile(path, why, fs);
  return std::string("The file: <system directory>") + kPathSeparator + "drivers" + kPathSeparator + "etc" +
         kPathSeparator + "Services, the system directory being\n" + kSystemDirectoryOrigin + ". Here:\n  " +
         (found ? path : "none, " + why) + "\n";
}

// Where the system reads another folder's services file, every form that
// looks at this one says so first.
void WarnWhereReadElsewhere(const ServicesFile& file) {
  const std::string warning = ReadElsewhereWarning(file.path());
  if (!warning.empty()) ReportWarning(warning);
}

// The row of the request's form.
const FormRow& RowOf(const Request& request) {
  for (const FormRow& row : kForms) {
    if (row.form == request.form) return row;
  }
  return kForms[0];
}

// What a failure of the request is reported as: a check's own, else its
// form's.
EventId EventIdOf(const Request& request) { return request.check ? kEventCheckFailed : RowOf(request).event; }

// A file that never answers ends the run from the watch's thread: told
// as the run's failure, and the process ended at once, as the thread that
// waits cannot be reached.
void EndUnansweredRun(const char* path) {
  ReportFailureOfRun(std::string(path) + ": " + UnansweredReason());
  EndNow(kExitFailed);
}

}  // namespace

BOOL CTarnivoApp::InitInstance() {
  // Every run makes the framework's start-up calls, in this order, before
  // it looks at its arguments, as the program always has: a run that opens
  // no window needs none of them, but one whose OLE cannot start ends with
  // message 100. The boxes pass the help contexts the program always gave
  // (0 for the usage, -1 for message 100); neither box has a Help button,
  // so the framework shows no help for them.
  InitCommonControls();
  CWinApp::InitInstance();

  if (!AfxOleInit()) {
    AfxMessageBox(IDP_OLE_INIT_FAILED, MB_OK, static_cast<UINT>(-1));
    SetExitCode(kExitStartupFailed);
    return FALSE;
  }
  AfxEnableControlContainer();

  const Request request = Parse(GetArgumentCount(), GetArgumentVector());
  WatchCalls(kUnansweredCallMilliseconds, kCancelledCallGraceMilliseconds, EndUnansweredRun);
  switch (request.form) {
    case Request::kRefused:
      // What the usage cannot say: which rule a kept path breaks, which
      // switch is unknown.
      if (!request.why.empty()) {
        WriteStandardError(AfxGetApp()->Title() + ": " + request.why + kTextLineEnd);
      }
      // The usage box: where nobody can see it, a failure of its own.
      SetEventIdOfRun(kEventCommandLineRefused);
      AfxMessageBox(kUsageMessage, MB_OK, 0);
      SetExitCode(kExitRefused);
      break;
    case Request::kHelp:
      SetExitCode(ShowInformation(HelpText() + WhichFile(fs_)) ? kExitDone : kExitFailed);
      break;
    case Request::kVersion:
      SetExitCode(ShowInformation(TARNIVO_PROGRAM_NAME " " TARNIVO_VERSION_TEXT "\n") ? kExitDone : kExitFailed);
      break;
    default: {
      SetEventIdOfRun(EventIdOf(request));
      std::string path, why;
      if (!LocateServicesFile(path, why, fs_)) {
        ReportFailureOfRun(why);
        SetExitCode(kExitFailed);
        break;
      }
      const ServicesFile file(fs_, path);
      // A discard reads the kept file alone.
      if (request.form != Request::kDiscard) WarnWhereReadElsewhere(file);
      SetExitCode(RowOf(request).run(file, request));
      break;
    }
  }
  EndWatchingCalls();
  return FALSE;
}
