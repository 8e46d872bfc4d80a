/*
 * Holds the caller's argument pointer without copying; before SetArguments the count is 0.
 */
#include "platform/command_line.h"

namespace {
int g_argc = 0;
char** g_argv = nullptr;
}  // namespace

void SetArguments(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
}

int GetArgumentCount() { return g_argc; }
char** GetArgumentVector() { return g_argv; }
