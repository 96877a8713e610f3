#include "message/output.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>

#include "file/file.h"
#include "file/terminal.h"
#include "message/progress.h"
#include "message/shell_quote.h"

namespace keslo {
namespace {

// Large enough that listing a big archive costs few write calls.
constexpr std::size_t kBufferSize = std::size_t{256} * 1024;
// Room for a number in decimal.
constexpr std::size_t kDigitsSize = 24;
// A name too long for the buffer is quoted this many bytes at a time.
constexpr std::size_t kQuotePiece = 1024;

struct Output {
  char buffer[kBufferSize];
  std::size_t used = 0;
  bool failed = false;
  int terminal = -1;  // whether descriptor 1 is one, once asked; -1 before
  Charset charset = Charset::eucKr;
  OutputSink sink = nullptr;
  bool sinkIsTerminal = false;
};

Output& output() {
  static Output instance;
  return instance;
}

void writeOut(Output& out, const char* data, std::size_t size) {
  // A progress line on a terminal goes before any message does.
  endProgress();
  if (out.sink != nullptr) {
    out.sink(std::string_view(data, size));
    return;
  }
  if (size > 0 && !out.failed && !writeText(kStandardOutput, data, size, out.charset == Charset::utf8)) {
    out.failed = true;
  }
}

void drain(Output& out) {
  writeOut(out, out.buffer, out.used);
  out.used = 0;
}

// How a message shows its name: shell-quoted for a terminal, or in the form
// that a file or a pipe takes (file.h), most often the name's own bytes.
struct NameShown {
  bool quoted = false;
  NameInFile inFile = NameInFile::asIs;
};

// Writes `text` with its %s and %d filled in at `to`, which has room for
// them all (emit works out how much); returns the length written. The name
// goes in as `shown` says, shell-quoted for `charset` on a terminal.
std::size_t expandAt(char* to, std::string_view text, std::string_view name, std::uint64_t number, NameShown shown,
                     Charset charset) {
  char* at = to;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%' || i + 1 == text.size() || (text[i + 1] != 's' && text[i + 1] != 'd')) {
      *at++ = text[i];
    } else if (text[++i] == 's') {
      if (shown.quoted) {
        at += shellQuote(name, at, charset);
      } else if (shown.inFile != NameInFile::asIs) {
        at += writeNameInFile(name, shown.inFile, at);
      } else {
        at = std::copy(name.begin(), name.end(), at);
      }
    } else {
      at = std::to_chars(at, at + kDigitsSize, number).ptr;
    }
  }
  return static_cast<std::size_t>(at - to);
}

// Appends `bytes` to the buffer, writing the buffer out whenever it fills.
void put(Output& out, const char* bytes, std::size_t size) {
  if (size > kBufferSize - out.used) drain(out);
  if (size > kBufferSize) {
    writeOut(out, bytes, size);
    return;
  }
  std::memcpy(out.buffer + out.used, bytes, size);
  out.used += size;
}

// The way of a message that does not fit in the buffer, which only a name
// of hundreds of kilobytes given on the command line makes: it goes out
// piece by piece, with nothing taken from the heap, which may have no room
// left. A quoted name is quoted a piece at a time, each cut where it
// splits no character and no escaped control; the quoted pieces one after
// another read back as the whole name.
void emitInPieces(Output& out, std::string_view text, std::string_view name, std::uint64_t number, NameShown shown) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%' || i + 1 == text.size() || (text[i + 1] != 's' && text[i + 1] != 'd')) {
      put(out, &text[i], 1);
    } else if (text[++i] == 's' && !shown.quoted && shown.inFile == NameInFile::asIs) {
      put(out, name.data(), name.size());
    } else if (text[i] == 's' && !shown.quoted) {
      // Valid UTF-8, cut before a byte that begins a character.
      for (std::string_view rest = name; !rest.empty();) {
        std::size_t piece = std::min(rest.size(), kQuotePiece);
        while (piece < rest.size() && (static_cast<unsigned char>(rest[piece]) & 0xC0) == 0x80) --piece;
        char written[shellQuotedBound(kQuotePiece)];
        const std::size_t size = writeNameInFile(std::string_view(rest.data(), piece), shown.inFile, written);
        put(out, written, size);
        rest.remove_prefix(piece);
      }
    } else if (text[i] == 's') {
      for (std::string_view rest = name; !rest.empty();) {
        const std::size_t piece = shellQuotePiece(rest, kQuotePiece, out.charset);
        char quotedPiece[shellQuotedBound(kQuotePiece)];
        const std::size_t quotedSize = shellQuote(std::string_view(rest.data(), piece), quotedPiece, out.charset);
        put(out, quotedPiece, quotedSize);
        rest.remove_prefix(piece);
      }
    } else {
      char digits[kDigitsSize];
      const char* end = std::to_chars(digits, digits + kDigitsSize, number).ptr;
      put(out, digits, static_cast<std::size_t>(end - digits));
    }
  }
}

