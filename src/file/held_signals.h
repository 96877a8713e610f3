// The signals that end a run from the terminal or from kill, held back
// while a command writes, so that it stops only where it can clean up.
#pragma once

#ifndef _WIN32
#include <signal.h>
#endif

namespace keslo {

// Holds back the signals that end a run from the terminal or from kill
// while an entry is written or extracted, so that they cannot leave half an
// entry behind, nor a progress line on the screen; arrived() tells whether
// one came meanwhile. A signal that the caller set to be ignored (nohup,
// trap '' HUP) stays ignored: it does not cancel the command. Once
// released, a signal that arrived takes effect. On Windows the same holds of
// Ctrl-C, Ctrl-Break and the closing of the console window.
class HeldSignals {
 public:
  HeldSignals();
  ~HeldSignals() { release(); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

  [[nodiscard]] bool arrived() const;
  // arrived(), for a StopAsked (message/progress.h) given this object.
  static bool arrivedIn(const void* signals) { return static_cast<const HeldSignals*>(signals)->arrived(); }

  // Lets a signal that arrived take effect now, in the calling thread,
  // which may be another than the one that holds them: the run ends there,
  // as the signal would have ended it. For the progress line's thread,
  // which erases the line first, while the run waits where it cannot look.
  void takeHere() const;
  // takeHere(), for a StopNow (message/progress.h) given this object.
  static void takeIn(const void* signals) { static_cast<const HeldSignals*>(signals)->takeHere(); }

  void release();

 private:
#ifndef _WIN32
  sigset_t held_{};
  sigset_t heeded_{};
  sigset_t previous_{};
#endif
  bool released_ = false;
};

}  // namespace keslo
