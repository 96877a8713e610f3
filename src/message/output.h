// keslo's one way to standard output.
//
// Every message goes through a single buffer in front of file descriptor 1;
// standard error gets nothing but the progress line of a long copy on a
// terminal (message/progress.h), erased before any of this output is
// written. A failed write is remembered, so
// that main can end the run with a failure status once the command is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "message/charset.h"
#include "message/messages.h"

namespace keslo {

// The encoding of every message printed from now on: EUC-KR until this is
// called. main calls it once, before the first message.
void useCharset(Charset charset);

// The encoding in use, for what shows a name beside the messages (the
// progress line).
[[nodiscard]] Charset charsetInUse();

// Appends a message to the output, in the encoding in use. In its text, each
// %s is replaced by `name` and each %d by `number` in unsigned decimal; a
// file name that itself contains '%' is never interpreted. Into a pipe or a
// file the name goes out byte for byte, whether typed or stored, so that a
// program reads exactly the bytes it gave or the archive holds (but that on
// Windows in EUC-KR a UTF-8 name goes out in code page 949, the messages'
// own: nameInFile in file/terminal.h); on a terminal it is shown by the one
// rule for names there, shell-quoted where it must be
// (message/shell_quote.h).
void print(const message::Message& message, std::string_view name = {}, std::uint64_t number = 0);

// Prints `message`, whose text shows one name, once for each name given,
// as print(message, name) does, at a fraction of its cost for a listing of
// millions of names: the text is split at its %s once, and a name that
// goes out as it is (into a pipe or a file, or one that needs no quoting
// on a terminal) is copied straight into the buffer between the two parts.
class NameLines {
 public:
  explicit NameLines(const message::Message& message);
  void print(std::string_view name);

  // The most that each part of the text may take for the short way; each
  // is copied whole, this many bytes, whatever its length.
  static constexpr std::size_t kPartRoom = 16;

 private:
  const message::Message& message_;
  char before_[kPartRoom] = {};  // the text before the %s
  char after_[kPartRoom] = {};   // and after it
  std::size_t beforeSize_ = 0;
  std::size_t afterSize_ = 0;
  bool split_ = false;  // whether the text is the two parts and one %s
  bool terminal_ = false;
};

// Whether standard output is a terminal.
[[nodiscard]] bool outputIsTerminal();

// Writes out everything buffered. Returns false if any output, now or
// earlier in the run, could not be written.
[[nodiscard]] bool flushOutput();

// Marks standard output as failed, for a descriptor 1 that was never open.
void markOutputFailed();

// Drops all output, as output that failed, when standard output is the file
// at `path`. Called before anything is printed, so that no message, the
// usage included, can land inside the archive (keslo list >> archive.bin).
void refuseOutputInto(const char* path);

// Hands the output to `sink`, each message as soon as it is printed,
// instead of writing it, as if it went to a terminal when `terminal` says
// so; nullptr goes back to standard output. For captureOutput.
using OutputSink = void (*)(std::string_view bytes);
void redirectOutput(OutputSink sink, bool terminal);

// For tests: collect the output in `sink`, as redirectOutput does. Defined
// apart (message/capture.cc), so that keslo itself, which never calls it,
// links in no code that could need the C++ allocator.
void captureOutput(std::string* sink, bool terminal = false);

}  // namespace keslo
