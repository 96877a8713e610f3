#include "message/progress.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstring>

#include "file/file.h"
#include "file/terminal.h"
#include "message/output.h"
#include "message/shell_quote.h"

namespace keslo {
namespace {

constexpr std::int64_t kSecond = 1000000000;  // in nanoseconds
// How long a run goes on before its line appears, how often the line is
// redrawn, and how often its thread looks at the copy, at the signals and
// at the terminal in between.
constexpr std::int64_t kShowAfter = kSecond;
constexpr std::int64_t kRedrawEvery = kSecond / 4;
constexpr std::int64_t kTick = kSecond / 8;
// The rate is what reached the disk over this long, and nothing having
// reached it for this long is a stall.
constexpr std::int64_t kRateOver = 5 * kSecond;
constexpr std::int64_t kStallAfter = 3 * kSecond;
// The time left is shown once the rate is measured over this long.
constexpr std::int64_t kSettledAfter = 3 * kSecond;
constexpr std::size_t kSamples = kRateOver / kTick + 1;
// The width assumed for a terminal that does not tell its own.
constexpr std::size_t kDefaultColumns = 80;
// The longest name shown: longer ones (only a name typed for an append
// that is refused anyway) are shown by their end.
constexpr std::size_t kNameShown = 256;
// The fewest columns of a shortened name worth showing: a narrower
// terminal drops the rate, the sizes and the time left first.
constexpr std::size_t kNameAtLeast = 12;
// "…" in each encoding; counted as two columns, as wide as it is on a
// terminal that shows East Asian text.
constexpr std::string_view kEllipsisUtf8 = "\xe2\x80\xa6";
constexpr std::string_view kEllipsisEucKr = "\xa1\xa6";
constexpr std::size_t kEllipsisColumns = 2;
// The figures after the name take far less than this.
static_assert(kProgressLineSize >= shellQuotedBound(kNameShown) + 128, "no room for the longest line");
// Back to the start of the line; erase from there to the end of the
// screen, which also takes the rows that a window made narrower folded the
// line onto, since the cursor stays at its start.
constexpr std::string_view kReturn = "\r";
constexpr std::string_view kEraseBelow = "\033[J";
constexpr std::string_view kEraseLine = "\r\033[J";

std::int64_t now() { return monotonicNanoseconds(); }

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

// The encoding of the line: the messages' own, but UTF-8 on a console that
// takes characters (Windows), whatever standard output is, since the line
// is drawn on standard error and the console is given UTF-16.
Charset lineCharset() { return takesCharacters(kStandardError) ? Charset::utf8 : charsetInUse(); }

// The name as shown: what lies between character boundaries of the text
// shown for it, which holds printable ASCII and, in EUC-KR, pairs of bytes
// from 0xA1 up or, in UTF-8, valid sequences (message/shell_quote.h). Each
// character but ASCII is counted as two columns: Korean takes two, and no
// character takes more.
std::size_t characterAt(std::string_view text, std::size_t at, Charset charset) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  if (charset == Charset::eucKr) return 2;
  return lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

std::size_t columnsOf(std::string_view text, Charset charset) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size(); i += characterAt(text, i, charset)) {
    columns += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : 2;
  }
  return columns;
}

// The end of `text` that takes at most `columns` columns, from the start of
// a character.
std::string_view lastColumns(std::string_view text, std::size_t columns, Charset charset) {
  std::size_t from = 0;
  std::size_t width = columnsOf(text, charset);
  while (width > columns && from < text.size()) {
    width -= static_cast<unsigned char>(text[from]) < 0x80 ? 1 : 2;
    from += characterAt(text, from, charset);
  }
  from = std::min(from, text.size());
  return {text.data() + from, text.size() - from};
}

std::string_view wordFor(ProgressState state) {
  switch (state) {
    case ProgressState::syncing:
      return "syncing";
    case ProgressState::stalled:
      return "stalled";
    case ProgressState::stopping:
      return "stopping";
    default:
      return {};
  }
}

constexpr int kLeastDetail = 5;

