// Putting a new file in the place of the services file on Windows, with
// every outcome that ReplaceFile documents brought to a whole file.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

// Puts `temp` in the place of `target`, the old file moved aside to
// `backup` on the way and left there. Afterwards `target` holds the new
// content; where this throws CFileException, the old content stands under
// `target`, or, where neither file could be moved back under it, under
// `backup`, as a crash between the two moves leaves it, which the next
// pass mends. `temp` is left to the caller. A failure because another process holds one of the files
// for a moment is a sharingViolation. `holding` tells whether the process
// has `target` open; `let_go` closes it, for systems that cannot move an
// open file aside. `spelt` is `target` as its directory spells it:
// replaced under another spelling, Wine would give the file that one.
// Every call goes through the side's table.
void ReplaceHeldFile(const std::string& temp, const std::string& target, const std::string& spelt,
                     const std::string& backup, bool holding, const std::function<void()>& let_go);
