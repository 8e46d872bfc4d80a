// The rule of a kept file's path, by its spelling alone: platform-free,
// so that both builds know both systems' rules and the tests run them
// natively. The program checks a kept path here once, as it reads its
// command line, for /keep, /restore and /discard alike; the kept files
// check it again before they touch anything, for callers that skip it.
#pragma once

#include <string>

enum class PathStyle { kPosix, kWindows };

// This system's.
PathStyle ThisSystemsPathStyle();

// Why `path` can be no kept file's path on a system of `style`, or null.
// Never a control character. On POSIX a whole path, from the root, naming
// a file, with no . or .. part. On Windows only X:\...: no \\?\ or \\.\ prefix
// (which reaches devices and pipes unparsed), no share (whose server answers
// for its owners, DACLs and final paths, and is given the machine's
// credentials), no '/' (which some of Windows reads as a separator and
// some not), no stream after a name's ':', no device name (CON, NUL,
// COM1...) as any part, which Windows opens as the device wherever it
// stands, and no part that Windows would read otherwise than spelt: empty,
// . or .., or ending in a dot or a blank, which it drops.
const char* RefusedAsKeptPath(const std::string& path, PathStyle style = ThisSystemsPathStyle());