// What follows the name, at one of six levels of detail, 0 the fullest:
// the percentage, the sizes, the rate and the time left, of which the rate
// goes first, then the sizes, then the time left, then the spaces. A word
// for the state ("syncing", "stalled", "stopping") stands for the rate and
// the time left, and stays longest, alone at the last level.
void putFigures(Text& text, const ProgressFigures& figures, int detail) {
  const std::string_view word = wordFor(figures.state);
  if (detail == kLeastDetail && !word.empty()) {
    text << word;
    return;
  }
  const std::uint64_t done = std::min(figures.done, figures.total);
  const std::uint64_t percent = figures.total == 0 ? 100 : done * 100 / figures.total;
  if (detail <= 3) text << (percent < 100 ? " " : "") << (percent < 10 ? " " : "");
  text << percent << "%";
  if (detail <= 1) {
    const Unit unit = unitFor(figures.total);
    text << " ";
    putAmount(text, done, unit);
    text << "/";
    putAmount(text, figures.total, unit);
    text << " " << unit.name;
  }
  if (!word.empty()) {
    text << (detail <= 3 ? "  " : " ") << word;
    return;
  }
  if (detail == 0) {
    const Unit unit = unitFor(figures.rate);
    text << "  ";
    putAmount(text, figures.rate, unit);
    text << " " << unit.name << "/s";
  }
  if (detail <= 2) {
    text << "  ";
    if (figures.rate == 0 || !figures.settled) {
      text << "-:--";
    } else {
      putDuration(text, (figures.total - done + figures.rate - 1) / figures.rate);
    }
    text << " left";
  }
}

// The line while keslo waits for the lock, as much of it as fits.
void putWaiting(Text& line, std::size_t room) {
  for (const std::string_view text :
       {"waiting for archive.bin (in use by another keslo)", "waiting for archive.bin", "waiting"}) {
    if (text.size() <= room) {
      line << text;
      return;
    }
  }
}

}  // namespace

std::size_t composeProgressLine(char* to, const ProgressFigures& figures, std::size_t columns) {
  if (columns == 0) return 0;
  // The last column is left free: a terminal that wraps on it would move
  // the cursor to the next line.
  const std::size_t room = std::min(columns, kProgressLineSize) - 1;
  Text line;
  if (figures.state == ProgressState::waiting) {
    putWaiting(line, room);
    std::memcpy(to, line.view().data(), line.size());
    return line.size();
  }
  // The quoted name is shown from here: it lives as long as the line.
  // cppcheck-suppress variableScope
  char quoted[shellQuotedBound(kNameShown)];
  std::string_view name = figures.name;
  const Charset charset = lineCharset();
  name.remove_prefix(name.size() - std::min(name.size(), kNameShown));
  // A name cut to its end is cut on a character boundary of its encoding.
  while (!name.empty() && name.size() < figures.name.size() && charset == Charset::utf8 &&
         (static_cast<unsigned char>(name.front()) & 0xC0) == 0x80) {
    name.remove_prefix(1);
  }
  if (needsShellQuoting(name, charset)) name = std::string_view(quoted, shellQuote(name, quoted, charset));
  const std::size_t nameColumns = columnsOf(name, charset);
  const std::string_view ellipsis = charset == Charset::utf8 ? kEllipsisUtf8 : kEllipsisEucKr;

  // The fullest figures beside which the name fits, whole or shortened to
  // its last columns; where it fits beside none, the fullest figures alone.
  for (int detail = 0; detail <= kLeastDetail; ++detail) {
    Text shown;
    putFigures(shown, figures, detail);
    if (shown.size() + 1 > room) continue;
    const std::size_t left = room - shown.size() - 1;
    if (nameColumns <= left) {
      line << name << " " << shown.view();
      break;
    }
    if (left >= kEllipsisColumns + kNameAtLeast) {
      line << ellipsis << lastColumns(name, left - kEllipsisColumns, charset) << " " << shown.view();
      break;
    }
  }
  for (int detail = 0; line.size() == 0 && detail <= kLeastDetail; ++detail) {
    Text shown;
    putFigures(shown, figures, detail);
    if (shown.size() <= room) line << shown.view();
  }
  std::memcpy(to, line.view().data(), line.size());
  return line.size();
}

