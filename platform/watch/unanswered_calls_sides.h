// What each side of the watch gives its shared part: only the sides and
// unanswered_calls.cc include this.
#pragma once

#include <cstdint>

// The time, and sleeping, with nothing a process's exit destroys: the
// watch's thread may go on while the process ends. The sleep is false,
// and ends early, where EndWatchThread ends the watch.
std::uint64_t WatchClockMilliseconds();
bool WatchSleep(unsigned milliseconds);

// Runs `watch` on a thread of its own, where this process runs none yet
// (a child forked from a watched process has none); false where none
// could be started.
bool StartWatchThread(void (*watch)());
// Ends the watch's thread where it would outlive the process's end
// otherwise, and waits a moment for it; the next StartWatchThread starts
// another.
void EndWatchThread();
// Remembers the calling thread as the one whose calls are watched.
void RememberWatchedThread();
// Cancels what the watched thread waits for in the system; false where
// nothing could be.
bool CancelWatchedCall();
