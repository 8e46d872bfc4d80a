/* The limit of any durable rewrite of one line of a file: maps FILE,
 * writes FILE.tmp as FILE with the first line that starts with OLD (any
 * case) replaced by NEW plus CR LF, syncs it, renames it over FILE and
 * syncs the directory. No parsing, no second look, no care for holders:
 * only what every durable editor must do. durable_limit FILE OLD NEW */
#define _GNU_SOURCE
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static void write_all(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) { perror("write"); exit(1); }
    data += n;
    size -= (size_t)n;
  }
}

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  const char *path = argv[1], *old = argv[2], *new_line = argv[3];
  int in = open(path, O_RDONLY);
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0) { perror(path); return 1; }
  size_t size = (size_t)st.st_size;
  const char *data = size ? mmap(NULL, size, PROT_READ, MAP_PRIVATE, in, 0) : "";
  if (data == MAP_FAILED) { perror("mmap"); return 1; }

  size_t old_size = strlen(old), start = 0, end = size;
  for (size_t at = 0; at < size;) {
    const char *lf = memchr(data + at, '\n', size - at);
    size_t next = lf ? (size_t)(lf - data) + 1 : size;
    if (next - at >= old_size && strncasecmp(data + at, old, old_size) == 0) {
      start = at;
      end = next;
      break;
    }
    at = next;
  }

  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  int out = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 07777);
  if (out < 0) { perror(tmp); return 1; }
  write_all(out, data, start);
  write_all(out, new_line, strlen(new_line));
  write_all(out, "\r\n", 2);
  write_all(out, data + end, size - end);
  if (fsync(out) != 0 || close(out) != 0 || rename(tmp, path) != 0) { perror(tmp); return 1; }
  char dir_path[4096];
  snprintf(dir_path, sizeof dir_path, "%s", path);
  int dir = open(dirname(dir_path), O_RDONLY | O_DIRECTORY);
  if (dir < 0 || fsync(dir) != 0) { perror("directory"); return 1; }
  return 0;
}
