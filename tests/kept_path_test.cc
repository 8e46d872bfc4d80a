/*
 * Checks the verdict on where a kept file may be put: a path goes in as text with a path style,
 * and either null comes back, meaning it is taken, or the reason it is refused. One test walks a
 * table of paths through RefusedAsKeptPath with the style passed explicitly, so Windows and POSIX
 * spellings are both judged in a single run on either system. The other leaves the style out and
 * ties the default to ThisSystemsPathStyle. No file is created or opened here; the paths are only
 * strings.
 */
#include "platform/kept/kept_path.h"

#include <gtest/gtest.h>

#include <string>

// Both systems' rules, whichever system runs them.
TEST(KeptPath, EachSystemsRuleBySpellingAlone) {
  // Some rows break more than one rule and so pin which reason wins. "/var/.." ends in a dot name
  // and is told "names no file", while "/var/lib/../kassa.kept" has its dots further up and is
  // told "has . or .. in its path". Rows that are taken mark where a rule stops: COM1 is refused
  // but COM10 is not, and a folder called console passes though con.kept does not.
  const struct {
    PathStyle style;
    std::string path;
    // The full wording of the reason, so rewording a message in the check means changing its rows
    // here too.
    const char* refused;  // null: taken
  } cases[] = {
      {PathStyle::kPosix, "/var/lib/kassa.kept", nullptr},
      {PathStyle::kPosix, "//var//kassa.kept", nullptr},
      {PathStyle::kPosix, "/kassa.kept", nullptr},
      {PathStyle::kPosix, "kassa.kept", "not a whole path"},
      {PathStyle::kPosix, "", "not a whole path"},
      {PathStyle::kPosix, "/var/lib/", "names no file"},
      {PathStyle::kPosix, "/var/..", "names no file"},
      {PathStyle::kPosix, "/var/lib/../kassa.kept", "has . or .. in its path"},
      {PathStyle::kPosix, "/./kassa.kept", "has . or .. in its path"},
      {PathStyle::kPosix, "/var/lib/kassa\n.kept", "has a control character in it"},
      {PathStyle::kPosix, "C:\\kassa.kept", "not a whole path"},
      {PathStyle::kWindows, "C:\\ProgramData\\Kassa\\kassa.kept", nullptr},
      {PathStyle::kWindows, "c:\\kassa.kept", nullptr},
      {PathStyle::kWindows, "C:\\Kassa\\console\\kassa.kept", nullptr},
      {PathStyle::kWindows, "C:\\Kassa\\COM10", nullptr},
      {PathStyle::kWindows, "\\\\server\\share\\kassa.kept", "is on a share, where nothing is kept: only on a local disk"},
      {PathStyle::kWindows, "\\\\host@8080\\DavWWWRoot\\kassa.kept",
       "is on a share, where nothing is kept: only on a local disk"},
      {PathStyle::kWindows, "\\\\?\\C:\\kassa.kept", "is no plain path of a file (a device, a pipe, a stream or a '/' in it)"},
      {PathStyle::kWindows, "\\\\.\\pipe\\kassa.kept", "is no plain path of a file (a device, a pipe, a stream or a '/' in it)"},
      {PathStyle::kWindows, "C:/kassa.kept", "is no plain path of a file (a device, a pipe, a stream or a '/' in it)"},
      {PathStyle::kWindows, "C:kassa.kept", "is no plain path of a file (a device, a pipe, a stream or a '/' in it)"},
      {PathStyle::kWindows, "kassa.kept", "is no plain path of a file (a device, a pipe, a stream or a '/' in it)"},
      {PathStyle::kWindows, "C:\\kassa.kept:stream", "is no plain path of a file (a device, a pipe, a stream or a '/' in it)"},
      {PathStyle::kWindows, "C:\\Kassa\\NUL", "is no plain path of a file (a device, a pipe, a stream or a '/' in it)"},
      {PathStyle::kWindows, "C:\\Kassa\\con.kept", "is no plain path of a file (a device, a pipe, a stream or a '/' in it)"},
      {PathStyle::kWindows, "C:\\Kassa\\COM1 .kept", "is no plain path of a file (a device, a pipe, a stream or a '/' in it)"},
      {PathStyle::kWindows, "C:\\LPT9\\kassa.kept", "is no plain path of a file (a device, a pipe, a stream or a '/' in it)"},
      // Superscript digits name ports too (code page 1252's one, two, three).
      {PathStyle::kWindows, "C:\\Kassa\\COM\xB9", "is no plain path of a file (a device, a pipe, a stream or a '/' in it)"},
      {PathStyle::kWindows, "C:\\Kassa\\lpt\xB2.kept", "is no plain path of a file (a device, a pipe, a stream or a '/' in it)"},
      {PathStyle::kWindows, "C:\\COM\xB3\\kassa.kept", "is no plain path of a file (a device, a pipe, a stream or a '/' in it)"},
      {PathStyle::kWindows, "C:\\Kassa\\COM\xB4", nullptr},
      {PathStyle::kWindows, "C:\\kassa.kept.", "is no plain path of a file (a device, a pipe, a stream or a '/' in it)"},
      {PathStyle::kWindows, "C:\\kassa.kept ", "is no plain path of a file (a device, a pipe, a stream or a '/' in it)"},
      {PathStyle::kWindows, "C:\\Kassa\\..\\kassa.kept", "is no plain path of a file (a device, a pipe, a stream or a '/' in it)"},
      {PathStyle::kWindows, "C:\\Kassa\\.\\kassa.kept", "is no plain path of a file (a device, a pipe, a stream or a '/' in it)"},
      {PathStyle::kWindows, "C:\\Kassa\\\\kassa.kept", "is no plain path of a file (a device, a pipe, a stream or a '/' in it)"},
      {PathStyle::kWindows, "C:\\", "is no plain path of a file (a device, a pipe, a stream or a '/' in it)"},
      {PathStyle::kWindows, "C:\\kassa\t.kept", "has a control character in it"},
      {PathStyle::kWindows, "/var/lib/kassa.kept", "is no plain path of a file (a device, a pipe, a stream or a '/' in it)"},
  };
  for (const auto& c : cases) {
    // The rows share the same assertions, so a failure's line number cannot tell them apart; the
    // trace adds the path.
    SCOPED_TRACE(c.path);
    const char* refused = RefusedAsKeptPath(c.path, c.style);
    if (c.refused == nullptr) {
      // The reason is streamed only when the expectation fails, and then it is not null.
      EXPECT_EQ(refused, nullptr) << refused;
    } else {
      // A null here ends the whole test, so the rows after a path wrongly taken are not run; the
      // other checks in the loop let it go on.
      ASSERT_NE(refused, nullptr);
      // Compares the characters, since two equal messages need not share an address.
      EXPECT_STREQ(refused, c.refused);
    }
  }
}

// Without a style given, the rule is this system's.
TEST(KeptPath, ThisSystemsRuleByDefault) {
#ifdef _WIN32
  EXPECT_EQ(ThisSystemsPathStyle(), PathStyle::kWindows);
#else
  EXPECT_EQ(ThisSystemsPathStyle(), PathStyle::kPosix);
#endif
  // One path settles both systems: the Windows rule takes it, so both sides are true there, while
  // the POSIX rule refuses it as "not a whole path", so both are false.
  EXPECT_EQ(RefusedAsKeptPath("C:\\kassa.kept") == nullptr, ThisSystemsPathStyle() == PathStyle::kWindows);
}
