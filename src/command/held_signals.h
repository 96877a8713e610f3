// The signals that end a run from the terminal or from kill, held back
// while a command writes, so that it stops only where it can clean up.
#pragma once

#include <signal.h>

#include <algorithm>

namespace keslo {

// Holds back the signals that end a run from the terminal or from kill
// while an entry is written or extracted, so that they cannot leave half an
// entry behind, nor a progress line on the screen; arrived() tells whether
// one came meanwhile. A signal that the caller set to be ignored (nohup,
// trap '' HUP) stays ignored: it does not cancel the command. Once
// released, a signal that arrived takes effect.
class HeldSignals {
 public:
  HeldSignals() {
    ::sigemptyset(&held_);
    ::sigemptyset(&heeded_);
    for (int signal : kHeld) {
      ::sigaddset(&held_, signal);
      struct sigaction current {};
      if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) ::sigaddset(&heeded_, signal);
    }
    ::sigprocmask(SIG_BLOCK, &held_, &previous_);
  }
  ~HeldSignals() { release(); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

  [[nodiscard]] bool arrived() const {
    sigset_t pending;
    if (::sigpending(&pending) != 0) return false;
    return std::ranges::any_of(kHeld, [&](int signal) {
      return ::sigismember(&pending, signal) == 1 && ::sigismember(&heeded_, signal) == 1 &&
             ::sigismember(&previous_, signal) == 0;
    });
  }

  // arrived(), for a StopAsked (message/progress.h) given this object.
  static bool arrivedIn(const void* signals) { return static_cast<const HeldSignals*>(signals)->arrived(); }

  void release() {
    if (released_) return;
    released_ = true;
    ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  static constexpr int kHeld[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
  sigset_t held_{};
  sigset_t heeded_{};
  sigset_t previous_{};
  bool released_ = false;
};

}  // namespace keslo
