// Ending the process at once, from any of its threads, where the thread
// that runs it cannot be reached: with `status`, and nothing of what a
// stop removes left behind (on POSIX the files RemoveOnStop marked; on
// Windows the next run removes what is left). Standard error is written
// before, by the caller.
#pragma once

[[noreturn]] void EndNow(int status);
