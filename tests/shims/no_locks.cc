// Preloaded into keslo by the tests to stand for a file system that has no
// locks (NFS without its lock daemon, some FUSE and SMB mounts): every lock,
// flock or fcntl record lock, fails with ENOLCK; any other fcntl goes to the
// C library.

// Both fcntl and fcntl64 are defined here, each under its own name, which
// 64-bit offsets would turn into one.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <iterator>

namespace {

using Fcntl = int (*)(int, int, ...);

int passOn(const char* symbol, int fd, int command, void* argument) {
  auto real = reinterpret_cast<Fcntl>(::dlsym(RTLD_NEXT, symbol));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, command, argument);
}

int fcntlWithoutLocks(const char* symbol, int fd, int command, std::va_list arguments) {
  // Every fcntl argument is an int or a pointer, passed alike on the
  // systems this runs on.
  void* argument = va_arg(arguments, void*);
  // A 32-bit keslo built with 64-bit offsets asks for its lock with
  // F_SETLKW64, a command of its own there (the same one as F_SETLKW on a
  // 64-bit system).
  const int locking[] = {
      F_SETLK,     F_SETLKW,
#ifdef F_SETLK64
      F_SETLK64,   F_SETLKW64,
#endif
#ifdef F_OFD_SETLK
      F_OFD_SETLK, F_OFD_SETLKW,
#endif
  };
  if (std::find(std::begin(locking), std::end(locking), command) != std::end(locking)) {
    errno = ENOLCK;
    return -1;
  }
  return passOn(symbol, fd, command, argument);
}

}  // namespace

extern "C" {

int flock(int /*fd*/, int /*operation*/) {
  errno = ENOLCK;
  return -1;
}

int fcntl(int fd, int command, ...) {
  std::va_list arguments;
  va_start(arguments, command);
  int result = fcntlWithoutLocks("fcntl", fd, command, arguments);
  va_end(arguments);
  return result;
}

int fcntl64(int fd, int command, ...) {
  std::va_list arguments;
  va_start(arguments, command);
  int result = fcntlWithoutLocks("fcntl64", fd, command, arguments);
  va_end(arguments);
  return result;
}

}  // extern "C"
