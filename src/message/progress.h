// A progress line on standard error, for an append or an extraction that
// takes a while.
//
// It is shown only where standard error is a terminal, and only once the
// copy has gone on for about a second: a short run, or one whose standard
// error is a pipe or a file, writes nothing there at all. It is one line,
// redrawn in place a few times a second at most and never as wide as the
// terminal, so that it cannot wrap: the name, shown as a stored name is on
// a terminal (message/shell_quote.h) and shortened from its start where it
// does not fit, then the percentage, the bytes done of the total, the rate
// and the time left, in ASCII, which reads the same in EUC-KR and UTF-8.
// While keslo waits for the disk it says "syncing" instead of a rate.
//
// The line is erased before anything is written to standard output and
// when the copy ends, so that the screen ends as it would have without it.
// It takes no thread, timer or signal handler: the copy calls
// updateProgress after each piece, which reads the clock and returns until
// it is time to draw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace keslo {

// The most bytes a progress line takes, however wide the terminal.
inline constexpr std::size_t kProgressLineSize = 2048;

// Starts the clock on a copy of `total` bytes of the file `name`; shows
// nothing yet. `name` must stay valid until endProgress.
void startProgress(std::string_view name, std::uint64_t total);

// `done` bytes of the total are done: on the disk, where that can be told.
void updateProgress(std::uint64_t done);

// keslo is about to wait for the disk, `done` bytes being known done: a
// line already due says so before the wait begins.
void progressSyncing(std::uint64_t done);

// Erases the line if it is shown; nothing more is drawn until the next
// startProgress.
void endProgress();

// The line shown `elapsed` nanoseconds into a copy of `total` bytes of the
// file `name`, `done` of them done, `syncing` once keslo waits for the
// disk, for a terminal of `columns` columns: written at `to`, which has
// room for kProgressLineSize bytes, without the carriage return before it
// and the erase after; returns its length, always under `columns`.
std::size_t composeProgressLine(char* to, std::string_view name, std::uint64_t done, std::uint64_t total,
                                std::int64_t elapsed, bool syncing, std::size_t columns);

}  // namespace keslo
