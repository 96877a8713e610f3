#include "message/progress.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>

#include "file/file.h"
#include "message/output.h"
#include "message/shell_quote.h"

namespace keslo {
namespace {

constexpr std::int64_t kSecond = 1000000000;  // in nanoseconds
// How long a copy runs before its line appears, and how often it is redrawn.
constexpr std::int64_t kShowAfter = kSecond;
constexpr std::int64_t kRedrawEvery = kSecond / 4;
// The width assumed for a terminal that does not tell its own.
constexpr std::size_t kDefaultColumns = 80;
// The longest name shown: longer ones (only a name typed for an append
// that is refused anyway) are shown by their end.
constexpr std::size_t kNameShown = 256;
// The fewest bytes of a name worth showing: a narrower terminal drops the
// rate, the sizes and the time left first.
constexpr std::size_t kNameAtLeast = 8;
constexpr std::string_view kShortened = "...";
// The figures after the name take far less than this.
static_assert(kProgressLineSize >= shellQuotedBound(kNameShown) + 128, "no room for the longest line");
// Back to the start of the line, and erase from there to its end.
constexpr std::string_view kReturn = "\r";
constexpr std::string_view kEraseToEnd = "\033[K";
constexpr std::string_view kEraseLine = "\r\033[K";

struct Progress {
  bool active = false;   // between startProgress and endProgress
  bool shown = false;    // a line is on the terminal
  bool syncing = false;  // keslo waits for the disk
  int terminal = -1;     // whether standard error is one, once asked; -1 before
  std::string_view name;
  std::uint64_t total = 0;
  std::int64_t start = 0;
  std::int64_t nextDraw = 0;
};

Progress progress;

std::int64_t now() { return monotonicNanoseconds(); }

// Writes all of `bytes` to standard error; false if it could not.
bool writeError(const char* bytes, std::size_t size) {
  return writeText(kStandardError, bytes, size, charsetInUse() == Charset::utf8);
}

// Whether standard error is a terminal on which keslo is not in the
// background: where it is, a line would be drawn over the work the user
// turned to, and a terminal set to stop background writers (stty tostop)
// would stop keslo with the archive locked. A terminal that is not keslo's
// own gives no process group, and is drawn on.
bool inForeground() {
  if (progress.terminal < 0) progress.terminal = isTerminal(kStandardError) ? 1 : 0;
  if (progress.terminal == 0) return false;
  return terminalInForeground(kStandardError);
}

// Whether the line that is shown may be erased: from the background too,
// unless the terminal would stop keslo for it.
bool mayErase() { return inForeground() || !terminalStopsBackgroundWriters(kStandardError); }

std::size_t terminalColumns() {
  const std::size_t width = terminalWidth(kStandardError);
  return width == 0 ? kDefaultColumns : width;
}

// Text built up in a fixed buffer; what does not fit is dropped.
class Text {
 public:
  Text& operator<<(std::string_view text) {
    const std::size_t count = std::min(text.size(), sizeof bytes_ - size_);
    std::memcpy(bytes_ + size_, text.data(), count);
    size_ += count;
    return *this;
  }
  Text& operator<<(std::uint64_t number) {
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    return *this << std::string_view(digits, static_cast<std::size_t>(end - digits));
  }
  // `number` with at least two digits, as the seconds of a time.
  Text& twoDigits(std::uint64_t number) { return *this << (number < 10 ? "0" : "") << number; }
  [[nodiscard]] std::string_view view() const { return {bytes_, size_}; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  char bytes_[kProgressLineSize]{};
  std::size_t size_ = 0;
};

// The unit a number of bytes is shown in: KiB, MiB or GiB, whichever keeps
// it under 1024 and at least 1 (KiB below that).
struct Unit {
  unsigned shift;
  std::string_view name;
};
Unit unitFor(std::uint64_t bytes) {
  if (bytes >= std::uint64_t{1} << 30) return {30, "GiB"};
  if (bytes >= std::uint64_t{1} << 20) return {20, "MiB"};
  return {10, "KiB"};
}

// `bytes` in `unit` with one decimal, rounded down.
void putAmount(Text& text, std::uint64_t bytes, Unit unit) {
  const std::uint64_t tenths = bytes / (std::uint64_t{1} << unit.shift) * 10 +
                               bytes % (std::uint64_t{1} << unit.shift) * 10 / (std::uint64_t{1} << unit.shift);
  text << tenths / 10 << "." << tenths % 10;
}

// H:MM:SS, or M:SS under an hour.
void putDuration(Text& text, std::uint64_t seconds) {
  seconds = std::min<std::uint64_t>(seconds, 100 * 3600 - 1);
  if (seconds >= 3600) {
    text << seconds / 3600 << ":";
    text.twoDigits(seconds / 60 % 60);
  } else {
    text << seconds / 60;
  }
  text << ":";
  text.twoDigits(seconds % 60);
}

// What follows the name, at one of four levels of detail, 0 the fullest:
// the percentage, the sizes, the rate and the time left, of which the rate
// goes first, then the sizes, then the time left. "syncing", which stands
// for the rate and the time left while keslo waits for the disk, always
// stays.
void putFigures(Text& text, std::uint64_t done, std::uint64_t total, std::int64_t elapsed, bool syncing, int detail) {
  const std::uint64_t percent = total == 0 ? 100 : done * 100 / total;
  text << (percent < 100 ? " " : "") << (percent < 10 ? " " : "") << percent << "%";
  if (detail <= 1) {
    const Unit unit = unitFor(total);
    text << " ";
    putAmount(text, done, unit);
    text << "/";
    putAmount(text, total, unit);
    text << " " << unit.name;
  }
  if (syncing) {
    text << "  syncing";
    return;
  }
  // Bytes a second, from the whole run so far.
  const auto milliseconds = static_cast<std::uint64_t>(elapsed / (kSecond / 1000));
  const std::uint64_t rate = milliseconds == 0 ? 0 : done * 1000 / milliseconds;
  if (detail == 0) {
    const Unit unit = unitFor(rate);
    text << "  ";
    putAmount(text, rate, unit);
    text << " " << unit.name << "/s";
  }
  if (detail <= 2) {
    text << "  ";
    if (rate == 0) {
      text << "-:--";
    } else {
      putDuration(text, (total - done + rate - 1) / rate);
    }
    text << " left";
  }
}

// Where a shortened name may start: the first byte of a character. The
// encoding is not known: a name that is valid UTF-8 is taken as UTF-8, any
// other as EUC-KR or cp949, whose every byte of 0x80 and up starts a pair.
bool startsCharacter(std::string_view name, std::size_t at) {
  if (at >= name.size()) return true;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(name[i]); };
  if (isValidUtf8(name)) return (byte(at) & 0xC0) != 0x80;
  std::size_t i = 0;
  while (i < at) i += byte(i) >= 0x80 ? 2 : 1;
  return i == at;
}

// Draws the line for `done` bytes at time `time`.
void draw(std::uint64_t done, std::int64_t time) {
  if (!inForeground()) return;
  char line[kReturn.size() + kProgressLineSize + kEraseToEnd.size()];
  std::size_t size = 0;
  const auto put = [&](std::string_view text) {
    std::memcpy(line + size, text.data(), text.size());
    size += text.size();
  };
  put(kReturn);
  size += composeProgressLine(line + size, progress.name, done, progress.total, time - progress.start, progress.syncing,
                              terminalColumns());
  put(kEraseToEnd);
  if (!writeError(line, size)) {
    progress.active = false;
    return;
  }
  progress.shown = true;
}

}  // namespace

std::size_t composeProgressLine(char* to, std::string_view name, std::uint64_t done, std::uint64_t total,
                                std::int64_t elapsed, bool syncing, std::size_t columns) {
  if (columns == 0) return 0;
  done = std::min(done, total);
  // The last column is left free: a terminal that wraps on it would move
  // the cursor to the next line.
  const std::size_t room = std::min(columns, kProgressLineSize) - 1;
  // The quoted name is shown from here: it lives as long as the line.
  // cppcheck-suppress variableScope
  char quoted[shellQuotedBound(kNameShown)];
  name.remove_prefix(name.size() - std::min(name.size(), kNameShown));
  const Charset charset = charsetInUse();
  if (needsShellQuoting(name, charset)) name = std::string_view(quoted, shellQuote(name, quoted, charset));

  Text line;
  for (int detail = 0; detail <= 3; ++detail) {
    Text figures;
    putFigures(figures, done, total, elapsed, syncing, detail);
    const std::size_t left = room > figures.size() ? room - figures.size() - 1 : 0;
    if (left < std::min(name.size(), kNameAtLeast) && detail < 3) continue;
    if (name.size() <= left) {
      line << name << " ";
    } else if (left >= kNameAtLeast) {
      std::size_t from = name.size() - (left - kShortened.size());
      while (!startsCharacter(name, from)) ++from;
      line << kShortened << std::string_view(name.data() + from, name.size() - from) << " ";
    }
    if (figures.size() <= room) line << figures.view();
    break;
  }
  std::memcpy(to, line.view().data(), line.size());
  return line.size();
}

void startProgress(std::string_view name, std::uint64_t total) {
  progress.active = true;
  progress.syncing = false;
  progress.name = name;
  progress.total = total;
  progress.start = now();
  progress.nextDraw = progress.start + kShowAfter;
}

void updateProgress(std::uint64_t done) {
  // All of it done is never drawn here: where the figure is the copy's, the
  // sync is still to come, and progressSyncing says so.
  if (!progress.active || done >= progress.total) return;
  const std::int64_t time = now();
  if (time < progress.nextDraw) return;
  progress.nextDraw = time + kRedrawEvery;
  draw(done, time);
}

void progressSyncing(std::uint64_t done) {
  if (!progress.active) return;
  progress.syncing = true;
  const std::int64_t time = now();
  if (time < progress.start + kShowAfter) return;
  progress.nextDraw = time + kRedrawEvery;
  draw(done, time);
}

void endProgress() {
  if (progress.shown && mayErase()) {
    (void)writeError(kEraseLine.data(), kEraseLine.size());
  }
  progress.shown = false;
  progress.active = false;
}

}  // namespace keslo
