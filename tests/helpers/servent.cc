// Looks a service up as Windows programs do, through Winsock's
// getservbyname, which reads the services file: servent NAME. Prints the
// TCP port and exits 0, or exits 1 when there is none.
#include <winsock2.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 3;
  const servent* entry = getservbyname(argv[1], "tcp");
  if (entry == nullptr) {
    WSACleanup();
    return 1;
  }
  std::printf("%u\n", ntohs(static_cast<u_short>(entry->s_port)));
  WSACleanup();
  return 0;
}
