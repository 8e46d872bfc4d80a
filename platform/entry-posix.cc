/*
 * Answers a lone --help or --version itself and hands every other command line to AfxWinMain,
 * whose result becomes the exit status.
 */
#include <cstdio>
#include <cstring>

#include "platform/framework.h"

namespace {

// What a POSIX user asks any command first; the program's own usage
// message stays Windows' text.
const char kHelp[] =
    "Usage: tarnivo <ServiceName> <Portnummer>\n"
    "       tarnivo --remove <ServiceName>\n"
    "Gives the service the TCP port in the services file of a Windows system\n"
    "directory ($TARNIVO_SYSTEM_DIR, or the Wine prefix's), or takes its lines\n"
    "out. Exit status: 0 done, 1 failed (the reason on standard error),\n"
    "2 wrong command line. See tarnivo(1).\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kHelp, stdout);
    // Output is buffered, so a failed write may show only at the flush, which therefore decides
    // the status.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs("tarnivo " TARNIVO_VERSION "\n", stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // AfxWinMain takes no arguments, so they are stored before it runs.
  SetArguments(argc, argv);
  return AfxWinMain();
}
