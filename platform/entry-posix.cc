#include "platform/command_line.h"
#include "platform/win_app.h"

int main(int argc, char** argv) {
  SetArguments(argc, argv);
  return AfxWinMain();
}
