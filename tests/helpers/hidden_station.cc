// Starts a program on a window station of its own, which no user sees, as
// services and msiexec's actions as the system are: hidden_station
// SECONDS COMMAND_LINE. Exits with the program's exit code, or 124 when it
// was still running after SECONDS and had to be ended.
#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const HWINSTA station = CreateWindowStationA("tarnivo-unseen", 0, WINSTA_ALL_ACCESS, nullptr);
  if (station == nullptr || !SetProcessWindowStation(station)) return 3;
  if (CreateDesktopA("Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr) == nullptr) return 3;
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.lpDesktop = const_cast<char*>("tarnivo-unseen\\Default");
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(nullptr, argv[2], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    return 4;
  }
  DWORD code = 124;
  if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(std::atoi(argv[1])) * 1000) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &code);
  } else {
    TerminateProcess(process.hProcess, 124);
  }
  return static_cast<int>(code);
}
