// Preloaded into keslo by the tests to make a copy take seconds, as on a
// slow disk: each write or pwrite of 64 KiB or more to a regular file first
// sleeps for KESLO_WRITE_DELAY_US microseconds (20,000 when it is not set).
// Messages and the progress line, short writes to a terminal or a pipe, go
// through at once. Each sync_file_range that waits for the disk
// (SYNC_FILE_RANGE_WAIT_AFTER) first sleeps for KESLO_WAIT_DELAY_US
// microseconds (none when it is not set), as where the page cache takes
// data much faster than the disk under it. Both pwrite and pwrite64 are
// defined: keslo is built with 64-bit offsets, under which its calls go to
// the second.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>

namespace {

constexpr std::size_t kSlowFrom = std::size_t{64} * 1024;

void sleepFor(const char* variable, long fallback) {
  const char* delay = std::getenv(variable);
  const long micros = delay != nullptr ? std::atol(delay) : fallback;
  struct timespec pause {
    micros / 1000000, micros % 1000000 * 1000
  };
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

void pauseBefore(int fd, std::size_t count) {
  struct stat status {};
  if (count < kSlowFrom || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
  sleepFor("KESLO_WRITE_DELAY_US", 20000);
}

template <typename Function>
Function real(const char* symbol) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, symbol));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buffer, size_t count) {
  static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
  pauseBefore(fd, count);
  return next(fd, buffer, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  static auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  pauseBefore(fd, count);
  return next(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
  static auto next = real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  pauseBefore(fd, count);
  return next(fd, buffer, count, offset);
}

int sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags) {
  static auto next = real<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
  if ((flags & SYNC_FILE_RANGE_WAIT_AFTER) != 0) sleepFor("KESLO_WAIT_DELAY_US", 0);
  return next(fd, offset, count, flags);
}

}  // extern "C"