namespace {

// The line's thread and what it shares with the copy. The copy only stores
// its figure and state; the thread samples them, draws, and takes Ctrl-Z.
struct Progress {
  std::atomic<std::uint64_t> done{0};
  std::atomic<ProgressState> state{ProgressState::copying};
  // Set before the thread starts, and not changed while it runs.
  std::string_view name;
  std::uint64_t total = 0;
  std::int64_t start = 0;
  StopAsked stopAsked = nullptr;
  StopNow stopNow = nullptr;
  const void* context = nullptr;
  int terminal = -1;      // whether standard error is one, once asked; -1 before
  bool running = false;   // whether the line's thread (a ticker) runs
  bool heldStop = false;  // Ctrl-Z is held in the copy's thread for the line's
  // Set, with the line's thread woken, to end it.
  std::atomic<bool> ending{false};
  // The line's thread's own.
  bool shown = false;
};

Progress progress;

// Writes all of `bytes` to standard error; false if it could not.
bool writeError(std::string_view bytes) {
  return writeText(kStandardError, bytes.data(), bytes.size(), lineCharset() == Charset::utf8);
}

bool errorIsTerminal() {
  if (progress.terminal < 0) progress.terminal = isTerminal(kStandardError) ? 1 : 0;
  return progress.terminal == 1;
}

// Whether keslo is not in the background of the terminal on standard
// error: where it is, a line would be drawn over the work the user turned
// to, and a terminal set to stop background writers (stty tostop) would stop
// keslo with the archive locked. A terminal that is not keslo's own gives no
// process group, and is drawn on.
bool inForeground() { return terminalInForeground(kStandardError); }

// Whether the line that is shown may be erased: from the background too,
// unless the terminal would stop keslo for it.
bool mayErase() { return inForeground() || !terminalStopsBackgroundWriters(kStandardError); }

std::size_t terminalColumns() {
  const std::size_t width = terminalWidth(kStandardError);
  return width == 0 ? kDefaultColumns : width;
}

void erase() {
  if (progress.shown && mayErase()) (void)writeError(kEraseLine);
  progress.shown = false;
}

void draw(const ProgressFigures& figures) {
  if (!inForeground()) return;
  char line[kReturn.size() + kProgressLineSize + kEraseBelow.size() + kReturn.size()];
  std::size_t size = 0;
  const auto put = [&](std::string_view text) {
    std::memcpy(line + size, text.data(), text.size());
    size += text.size();
  };
  put(kReturn);
  size += composeProgressLine(line + size, figures, terminalColumns());
  put(kEraseBelow);
  put(kReturn);
  progress.shown = writeError(std::string_view(line, size)) || progress.shown;
}

// What reached the disk over the last seconds, one sample a tick.
class Rate {
 public:
  void sample(std::int64_t time, std::uint64_t done) {
    if (count_ == 0 || done != samples_[(next_ + kSamples - 1) % kSamples].done) lastMoved_ = time;
    samples_[next_] = {time, done};
    next_ = (next_ + 1) % kSamples;
    count_ = std::min(count_ + 1, kSamples);
  }
  // Bytes a second from the oldest sample kept to the newest.
  [[nodiscard]] std::uint64_t perSecond() const {
    if (count_ < 2) return 0;
    const Sample& oldest = samples_[(next_ + kSamples - count_) % kSamples];
    const Sample& newest = samples_[(next_ + kSamples - 1) % kSamples];
    const auto milliseconds = static_cast<std::uint64_t>((newest.time - oldest.time) / (kSecond / 1000));
    return milliseconds == 0 ? 0 : (newest.done - oldest.done) * 1000 / milliseconds;
  }
  [[nodiscard]] std::int64_t lastMoved() const { return lastMoved_; }
  // How long the samples kept span, oldest to newest.
  [[nodiscard]] std::int64_t span() const {
    if (count_ < 2) return 0;
    return samples_[(next_ + kSamples - 1) % kSamples].time - samples_[(next_ + kSamples - count_) % kSamples].time;
  }

