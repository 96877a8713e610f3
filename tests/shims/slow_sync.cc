// Preloaded into keslo by the tests to make each sync of a file take long
// enough to be caught in the middle: fdatasync and fsync first create
// "syncing" in the current directory, to say that one has begun, then wait
// half a second before syncing.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

int slowly(const char* symbol, int fd) {
  const int marker = ::open("syncing", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (marker >= 0) ::close(marker);
  struct timespec wait {
    0, 500000000
  };
  while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
  auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, symbol));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd);
}

}  // namespace

extern "C" {

int fdatasync(int fd) { return slowly("fdatasync", fd); }

int fsync(int fd) { return slowly("fsync", fd); }

}  // extern "C"
