// A run that a file system never answers ends all the same: another
// program's oplock whose break nobody acknowledges (Windows), a fanotify
// permission event nobody answers, a hung network or FUSE mount. Every
// call that may wait on another's answer is watched from a thread of its
// own, and one that has not returned within the bound ends the run.
//
// The calling sequence:
//
//   WatchCalls(bound, grace, on_unanswered);   // once, before any call
//   {
//     const WatchedCall watched(path);         // the file it is about
//     ... the call ...
//   }
//
// Once a call has gone unanswered for `bound` milliseconds, the watch
// cancels it where the system can (Windows' CancelSynchronousIo): the call
// then fails, and CallWasCancelled() tells its failure apart, so that the
// run ends by its own way out, with its own files removed. Where nothing
// could be cancelled, or the call has still not returned `grace`
// milliseconds later, the watch calls `on_unanswered(path)` on its own
// thread, which must end the process: nothing else will.
#pragma once

#include <string>

class WatchedCall {
 public:
  explicit WatchedCall(const std::string& path);
  ~WatchedCall();
  WatchedCall(const WatchedCall&) = delete;
  WatchedCall& operator=(const WatchedCall&) = delete;

 private:
  bool outer_;  // a call within a watched one is watched with it
};

using OnUnanswered = void (*)(const char* path);

// Starts watching the calling thread's calls; called again, takes the new
// bound, grace and handler.
void WatchCalls(unsigned bound_milliseconds, unsigned grace_milliseconds, OnUnanswered on_unanswered);
// Stops watching: calls go unwatched, as before WatchCalls.
void StopWatchingCalls();
// Stops watching, and ends the watch's thread where the system would
// otherwise let it run on while the process ends (Wine's, which then
// writes to standard error): at the end of the run.
void EndWatchingCalls();

// Whether the call in progress, or the one just returned, was cancelled
// by the watch.
bool CallWasCancelled();

// What a call the watch gave up on is told as: "did not answer within ...".
std::string UnansweredReason();
