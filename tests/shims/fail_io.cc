// Preloaded into keslo by the tests to make the calls that cut and sync the
// archive fail as a failing disk makes them fail (EIO). KESLO_FAIL_SYNC
// names, separated by commas, which fdatasync and fsync calls fail, counted
// together from 1; KESLO_FAIL_TRUNCATE set makes every ftruncate fail.
// KESLO_FAIL_WAIT=N makes every sync_file_range that waits for the write
// (SYNC_FILE_RANGE_WAIT_AFTER) fail with errno N, as the kernel reports a
// write the disk failed (EIO) or a file system that has no such call.
//
// ftruncate is defined both plain and with its 64-bit-offset suffix, the
// name keslo's call goes to where it is built with 64-bit offsets.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

int syncs = 0;

bool listed(const char* list, int number) {
  if (list == nullptr) return false;
  for (const char* at = list; *at != '\0';) {
    char* end = nullptr;
    const long value = std::strtol(at, &end, 10);
    if (end == at) return false;
    if (value == number) return true;
    at = *end == ',' ? end + 1 : end;
  }
  return false;
}

int sync(const char* symbol, int fd) {
  ++syncs;
  if (listed(std::getenv("KESLO_FAIL_SYNC"), syncs)) {
    errno = EIO;
    return -1;
  }
  auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, symbol));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd);
}

template <typename Offset>
int truncate(const char* symbol, int fd, Offset length) {
  if (std::getenv("KESLO_FAIL_TRUNCATE") != nullptr) {
    errno = EIO;
    return -1;
  }
  auto real = reinterpret_cast<int (*)(int, Offset)>(::dlsym(RTLD_NEXT, symbol));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, length);
}

}  // namespace

extern "C" {

int fdatasync(int fd) { return sync("fdatasync", fd); }

int fsync(int fd) { return sync("fsync", fd); }

int ftruncate(int fd, off_t length) { return truncate<off_t>("ftruncate", fd, length); }

int ftruncate64(int fd, off64_t length) { return truncate<off64_t>("ftruncate64", fd, length); }

int sync_file_range(int fd, off64_t offset, off64_t size, unsigned int flags) {
  const char* error = std::getenv("KESLO_FAIL_WAIT");
  if (error != nullptr && (flags & SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
    errno = std::atoi(error);
    return -1;
  }
  auto real = reinterpret_cast<int (*)(int, off64_t, off64_t, unsigned int)>(::dlsym(RTLD_NEXT, "sync_file_range"));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, offset, size, flags);
}

}  // extern "C"
