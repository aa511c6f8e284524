// Preloaded into a program under test: after each write on standard output that ends a line, the
// writing thread pauses a while before it goes on, so that whatever the program does right after
// a line leaves it happens well after the reader has the line.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

ssize_t write(int fd, const void* data, size_t size) {
  static ssize_t (*next)(int, const void*, size_t);
  if (next == NULL) next = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  const ssize_t written = next(fd, data, size);
  if (fd == STDOUT_FILENO && written > 0 && ((const char*)data)[written - 1] == '\n') {
    struct timespec pause = {0, 500 * 1000 * 1000};
    while (nanosleep(&pause, &pause) != 0) {
    }
  }
  return written;
}
