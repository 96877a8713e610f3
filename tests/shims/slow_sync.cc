// Preloaded into keslo by the tests to hold each sync of a file until the
// test has acted: fdatasync and fsync first create "syncing" in the current
// directory, to say that one has begun, then wait until the test creates
// "go on" there (or ten seconds pass) before syncing.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

int whenTold(const char* symbol, int fd) {
  const int marker = ::open("syncing", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (marker >= 0) ::close(marker);
  for (int waited = 0; waited < 1000 && ::access("go on", F_OK) != 0; ++waited) {
    struct timespec pause {
      0, 10000000
    };
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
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

int fdatasync(int fd) { return whenTold("fdatasync", fd); }

int fsync(int fd) { return whenTold("fsync", fd); }

}  // extern "C"