 private:
  struct Sample {
    std::int64_t time;
    std::uint64_t done;
  };
  Sample samples_[kSamples]{};
  std::size_t next_ = 0;
  std::size_t count_ = 0;
  std::int64_t lastMoved_ = 0;
};

// Ctrl-Z, which the copy's thread holds while the line is up: the line is
// erased, keslo stops as Ctrl-Z would have stopped it, and once it goes on
// the line is drawn again.
bool tookStop() { return takeTerminalStop(erase); }

void drawLine() {
  Rate rate;
  std::int64_t lastDraw = 0;
  ProgressState lastState = ProgressState::copying;
  for (;;) {
    // Read before the figure and the state, so that the last pass, once
    // the copy has ended, sees the last state the copy gave: a sync that
    // ended before this thread got to run after the copy's wake is still
    // announced, however busy the machine.
    const bool ending = progress.ending.load();
    const std::int64_t time = now();
    const std::uint64_t done = progress.done.load(std::memory_order_relaxed);
    rate.sample(time, done);
    if (progress.stopAsked != nullptr && progress.stopAsked(progress.context)) {
      if (progress.stopNow != nullptr) {
        // A wait for the lock, which puts nothing back: the run ends here,
        // the line erased first.
        erase();
        progress.stopNow(progress.context);
      }
      progress.state.store(ProgressState::stopping, std::memory_order_relaxed);
    }
    const bool redraw = tookStop();
    ProgressState state = progress.state.load(std::memory_order_relaxed);
    if (state == ProgressState::copying && time - rate.lastMoved() >= kStallAfter) state = ProgressState::stalled;
    // Once the copy has ended, only a new state is drawn, on a line that
    // is up: no line is put up only to be erased.
    const bool due =
        ending ? progress.shown && state != lastState
               : redraw || !progress.shown || state != lastState || time - lastDraw >= kRedrawEvery - kTick / 8;
    if (time >= progress.start + kShowAfter && due) {
      draw({progress.name, done, progress.total, rate.perSecond(), state, rate.span() >= kSettledAfter});
      lastDraw = time;
      lastState = state;
    }
    if (ending) break;
    // Until the next tick, or a new state from the copy, drawn at once.
    sleepUnlessWoken(time + kTick - now());
  }
  erase();
}

// Wakes the line's thread to draw a new state at once.
void wakeLine() {
  if (progress.running) wakeTicker();
}

// Starts the line's thread, on a terminal only. The thread takes no
// signal: those that end the run stay with the copy, which holds them
// until it can stop cleanly, and SIGTSTP is held in the copy's thread and
// taken by the line's, which erases the line before keslo stops.
bool startLine(std::string_view name, std::uint64_t total, ProgressState state, StopAsked stopAsked, StopNow stopNow,
               const void* context) {
  endProgress();
  if (!errorIsTerminal()) return false;
  progress.name = name;
  progress.total = total;
  progress.done.store(0, std::memory_order_relaxed);
  progress.state.store(state, std::memory_order_relaxed);
  progress.stopAsked = stopAsked;
  progress.stopNow = stopNow;
  progress.context = context;
  progress.start = now();
  progress.ending.store(false);
  progress.shown = false;

  progress.running = startTicker(drawLine);
  if (!progress.running) return false;
  progress.heldStop = holdTerminalStop();
  return true;
}

}  // namespace

void startProgress(std::string_view name, std::uint64_t total, StopAsked stopAsked, const void* context) {
  (void)startLine(name, total, ProgressState::copying, stopAsked, nullptr, context);
}

bool startLockWait(StopAsked stopAsked, StopNow stopNow, const void* context) {
  return startLine({}, 0, ProgressState::waiting, stopAsked, stopNow, context);
}

void updateProgress(std::uint64_t done) {
  // All of it done is never shown here: where the figure is the copy's, the
  // sync is still to come, and progressSyncing says so.
  if (done < progress.total) progress.done.store(done, std::memory_order_relaxed);
}

void progressSyncing(std::uint64_t done) {
  if (!progress.running) return;
  progress.done.store(std::min(done, progress.total), std::memory_order_relaxed);
  if (progress.state.load(std::memory_order_relaxed) != ProgressState::stopping) {
    progress.state.store(ProgressState::syncing, std::memory_order_relaxed);
  }
  wakeLine();
}

void progressStopping() {
  if (!progress.running) return;
  progress.state.store(ProgressState::stopping, std::memory_order_relaxed);
  wakeLine();
}

void endProgress() {
  if (!progress.running) return;
  progress.ending.store(true);
  wakeLine();
  joinTicker();
  progress.running = false;
  if (progress.heldStop) releaseTerminalStop();
}

}  // namespace keslo