void emit(Output& out, std::string_view text, std::string_view name, std::uint64_t number, NameShown shown) {
  const auto fields = static_cast<std::size_t>(std::count(text.begin(), text.end(), '%'));
  const bool asIs = !shown.quoted && shown.inFile == NameInFile::asIs;
  const std::size_t nameBound = asIs ? name.size() : shellQuotedBound(name.size());
  const std::size_t bound = text.size() + fields * std::max(nameBound, kDigitsSize);
  if (bound > kBufferSize - out.used) drain(out);
  if (bound <= kBufferSize) {
    out.used += expandAt(out.buffer + out.used, text, name, number, shown, out.charset);
  } else {
    emitInPieces(out, text, name, number, shown);
  }
  if (out.sink != nullptr) drain(out);
}

// The text of `message` in the encoding in use.
std::string_view textOf(const Output& out, const message::Message& message) {
  return out.charset == Charset::utf8 ? message.utf8 : message.eucKr;
}

}  // namespace

void useCharset(Charset charset) { output().charset = charset; }

Charset charsetInUse() { return output().charset; }

void print(const message::Message& message, std::string_view name, std::uint64_t number) {
  Output& out = output();
  const std::string_view text = textOf(out, message);
  // Only a message that shows a name asks whether the output is a terminal.
  NameShown shown;
  if (text.find("%s") != std::string_view::npos) {
    if (outputIsTerminal()) {
      shown.quoted = needsShellQuoting(name, out.charset);
    } else {
      shown.inFile = nameInFile(name, out.charset == Charset::utf8);
    }
  }
  emit(out, text, name, number, shown);
}

NameLines::NameLines(const message::Message& message) : message_(message) {
  const std::string_view text = textOf(output(), message);
  const std::size_t field = text.find("%s");
  if (field == std::string_view::npos) return;
  // Made by hand, not with substr, which may throw.
  const std::string_view before(text.data(), field);
  const std::string_view after(text.data() + field + 2, text.size() - field - 2);
  // Any other % would be a field of its own, or one that expandAt reads
  // with its neighbours; such a text, or a longer one, takes print's way.
  split_ = before.size() <= kPartRoom && after.size() <= kPartRoom && before.find('%') == std::string_view::npos &&
           after.find('%') == std::string_view::npos;
  if (!split_) return;
  std::copy(before.begin(), before.end(), before_);
  std::copy(after.begin(), after.end(), after_);
  beforeSize_ = before.size();
  afterSize_ = after.size();
  terminal_ = outputIsTerminal();
}

void NameLines::print(std::string_view name) {
  Output& out = output();
  const std::size_t size = beforeSize_ + name.size() + afterSize_;
  // A name goes straight in only as its own bytes: on a terminal where it
  // needs no quoting, into a file or a pipe where the system writes it as
  // it is (on Windows in EUC-KR a name may be recoded or quoted there).
  if (!split_ || out.sink != nullptr || size > kBufferSize - kPartRoom ||
      (terminal_ ? needsShellQuoting(name, out.charset)
                 : nameInFile(name, out.charset == Charset::utf8) != NameInFile::asIs)) {
    keslo::print(message_, name);
    return;
  }
  // The parts are copied kPartRoom bytes each, which the compilers make a
  // store or two, and the bytes after the line are overwritten by the next.
  if (size + kPartRoom > kBufferSize - out.used) drain(out);
  char* at = out.buffer + out.used;
  std::memcpy(at, before_, kPartRoom);
  at += beforeSize_;
  if (!name.empty()) std::memcpy(at, name.data(), name.size());
  std::memcpy(at + name.size(), after_, kPartRoom);
  out.used += size;
}

bool outputIsTerminal() {
  Output& out = output();
  if (out.sink != nullptr) return out.sinkIsTerminal;
  if (out.terminal < 0) out.terminal = isTerminal(kStandardOutput) ? 1 : 0;
  return out.terminal == 1;
}

bool flushOutput() {
  Output& out = output();
  drain(out);
  return !out.failed;
}

void markOutputFailed() { output().failed = true; }

void refuseOutputInto(const char* path) {
  if (namesFile(path, kStandardOutput)) markOutputFailed();
}

void redirectOutput(OutputSink sink, bool terminal) {
  Output& out = output();
  drain(out);
  out.sink = sink;
  out.sinkIsTerminal = terminal;
}

}  // namespace keslo
