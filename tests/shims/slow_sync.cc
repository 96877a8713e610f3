// Preloaded into keslo by the tests to hold a sync of a file until the test
// has acted. Each fdatasync and fsync first adds the size of the file it
// syncs, in decimal, as a line of "sync sizes" in the current directory.
// The sync to hold is the one whose number, counted from 1, is in
// KESLO_HOLD_SYNC (every one when it is not set): that one creates
// "syncing" in the current directory, to say that it has begun, then waits
// until the test creates "go on" there (or ten seconds pass, or
// KESLO_HOLD_SECONDS) before syncing.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

int calls = 0;

void noteSize(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return;
  char line[32];
  const int length = std::snprintf(line, sizeof line, "%lld\n", static_cast<long long>(status.st_size));
  const int log = ::open("sync sizes", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) return;
  if (length > 0) (void)!::write(log, line, static_cast<std::size_t>(length));
  ::close(log);
}

bool held() {
  const char* which = std::getenv("KESLO_HOLD_SYNC");
  return which == nullptr || std::atoi(which) == calls;
}

int whenTold(const char* symbol, int fd) {
  ++calls;
  noteSize(fd);
  if (held()) {
    const int marker = ::open("syncing", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (marker >= 0) ::close(marker);
    // KESLO_HOLD_SECONDS waits longer, for a test on a slow network share.
    const char* seconds = std::getenv("KESLO_HOLD_SECONDS");
    const int waits = seconds != nullptr ? std::atoi(seconds) * 100 : 1000;
    for (int waited = 0; waited < waits && ::access("go on", F_OK) != 0; ++waited) {
      struct timespec pause {
        0, 10000000
      };
      while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
      }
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
