/* The control: makes fsync and fdatasync succeed without syncing anything,
   as a system that loses what they should have put on the disk would.
   NOSYNC=all drops every sync, NOSYNC=file only those of regular files,
   NOSYNC=dir only those of directories. Preloaded into the native build. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static int dropped(int fd) {
  const char* mode = getenv("NOSYNC");
  struct stat st;
  if (mode == NULL) return 0;
  if (strcmp(mode, "all") == 0) return 1;
  if (fstat(fd, &st) != 0) return 0;
  if (strcmp(mode, "file") == 0) return S_ISREG(st.st_mode);
  if (strcmp(mode, "dir") == 0) return S_ISDIR(st.st_mode);
  return 0;
}

int fsync(int fd) {
  static int (*real)(int);
  if (dropped(fd)) return 0;
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (dropped(fd)) return 0;
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  return real(fd);
}
