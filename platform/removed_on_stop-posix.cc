#include "platform/removed_on_stop-posix.h"

#include <unistd.h>

#include <cstring>

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the handler: set only while the stopping signals are held back.
char g_path[4096];
volatile sig_atomic_t g_armed = 0;
bool g_installed = false;

void OnStop(int signal_number) {
  if (g_armed) ::unlink(g_path);
  // The disposition is the default again (SA_RESETHAND), and the signal is
  // not held back in here (SA_NODEFER): it ends the process now.
  ::raise(signal_number);
}

void Install() {
  for (const int signal_number : kStopSignals) {
    struct sigaction now = {};
    if (::sigaction(signal_number, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
    struct sigaction stop = {};
    stop.sa_handler = OnStop;
    stop.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&stop.sa_mask);
    ::sigaction(signal_number, &stop, nullptr);
  }
  g_installed = true;
}

}  // namespace

StopSignalsHeld::StopSignalsHeld() {
  sigset_t stopping;
  sigemptyset(&stopping);
  for (const int signal_number : kStopSignals) sigaddset(&stopping, signal_number);
  ::sigprocmask(SIG_BLOCK, &stopping, &saved_);
}

StopSignalsHeld::~StopSignalsHeld() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }

void RemoveOnStop(const char* path) {
  if (!g_installed) Install();
  const std::size_t size = std::strlen(path);
  // A path too long to keep is left to the next run, as after a kill.
  if (size >= sizeof g_path) {
    g_armed = 0;
    return;
  }
  std::memcpy(g_path, path, size + 1);
  g_armed = 1;
}

void KeepOnStop(const char* path) {
  if (g_armed && std::strcmp(g_path, path) == 0) g_armed = 0;
}
