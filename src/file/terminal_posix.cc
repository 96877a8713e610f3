// The POSIX side of terminal.h and held_signals.h: the terminal, the clock,
// the progress line's thread and its Ctrl-Z, the command line, the
// environment, the standard descriptors and the signals a run holds.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "file/file.h"
#include "file/held_signals.h"
#include "file/terminal.h"

namespace keslo {

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

bool takesCharacters(int /*fd*/) { return false; }

NameInFile nameInFile(std::string_view /*name*/, bool /*utf8*/) { return NameInFile::asIs; }

std::size_t writeNameInFile(std::string_view name, NameInFile /*form*/, char* to) {
  std::copy(name.begin(), name.end(), to);
  return name.size();
}

bool writeText(int fd, const char* bytes, std::size_t size, bool /*utf8*/) {
  return writeFull(fd, bytes, size) == size;
}

bool terminalInForeground(int fd) {
  const pid_t foreground = ::tcgetpgrp(fd);
  return foreground < 0 || foreground == ::getpgrp();
}

bool terminalStopsBackgroundWriters(int fd) {
  struct termios modes {};
  return ::tcgetattr(fd, &modes) == 0 && (modes.c_lflag & TOSTOP) != 0;
}

std::size_t terminalWidth(int fd) {
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

std::int64_t monotonicNanoseconds() {
  constexpr std::int64_t kSecond = 1000000000;
  struct timespec time {};
  ::clock_gettime(CLOCK_MONOTONIC, &time);
  return std::int64_t{time.tv_sec} * kSecond + time.tv_nsec;
}

namespace {

// The ticker's thread and what wakes it: a byte in `wake` wakes it at once
// (a pipe, which every POSIX system has, where a condition variable would
// need a monotonic clock that not every system gives it).
struct Ticker {
  pthread_t thread{};
  void (*run)() = nullptr;
  int wake[2] = {-1, -1};
};

Ticker ticker;

void* runTicker(void* /*unused*/) {
  ticker.run();
  return nullptr;
}

sigset_t stopSignal() {
  sigset_t stop;
  ::sigemptyset(&stop);
  ::sigaddset(&stop, SIGTSTP);
  return stop;
}

}  // namespace

bool startTicker(void (*run)()) {
  if (ticker.wake[0] < 0) {
    if (::pipe(ticker.wake) != 0) return false;
    for (const int end : ticker.wake) {
      (void)::fcntl(end, F_SETFD, FD_CLOEXEC);
      (void)::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
    }
  }
  ticker.run = run;
  // The thread starts with every signal blocked, and keeps them so.
  sigset_t all;
  sigset_t before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &before);
  const bool started = ::pthread_create(&ticker.thread, nullptr, runTicker, nullptr) == 0;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}

void sleepUnlessWoken(std::int64_t nanoseconds) {
  struct pollfd woken {
    ticker.wake[0], POLLIN, 0
  };
  constexpr std::int64_t kMillisecond = 1000000;
  const auto milliseconds =
      static_cast<int>((std::max<std::int64_t>(nanoseconds, 0) + kMillisecond - 1) / kMillisecond);
  if (::poll(&woken, 1, milliseconds) <= 0) return;
  char bytes[16];
  while (::read(ticker.wake[0], bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes)) {
  }
}

void wakeTicker() { (void)::write(ticker.wake[1], "", 1); }

void joinTicker() { ::pthread_join(ticker.thread, nullptr); }

bool holdTerminalStop() {
  const sigset_t stop = stopSignal();
  sigset_t before;
  if (::pthread_sigmask(SIG_BLOCK, &stop, &before) != 0) return false;
  return ::sigismember(&before, SIGTSTP) == 0;
}

void releaseTerminalStop() {
  const sigset_t stop = stopSignal();
  ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

// SIGTSTP, held in the thread that started the ticker and blocked in the
// ticker's own, stays pending for the process until it is taken here.
bool takeTerminalStop(void (*beforeStop)()) {
  const sigset_t stop = stopSignal();
  sigset_t pending;
  int taken = 0;
  if (::sigpending(&pending) != 0 || ::sigismember(&pending, SIGTSTP) != 1 || ::sigwait(&stop, &taken) != 0) {
    return false;
  }
  beforeStop();
  sigset_t before;
  ::pthread_sigmask(SIG_UNBLOCK, &stop, &before);
  // Returns once keslo goes on (SIGCONT).
  (void)::raise(SIGTSTP);
  // cppcheck-suppress unreachableCode
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return true;
}

char** commandLineArguments(int& /*argc*/, char** argv) { return argv; }

const char* environmentValue(const char* name) { return std::getenv(name); }

bool holdStandardDescriptors() {
  bool outputOpen = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = ::open("/dev/null", O_RDWR | kOpenBinary);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
    if (fd == STDOUT_FILENO) outputOpen = false;
  }
  return outputOpen;
}

void ignoreWriteSignals() {
  (void)::signal(SIGXFSZ, SIG_IGN);
  (void)::signal(SIGPIPE, SIG_IGN);
}

namespace {

constexpr int kHeld[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

}  // namespace

HeldSignals::HeldSignals() {
  ::sigemptyset(&held_);
  ::sigemptyset(&heeded_);
  for (int signal : kHeld) {
    ::sigaddset(&held_, signal);
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) ::sigaddset(&heeded_, signal);
  }
  ::sigprocmask(SIG_BLOCK, &held_, &previous_);
}

bool HeldSignals::arrived() const {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  return std::ranges::any_of(kHeld, [&](int signal) {
    return ::sigismember(&pending, signal) == 1 && ::sigismember(&heeded_, signal) == 1 &&
           ::sigismember(&previous_, signal) == 0;
  });
}

void HeldSignals::takeHere() const {
  sigset_t taken;
  ::sigemptyset(&taken);
  for (int signal : kHeld) {
    if (::sigismember(&heeded_, signal) == 1 && ::sigismember(&previous_, signal) == 0) ::sigaddset(&taken, signal);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
}

void HeldSignals::release() {
  if (released_) return;
  released_ = true;
  ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace keslo
