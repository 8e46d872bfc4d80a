#include "platform/stop/removed_on_stop-posix.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/stop/end_now.h"

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the handler: set only while the stopping signals are held back.
struct Marked {
  char path[4096];
  volatile sig_atomic_t armed;
};
Marked g_marked[4];
bool g_installed = false;

void RemoveMarked() {
  for (const Marked& marked : g_marked) {
    if (marked.armed) ::unlink(marked.path);
  }
}

std::atomic<bool> g_removed{false};

void* RemoveMarkedThenTell(void*) {
  RemoveMarked();
  g_removed = true;
  return nullptr;
}

void OnStop(int signal_number) {
  RemoveMarked();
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
  if (size >= sizeof g_marked[0].path) return;
  Marked* free = nullptr;
  for (Marked& marked : g_marked) {
    if (marked.armed && std::strcmp(marked.path, path) == 0) return;
    if (!marked.armed && free == nullptr) free = &marked;
  }
  if (free == nullptr) return;
  std::memcpy(free->path, path, size + 1);
  free->armed = 1;
}

void LeaveOnStop(const char* path) {
  for (Marked& marked : g_marked) {
    if (marked.armed && std::strcmp(marked.path, path) == 0) marked.armed = 0;
  }
}

void LeaveEveryFileOnStop() {
  for (Marked& marked : g_marked) marked.armed = 0;
}

void EndNow(int status) {
  // The removal may wait on the very file system that did not answer: it
  // is given a moment on a thread of its own, and then the process ends.
  pthread_t thread;
  if (pthread_create(&thread, nullptr, RemoveMarkedThenTell, nullptr) == 0) {
    for (int waited = 0; !g_removed && waited < 200; ++waited) ::usleep(10 * 1000);
  }
  ::_exit(status);
}
