// A list of names that a stop by a signal (SIGINT, SIGTERM, SIGHUP)
// removes, from the signal's handler, as git's tempfile does; then the
// process ends by that signal, as a shell expects. A signal the process
// was started ignoring (nohup) stays ignored. Whoever marks a name says
// when it is no longer the stop's: it knows nothing of what the files are.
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

// From now on a stop removes `path`. A name too long to keep, or one
// beyond the few the list holds, is not marked: a stop leaves it to the
// next run, as a kill does.
void RemoveOnStop(const char* path);
// A stop leaves `path` be.
void LeaveOnStop(const char* path);
// A stop leaves every name be.
void LeaveEveryFileOnStop();
