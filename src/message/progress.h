// A progress line on standard error, for an append or an extraction that
// takes a while, and for a run that waits for another keslo's lock.
//
// It is shown only where standard error is a terminal, and only once the
// run has gone on for about a second: a short run, or one whose standard
// error is a pipe or a file, writes nothing there at all. It is one line,
// redrawn in place by time, four times a second, whatever the copy does:
// a thread of its own draws it, so that it moves while the copy is held up
// in a write or a sync that the disk is slow to finish. It shows the name,
// by the rule for names on a terminal (message/shell_quote.h) and
// shortened from its start where it does not fit, then the percentage and
// the bytes on the disk of the total, the rate over the last seconds and the
// time left; in place of the rate and the time left "syncing" while keslo
// waits for its last sync, "stalled" when nothing has reached the disk for
// three seconds, and "stopping" from the moment a signal asks keslo to stop
// until it has put everything back. While keslo waits for the lock it says
// "waiting for archive.bin (in use by another keslo)", and a signal that
// ends the run there erases the line first.
//
// The terminal's width is read before each redraw, and the line never
// reaches the last column, so that it cannot wrap; the cursor is left at its
// start, and each redraw erases to the end of the screen, so that a line that
// a shrinking window folded leaves nothing behind. Ctrl-Z erases the line
// before keslo stops, and the line comes back once it goes on in the
// foreground. The line is erased before anything is written to standard
// output and when the copy ends, so that the screen ends as it would have
// without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace keslo {

// The most bytes a progress line takes, however wide the terminal.
inline constexpr std::size_t kProgressLineSize = 2048;

// What the line says beside the figures.
enum class ProgressState { copying, syncing, stalled, stopping, waiting };

// Whether a signal has come that asks the run to stop; asked from the
// line's own thread, while the copy may be held up in a write.
using StopAsked = bool (*)(const void* context);

// Ends the run by the signal that came, from the line's own thread.
using StopNow = void (*)(const void* context);

// Starts the clock on a copy of `total` bytes of the file `name`; shows
// nothing yet. `name` must stay valid until endProgress, and so must
// `context`, with which `stopAsked`, unless null, is asked.
void startProgress(std::string_view name, std::uint64_t total, StopAsked stopAsked = nullptr,
                   const void* context = nullptr);

// `done` bytes of the total are done: on the disk, where that can be told.
void updateProgress(std::uint64_t done);

// keslo is about to wait for its last sync, `done` bytes being known done.
void progressSyncing(std::uint64_t done);

// keslo stops, and puts back what it wrote, before it reports so.
void progressStopping();

// keslo is about to wait for another run's lock on archive.bin, where it
// cannot look for signals. Once `stopAsked`, asked with `context`, tells
// that one came, the line's thread erases the line and calls `stopNow`
// with `context`, which ends the run, so that Ctrl-C leaves nothing on the
// screen. Returns whether the line's thread runs, which it does on a
// terminal alone; where it does not, nothing asks or stops.
[[nodiscard]] bool startLockWait(StopAsked stopAsked, StopNow stopNow, const void* context);

// Erases the line if it is shown; nothing more is drawn until the next
// startProgress or startLockWait.
void endProgress();

// What one line shows: `done` of `total` bytes of the file `name`, at
// `rate` bytes a second (0 where none is known yet). Until the rate has
// `settled` (been measured over a few seconds), no time left is shown: one
// from the first second's rate swings by minutes from one redraw to the
// next.
struct ProgressFigures {
  std::string_view name;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t rate = 0;
  ProgressState state = ProgressState::copying;
  bool settled = true;
};

// The line for `figures` on a terminal of `columns` columns, in the
// encoding in use: written at `to`, which has room for kProgressLineSize
// bytes, without what moves the cursor and erases around it; returns its
// length. It takes fewer columns than `columns`.
std::size_t composeProgressLine(char* to, const ProgressFigures& figures, std::size_t columns);

}  // namespace keslo
