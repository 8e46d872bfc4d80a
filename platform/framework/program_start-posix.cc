#include "platform/framework/framework.h"

int main(int argc, char** argv) {
  SetArguments(argc, argv);
  return AfxWinMain();
}
