// The terminal and the process as keslo uses them: standard output and
// error (a terminal or not, text as the console takes it, how a name goes
// into a file), the clock, the progress line's thread (a ticker) and its
// Ctrl-Z, the command line, the environment, and the standard descriptors
// and signals a run starts with. The signals held while a run writes are in
// file/held_signals.h. terminal_posix.cc and terminal_win.cc hold each
// system's side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace keslo {

// Standard output and standard error.
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// Whether `fd` is a terminal (on Windows, a console).
[[nodiscard]] bool isTerminal(int fd);

// Whether `fd` takes characters rather than bytes: a Windows console, which
// writeText gives UTF-16. Its text is then best made in UTF-8, which holds
// every name typed on Windows, whatever KESLO_CHARSET asks of bytes.
[[nodiscard]] bool takesCharacters(int fd);

// How a name is written into a file or a pipe beside messages in UTF-8
// (`utf8`) or EUC-KR. Everywhere but on Windows, and on Windows in UTF-8,
// as its own bytes (asIs). On Windows in EUC-KR a name that is valid UTF-8
// (every name typed there, and what an archive holds from there) is
// written in code page 949, the messages' own, so that the output is one
// text in one encoding (recoded); a name with a character that code page
// 949 lacks, or one that begins with a quote or a dollar sign, is written
// quoted as bash reads it back (quoted): its text in single quotes, in code
// page 949, a quote as \', and each character that code page 949 lacks as
// $'\ooo...', the octal escapes of its UTF-8 bytes. A name that is not
// valid UTF-8 goes out as its bytes.
enum class NameInFile { asIs, recoded, quoted };
[[nodiscard]] NameInFile nameInFile(std::string_view name, bool utf8);

// Writes `name` in the form `form` at `to`, which has room for 7 bytes for
// each of its bytes and 2 more; returns the length written. `name` is
// valid UTF-8 where `form` is not asIs.
std::size_t writeNameInFile(std::string_view name, NameInFile form, char* to);

// Writes the text `bytes`, in UTF-8 or else EUC-KR, to `fd`: exactly these
// bytes, but on a Windows console, which is given the same characters in
// UTF-16 so that they read on any code page, and which is given spaces where
// it reads no "\033[J". False if not all of it could be written.
[[nodiscard]] bool writeText(int fd, const char* bytes, std::size_t size, bool utf8);

// Whether keslo is not in the background of the terminal `fd`: true where
// it is in its foreground, or the terminal is not keslo's own.
[[nodiscard]] bool terminalInForeground(int fd);

// Whether the terminal `fd` stops a process in its background that writes
// to it (stty tostop).
[[nodiscard]] bool terminalStopsBackgroundWriters(int fd);

// The width of the terminal `fd` in columns; 0 where it does not say.
[[nodiscard]] std::size_t terminalWidth(int fd);

// A clock that only goes forward, in nanoseconds.
[[nodiscard]] std::int64_t monotonicNanoseconds();

// A thread of keslo's own (the progress line's, one at a time) that runs
// `run` once, sleeping in it with sleepUnlessWoken, and takes no signal:
// those that end a run stay with the thread that started it. False where
// no thread could be started.
[[nodiscard]] bool startTicker(void (*run)());
// From the ticker's thread: waits `nanoseconds` (rounded up to a whole
// millisecond), or until wakeTicker; a wake that came before is taken too.
void sleepUnlessWoken(std::int64_t nanoseconds);
// Wakes the ticker's thread from its sleep at once, or from its next one.
void wakeTicker();
// Waits for the ticker's `run` to return.
void joinTicker();

// Ctrl-Z while the ticker draws on the terminal. holdTerminalStop, in the
// thread that started the ticker, holds the stop signal back there (false
// where it was held already, or the system has none), and
// releaseTerminalStop lets it through again. takeTerminalStop, in the
// ticker's thread, takes a stop that came meanwhile: it calls `beforeStop`,
// stops keslo as the stop would have, and returns true once keslo goes on;
// false where no stop came.
[[nodiscard]] bool holdTerminalStop();
void releaseTerminalStop();
[[nodiscard]] bool takeTerminalStop(void (*beforeStop)());

// The arguments of the command line, each as the bytes that name a file
// (UTF-8 on Windows, where the system gives them in UTF-16); `argv` itself
// elsewhere. Updates `argc`.
[[nodiscard]] char** commandLineArguments(int& argc, char** argv);

// The value of the environment variable `name`, or nullptr; as UTF-8 on
// Windows.
[[nodiscard]] const char* environmentValue(const char* name);

// Holds each of descriptors 0, 1 and 2 that the caller left closed open on
// the null device, so that no file keslo opens becomes standard output.
// False when standard output was closed.
[[nodiscard]] bool holdStandardDescriptors();

// Makes writes past the file size limit and to a closed pipe fail instead of
// ending the run, where the system has such signals.
void ignoreWriteSignals();

}  // namespace keslo
