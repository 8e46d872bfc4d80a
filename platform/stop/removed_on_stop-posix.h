// What a run stopped by a signal (SIGINT, SIGTERM, SIGHUP) leaves beside
// the services file: nothing of its own. The temporary file this process
// created, and has not yet put in place, is removed from the signal's
// handler, as git's tempfile does; then the process ends by that signal,
// as a shell expects. A signal the process was started ignoring (nohup)
// stays ignored. Never one another run owns: only what this process
// created, from its creation to its replacement or removal; a file made
// new for the run (a kept file) until the run's change is in place.
#pragma once

#include <signal.h>

// Holds the stopping signals back while it lives, so that a file is
// created and marked, or put in place and let go of, in one step.
class StopSignalsHeld {
 public:
  StopSignalsHeld();
  ~StopSignalsHeld();
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t saved_ = {};
};

// Which of the process's files a stop removes: one of each kind at a
// time, the temporary file and a file made new for the run (a kept file).
enum class StopSlot { kTemporary, kMadeNew };
// From now on a stop removes `path`, just created, in place of what was
// marked in its slot.
void RemoveOnStop(const char* path, StopSlot slot = StopSlot::kTemporary);
// A stop leaves `path` be: it was put in place, or removed.
void LeaveOnStop(const char* path);
// A stop leaves every file be: what they were made for is in place.
void LeaveEveryFileOnStop();
