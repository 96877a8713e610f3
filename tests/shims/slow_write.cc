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
//
// KESLO_DISK_RATE, in bytes a second, makes a slow disk under a fast page
// cache instead: those writes return at once, and the disk writes their
// bytes in turn at that rate; a sync_file_range that waits, an fdatasync or
// an fsync returns once the disk has written what it waits for (all of it,
// for the last two). Once the disk has written KESLO_DISK_STALL_AT bytes it
// writes nothing for KESLO_DISK_STALL_US microseconds. An ftruncate drops
// what the disk has not written past the new end, as the page cache does.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

long numberIn(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr ? std::atol(value) : 0;
}

std::int64_t now() {
  struct timespec time {};
  ::clock_gettime(CLOCK_MONOTONIC, &time);
  return std::int64_t{time.tv_sec} * 1000000000 + time.tv_nsec;
}

void sleepUntil(std::int64_t time) {
  const std::int64_t left = time - now();
  if (left <= 0) return;
  struct timespec pause {
    left / 1000000000, left % 1000000000
  };
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// The slow disk of KESLO_DISK_RATE: each write it still has, in the order
// written, with the time it will have written it.
struct Pending {
  std::int64_t from;
  std::int64_t to;
  std::int64_t start;  // when the disk begins on it
  std::int64_t rate;
};
constexpr std::size_t kMostPending = 65536;
Pending pending[kMostPending];
std::size_t pendingCount = 0;
std::int64_t diskFree = 0;     // when the disk has written all it was given
std::int64_t diskWritten = 0;  // bytes given to the disk so far
bool stalled = false;

bool diskIsSlow() { return numberIn("KESLO_DISK_RATE") > 0; }

void giveDisk(std::int64_t offset, std::size_t count) {
  const long rate = numberIn("KESLO_DISK_RATE");
  std::int64_t start = std::max(diskFree, now());
  // A stall comes before the write that would take the disk past its mark.
  if (!stalled && numberIn("KESLO_DISK_STALL_US") > 0 &&
      diskWritten + static_cast<std::int64_t>(count) > numberIn("KESLO_DISK_STALL_AT")) {
    stalled = true;
    start += numberIn("KESLO_DISK_STALL_US") * 1000;
  }
  diskFree = start + static_cast<std::int64_t>(count) * 1000000000 / rate;
  diskWritten += static_cast<std::int64_t>(count);
  if (pendingCount < kMostPending) {
    pending[pendingCount++] = {offset, offset + static_cast<std::int64_t>(count), start, rate};
  }
}

// Waits until the disk has written what it has of [from, to): each write
// byte by byte, in turn.
void waitForDisk(std::int64_t from, std::int64_t to) {
  std::int64_t until = 0;
  for (std::size_t i = 0; i < pendingCount; ++i) {
    const Pending& write = pending[i];
    if (write.from >= to || write.to <= from) continue;
    const std::int64_t bytes = std::min(to, write.to) - write.from;
    until = std::max(until, write.start + bytes * 1000000000 / write.rate);
  }
  sleepUntil(until);
}

bool isSlowWrite(int fd, std::size_t count) {
  struct stat status {};
  return count >= kSlowFrom && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

void pauseBefore(int fd, std::size_t count) {
  if (!isSlowWrite(fd, count) || std::getenv("KESLO_DISK_RATE") != nullptr) return;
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
  const std::int64_t at = diskIsSlow() && isSlowWrite(fd, count) ? ::lseek(fd, 0, SEEK_CUR) : -1;
  const ssize_t written = next(fd, buffer, count);
  if (at >= 0 && written > 0) giveDisk(at, static_cast<std::size_t>(written));
  return written;
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  static auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  pauseBefore(fd, count);
  const ssize_t written = next(fd, buffer, count, offset);
  if (diskIsSlow() && isSlowWrite(fd, count) && written > 0) giveDisk(offset, static_cast<std::size_t>(written));
  return written;
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
  static auto next = real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  pauseBefore(fd, count);
  const ssize_t written = next(fd, buffer, count, offset);
  if (diskIsSlow() && isSlowWrite(fd, count) && written > 0) giveDisk(offset, static_cast<std::size_t>(written));
  return written;
}

int sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags) {
  static auto next = real<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
  if ((flags & SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
    sleepFor("KESLO_WAIT_DELAY_US", 0);
    if (diskIsSlow()) waitForDisk(offset, count == 0 ? INT64_MAX : offset + count);
  }
  return next(fd, offset, count, flags);
}

int fdatasync(int fd) {
  static auto next = real<int (*)(int)>("fdatasync");
  if (diskIsSlow()) waitForDisk(0, INT64_MAX);
  return next(fd);
}

int fsync(int fd) {
  static auto next = real<int (*)(int)>("fsync");
  if (diskIsSlow()) waitForDisk(0, INT64_MAX);
  return next(fd);
}

int ftruncate(int fd, off_t length) {
  static auto next = real<int (*)(int, off_t)>("ftruncate");
  std::size_t kept = 0;
  for (std::size_t i = 0; i < pendingCount; ++i) {
    if (pending[i].from < length) pending[kept++] = pending[i];
  }
  pendingCount = kept;
  return next(fd, length);
}

int ftruncate64(int fd, off64_t length) {
  static auto next = real<int (*)(int, off64_t)>("ftruncate64");
  std::size_t kept = 0;
  for (std::size_t i = 0; i < pendingCount; ++i) {
    if (pending[i].from < length) pending[kept++] = pending[i];
  }
  pendingCount = kept;
  return next(fd, length);
}

}  // extern "C"
