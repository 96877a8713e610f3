// The progress line of a long append or extraction: drawn on standard error
// only where that is a terminal and the copy has run for a second, never
// wider than the terminal, honest about the disk, and erased before any
// message, so that the screen ends as it would without it.
//
// Copies are made slow with a preloaded shim (shims/slow_write.cc) that
// sleeps before each large write, or before each wait for the disk.
#include "message/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keslo_config.h"
#include "message/output.h"
#include "support.h"

namespace keslo::test {
namespace {

constexpr std::string_view kEraseToEnd = "\033[J";
constexpr std::string_view kEraseLine = "\r\033[J";
// "…" in EUC-KR, before the end of a name shortened to fit.
constexpr std::string_view kEllipsis = "\xa1\xa6";

// A pseudo-terminal of `columns` columns, raw (bytes pass unchanged), whose
// master side is read to its end by a thread of its own.
class PseudoTerminal {
 public:
  explicit PseudoTerminal(unsigned short columns) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave_, 0);
    struct termios raw {};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    const struct winsize size { 24, columns, 0, 0 };
    EXPECT_EQ(::ioctl(slave_, TIOCSWINSZ, &size), 0);
    reader_ = std::thread([this] {
      char bytes[4096];
      for (;;) {
        const ssize_t n = ::read(master_, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::lock_guard<std::mutex> hold(lock_);
        shown_.append(bytes, static_cast<std::size_t>(n));
      }
    });
  }
  ~PseudoTerminal() {
    if (reader_.joinable()) (void)shown();
    ::close(master_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  [[nodiscard]] int slave() const { return slave_; }
  // What the terminal has been sent so far, while a run goes on.
  std::string shownSoFar() {
    const std::lock_guard<std::mutex> hold(lock_);
    return shown_;
  }
  // Everything written to the terminal, once every run that had it is done.
  const std::string& shown() {
    ::close(slave_);
    reader_.join();
    return shown_;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::string shown_;
};

// The lines drawn in `err`, which must be nothing but lines, each "\r",
// the line, an erase to the end of the screen and "\r", which leaves the
// cursor at its start, followed by one last erase "\r\033[J". Fails the test
// where it is anything else.
std::vector<std::string> linesDrawn(const std::string& err) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < err.size()) {
    EXPECT_EQ(err[at], '\r') << "at byte " << at << " of " << err.size();
    const std::size_t end = err.find(kEraseToEnd, at);
    if (err[at] != '\r' || end == std::string::npos) break;
    lines.push_back(err.substr(at + 1, end - at - 1));
    at = end + kEraseToEnd.size();
    // The cursor back at the start of the line, where the next one begins.
    if (err.compare(at, 2, "\r\r") == 0 || (at + 1 == err.size() && err[at] == '\r')) ++at;
  }
  EXPECT_GE(lines.size(), 2U) << "no line was drawn and erased";
  if (lines.empty()) return lines;
  EXPECT_EQ(lines.back(), "") << "the last line drawn was not erased";
  EXPECT_EQ(err.substr(err.size() - std::min(err.size(), kEraseLine.size())), kEraseLine)
      << "the line was not erased last";
  lines.pop_back();
  return lines;
}

// The percentages shown by `lines`.
std::set<int> percentages(const std::vector<std::string>& lines) {
  std::set<int> shown;
  for (const std::string& line : lines) {
    const std::size_t sign = line.find('%');
    if (sign == std::string::npos) continue;
    std::size_t from = sign;
    while (from > 0 && line[from - 1] >= '0' && line[from - 1] <= '9') --from;
    if (from < sign) shown.insert(std::atoi(line.substr(from, sign - from).c_str()));
  }
  return shown;
}

// The name at the start of `line`: what comes before the spaces and digits
// of its percentage.
std::string nameIn(const std::string& line) {
  std::size_t end = line.find('%');
  if (end == std::string::npos) return line;
  while (end > 0 && line[end - 1] >= '0' && line[end - 1] <= '9') --end;
  while (end > 0 && line[end - 1] == ' ') --end;
  return line.substr(0, end);
}

// What a terminal shows after `bytes`: the lines of the screen, with only
// the carriage return, the newline and the erase to the end of the line
// obeyed (the erase to the end of the screen as one); each line ends with a newline but the last, where the cursor is.
std::string screenAfter(const std::string& bytes) {
  std::vector<std::string> rows(1);
  std::size_t column = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::string& row = rows.back();
    if (bytes[i] == '\r') {
      column = 0;
    } else if (bytes[i] == '\n') {
      rows.emplace_back();
      column = 0;
    } else if (bytes.compare(i, kEraseToEnd.size(), kEraseToEnd) == 0) {
      row.resize(std::min(row.size(), column));
      i += kEraseToEnd.size() - 1;
      rows.resize(&row - rows.data() + 1);
    } else {
      if (row.size() <= column) row.resize(column + 1, ' ');
      row[column++] = bytes[i];
    }
  }
  std::string screen;
  for (std::size_t r = 0; r < rows.size(); ++r) screen += rows[r] + (r + 1 < rows.size() ? "\n" : "");
  return screen;
}

// The line itself, for every unit, state, width and kind of name.
TEST(ProgressLine, ShowsTheFiguresThatFitTheWidth) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  std::string korean;
  for (int i = 0; i < 20; ++i) korean += "\xc7\xd1";  // EUC-KR
  std::string utf8;
  for (int i = 0; i < 10; ++i) utf8 += "\xed\x95\x9c";
  const std::string summer = "\xec\x82\xac\xec\xa7\x84/\xec\x97\xac\xeb\xa6\x84 \xed\x9c\xb4\xea\xb0\x80.mp4";
  const std::string summerEucKr = "\xbb\xe7\xc1\xf8/\xbf\xa9\xb8\xa7 \xc8\xde\xb0\xa1.mp4";
  const std::string ellipsis = "\xe2\x80\xa6";
  const std::string ellipsisEucKr = "\xa1\xa6";
  using State = ProgressState;
  struct Case {
    const char* what;
    Charset charset;
    std::string name;
    std::uint64_t done, total, rate;
    State state;
    std::size_t columns;
    std::string shown;
    bool settled = true;
  };
  const Charset euc = Charset::eucKr;
  const Case cases[] = {
      {"MiB", euc, "big", 64 * kMiB, 256 * kMiB, 32 * kMiB, State::copying, 80,
       "big  25% 64.0/256.0 MiB  32.0 MiB/s  0:06 left"},
      {"GiB", euc, "x", 1536 * kMiB, 3072 * kMiB, 192 * kMiB, State::copying, 80,
       "x  50% 1.5/3.0 GiB  192.0 MiB/s  0:08 left"},
      {"no time left before the rate has settled", euc, "big", 64 * kMiB, 256 * kMiB, 32 * kMiB, State::copying, 80,
       "big  25% 64.0/256.0 MiB  32.0 MiB/s  -:-- left", false},
      {"KiB, time left rounded up", euc, "k", 256000, 512000, 170666, State::copying, 80,
       "k  50% 250.0/500.0 KiB  166.6 KiB/s  0:02 left"},
      {"hours left", euc, "film", 40 * kMiB, 4000 * kMiB, 419328, State::copying, 80,
       "film   1% 0.0/3.9 GiB  409.5 KiB/s  2:45:03 left"},
      {"no rate known yet", euc, "big", 0, 256 * kMiB, 0, State::copying, 80,
       "big   0% 0.0/256.0 MiB  0.0 KiB/s  -:-- left"},
      {"syncing", euc, "big", 240 * kMiB, 256 * kMiB, 9, State::syncing, 80, "big  93% 240.0/256.0 MiB  syncing"},
      {"syncing, all copied", euc, "big", 256 * kMiB, 256 * kMiB, 9, State::syncing, 80,
       "big 100% 256.0/256.0 MiB  syncing"},
      {"stalled", euc, "big", 64 * kMiB, 256 * kMiB, 0, State::stalled, 80, "big  25% 64.0/256.0 MiB  stalled"},
      {"stopping", euc, "big", 64 * kMiB, 256 * kMiB, 9, State::stopping, 80, "big  25% 64.0/256.0 MiB  stopping"},
      {"no rate", euc, "big", 64 * kMiB, 256 * kMiB, 32 * kMiB, State::copying, 45,
       "big  25% 64.0/256.0 MiB  0:06 left"},
      {"no sizes", euc, "big", 64 * kMiB, 256 * kMiB, 32 * kMiB, State::copying, 30, "big  25%  0:06 left"},
      {"name shortened to its last columns", euc, "a-rather-long-file-name.tar", 64 * kMiB, 256 * kMiB, 32 * kMiB,
       State::copying, 40, ellipsisEucKr + "er-long-file-name.tar  25%  0:06 left"},
      {"the time left goes before 12 columns of the name", euc, "a-rather-long-file-name.tar", 64 * kMiB, 256 * kMiB,
       32 * kMiB, State::copying, 20, ellipsisEucKr + "ile-name.tar  25%"},
      {"no room for 12 columns of the name", euc, "a-rather-long-file-name.tar", 64 * kMiB, 256 * kMiB, 32 * kMiB,
       State::copying, 16, " 25%  0:06 left"},
      {"a short name stays whole", euc, "big", 64 * kMiB, 256 * kMiB, 32 * kMiB, State::copying, 10, "big  25%"},
      {"syncing stays", euc, "a-rather-long-file-name.tar", 64 * kMiB, 256 * kMiB, 0, State::syncing, 16,
       " 25%  syncing"},
      {"syncing at 12 columns", euc, "a-rather-long-file-name.tar", 64 * kMiB, 256 * kMiB, 0, State::syncing, 12,
       "25% syncing"},
      {"stalled at 12 columns", euc, "big.iso", 64 * kMiB, 256 * kMiB, 0, State::stalled, 12, "25% stalled"},
      {"stopping at 12 columns", euc, "big.iso", 64 * kMiB, 256 * kMiB, 0, State::stopping, 12, "stopping"},
      {"too narrow for anything", euc, "big", 64 * kMiB, 256 * kMiB, 0, State::copying, 3, ""},
      {"control bytes quoted", euc, "a\nb", 64 * kMiB, 256 * kMiB, 0, State::syncing, 80,
       "'a'$'\\n''b'  25% 64.0/256.0 MiB  syncing"},
      {"a space quoted, in UTF-8", Charset::utf8, summer, 64 * kMiB, 256 * kMiB, 0, State::syncing, 80,
       "'" + summer + "'  25% 64.0/256.0 MiB  syncing"},
      {"shortened by its last characters, in UTF-8", Charset::utf8, summer, 64 * kMiB, 256 * kMiB, 0, State::syncing,
       34, ellipsis + summer.substr(3) + "'  25%  syncing"},
      {"shortened by its last characters, in EUC-KR", euc, summerEucKr, 64 * kMiB, 256 * kMiB, 0, State::syncing, 33,
       ellipsisEucKr + summerEucKr.substr(4) + "'  25%  syncing"},
      {"EUC-KR cut between characters", euc, korean + ".txt", 240 * kMiB, 256 * kMiB, 0, State::syncing, 31,
       ellipsisEucKr + korean.substr(0, 10) + ".txt  93%  syncing"},
      {"UTF-8 cut between characters", Charset::utf8, utf8 + ".txt", 240 * kMiB, 256 * kMiB, 0, State::syncing, 31,
       ellipsis + utf8.substr(0, 15) + ".txt  93%  syncing"},
      {"UTF-8 in EUC-KR, escaped", euc, "\xed\x95\x9c", 240 * kMiB, 256 * kMiB, 0, State::syncing, 80,
       "$'\\355\\225\\234'  93% 240.0/256.0 MiB  syncing"},
      {"waiting for the lock", euc, "", 0, 0, 0, State::waiting, 80,
       "waiting for archive.bin (in use by another keslo)"},
      {"waiting, shorter", euc, "", 0, 0, 0, State::waiting, 40, "waiting for archive.bin"},
      {"waiting, shortest", euc, "", 0, 0, 0, State::waiting, 12, "waiting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    useCharset(c.charset);
    char line[kProgressLineSize];
    const std::size_t size =
        composeProgressLine(line, {c.name, c.done, c.total, c.rate, c.state, c.settled}, c.columns);
    useCharset(Charset::eucKr);
    EXPECT_EQ(std::string(line, size), c.shown);
    EXPECT_LT(size, c.columns + 6);
  }
}

class Progress : public BinaryTest {
 protected:
  void SetUp() override {
#ifndef KESLO_SLOW_WRITE
    GTEST_SKIP() << "no LD_PRELOAD here: a copy cannot be made slow";
#endif
  }

  // Options for a run whose copy takes about `micros` microseconds a MiB.
  static RunOptions slow(int micros, int waitMicros = 0) {
    RunOptions options;
#ifdef KESLO_SLOW_WRITE
    options.preload = KESLO_SLOW_WRITE;
#endif
    options.environment = {{"KESLO_WRITE_DELAY_US", std::to_string(micros)},
                           {"KESLO_WAIT_DELAY_US", std::to_string(waitMicros)}};
    return options;
  }

  // Runs keslo with its standard error on a pseudo-terminal of `columns`;
  // err is what the terminal got.
  RunResult onTerminal(const std::vector<std::string>& args, unsigned short columns, RunOptions options) {
    PseudoTerminal terminal(columns);
    options.stderrFd = terminal.slave();
    RunResult run = runKeslo(dir.path(), args, options);
    EXPECT_EQ(run.err, "") << "standard error went around the terminal";
    run.err = terminal.shown();
    return run;
  }

  // Options for a run on a disk of `rate` bytes a second under a page cache
  // that takes any write at once.
  static RunOptions onDisk(int rate) {
    RunOptions options = slow(0);
    options.environment.emplace_back("KESLO_DISK_RATE", std::to_string(rate));
    return options;
  }

  // An archive holding `name` with `size` bytes, and the file itself gone.
  void storeBig(const std::string& name, std::size_t size) {
    put(name, patternBytes(size));
    ASSERT_EQ(keslo({"append", name}).out, appended(name, size));
    ASSERT_EQ(::unlink(path(name).c_str()), 0);
  }
};

constexpr std::size_t kBig = std::size_t{40} << 20;

// A copy of two seconds, on a terminal of 80 columns, as append and as
// extract: the line appears, moves, shows the name, the percentage and the
// sizes, says "syncing" before the last sync and is gone before the
// message, which is today's.
TEST_F(Progress, ALongCopyShowsItsProgressAndErasesIt) {
  struct Case {
    const char* command;
    std::string out;
  };
  const Case cases[] = {{"append", appended("big", kBig)}, {"extract", extracted("big", kBig)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ::unlink(path("archive.bin").c_str());
    if (std::string_view(c.command) == "append") {
      put("big", patternBytes(kBig));
    } else {
      storeBig("big", kBig);
    }
    const RunResult run = onTerminal({c.command, "big"}, 80, slow(50000));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(readFile(path("big")), patternBytes(kBig));
    const std::vector<std::string> lines = linesDrawn(run.err);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
      EXPECT_LT(line.size(), 80U) << line;
      EXPECT_EQ(line.rfind("big ", 0), 0U) << line;
      EXPECT_NE(line.find("/40.0 MiB"), std::string::npos) << line;
      // A copy done but not yet on the disk says so.
      if (line.find("100%") != std::string::npos) {
        EXPECT_NE(line.find("syncing"), std::string::npos) << line;
      }
    }
    EXPECT_GE(percentages(lines).size(), 3U) << run.err;
    EXPECT_NE(lines.front().find(" left"), std::string::npos) << lines.front();
    EXPECT_NE(lines.front().find(" MiB/s"), std::string::npos) << lines.front();
    EXPECT_NE(lines.back().find("syncing"), std::string::npos) << "the last sync began unannounced: " << lines.back();
  }
}

// A sync that takes long, with no copy left to show it move: the line says
// "syncing" before the sync begins, and stays so while it lasts.
TEST_F(Progress, TheLineSaysSyncingBeforeTheSyncBegins) {
#ifndef KESLO_SLOW_SYNC
  GTEST_SKIP() << "no LD_PRELOAD here: a sync cannot be held";
#else
  put("big", patternBytes(kBig));
  put("archive.bin", headerBytes());  // so that the first sync is the data's
  PseudoTerminal terminal(80);
  RunOptions options = slow(50000);
  options.preload += std::string(" ") + KESLO_SLOW_SYNC;
  options.environment.emplace_back("KESLO_HOLD_SYNC", "1");
  options.stderrFd = terminal.slave();
  StartedRun run(dir.path(), {"append", "big"}, options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!exists(path("syncing")) && std::chrono::steady_clock::now() < deadline) ::usleep(10000);
  ASSERT_TRUE(exists(path("syncing"))) << "keslo never came to its first sync";
  // The sync is held until the test goes on: the line's thread and the
  // terminal's reader have until the deadline, however busy the machine.
  std::string shown;
  for (; std::chrono::steady_clock::now() < deadline; ::usleep(10000)) {
    shown = terminal.shownSoFar();
    if (shown.find("syncing") != std::string::npos) break;
  }
  put("go on", "");
  const RunResult result = run.finish(20000);
  EXPECT_EQ(result.out, appended("big", kBig));
  // The last line drawn, with the cursor left at its start.
  ASSERT_GE(shown.size(), 2U) << "nothing was drawn before the sync";
  EXPECT_EQ(shown.substr(shown.size() - kEraseToEnd.size() - 1), std::string(kEraseToEnd) + "\r");
  const std::size_t last = shown.rfind('\r', shown.size() - 2);
  ASSERT_NE(last, std::string::npos) << "nothing was drawn before the sync";
  EXPECT_NE(shown.find("syncing", last), std::string::npos) << "the line before the sync: " << shown.substr(last + 1);
  EXPECT_FALSE(linesDrawn(terminal.shown()).empty());
#endif
}

// With standard output on the same terminal, the line is erased right
// before the message, and the screen ends holding the message alone.
TEST_F(Progress, TheScreenEndsAsItWouldWithoutTheLine) {
  put("big", patternBytes(kBig));
  PseudoTerminal terminal(80);
  RunOptions options = slow(50000);
  options.stderrFd = terminal.slave();
  options.stdoutFd = terminal.slave();
  const RunResult run = runKeslo(dir.path(), {"append", "big"}, options);
  EXPECT_EQ(run.status, 0);
  const std::string& shown = terminal.shown();
  const std::string message = appended("big", kBig);
  ASSERT_GT(shown.size(), message.size());
  EXPECT_EQ(shown.substr(shown.size() - message.size() - kEraseLine.size()), std::string(kEraseLine) + message);
  EXPECT_GE(linesDrawn(shown.substr(0, shown.size() - message.size())).size(), 2U);
  EXPECT_EQ(screenAfter(shown), message);
}

// However narrow the terminal, no line reaches its last column, so none
// wraps: the name is shortened from its start, on a character boundary,
// and shown quoted when it holds control bytes; the figures that do not fit
// go, "syncing" last of all. (EUC-KR Korean takes two columns a pair.)
TEST_F(Progress, TheLineFitsTheTerminal) {
  std::string name;
  for (int i = 0; i < 30; ++i) name += "\xc7\xd1";  // EUC-KR
  name += "\x1b[2J-" + std::string(40, 'x') + ".bin";
  const std::string quoted = "'" + name.substr(0, 60) + "'$'\\033''[2J-" + std::string(40, 'x') + ".bin'";
  storeBig(name, kBig);
  for (unsigned short columns : {16, 30, 50, 80, 200}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    const RunResult run = onTerminal({"extract", name}, columns, slow(50000));
    EXPECT_EQ(run.out, extracted(name, kBig));
    const std::vector<std::string> lines = linesDrawn(run.err);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
      EXPECT_LT(line.size(), columns) << line;
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << "a raw control reached the terminal: " << line;
      const std::string shownName = nameIn(line);
      if (columns == 200) {
        EXPECT_EQ(shownName, quoted) << line;
      } else if (!shownName.empty()) {
        ASSERT_EQ(shownName.rfind(kEllipsis, 0), 0U) << line;
        const std::string tail = shownName.substr(kEllipsis.size());
        ASSERT_EQ(quoted.compare(quoted.size() - tail.size(), tail.size(), tail), 0) << line;
        // Every EUC-KR pair before the cut is whole.
        std::size_t high = 0;
        for (std::size_t i = 0; i < quoted.size() - tail.size(); ++i) high += (quoted[i] & 0x80) != 0 ? 1 : 0;
        EXPECT_EQ(high % 2, 0U) << "the cut split a character: " << line;
      }
    }
    EXPECT_NE(lines.back().find("syncing"), std::string::npos) << lines.back();
    if (columns >= 50) {
      EXPECT_NE(lines.front().find("/40.0 MiB"), std::string::npos) << lines.front();
    }
  }
}

// What is shown is what has reached the disk: where the disk is slow under
// a fast page cache, the copy keeps pace with the disk, and its line shows
// it at less than the whole until the disk has it all.
TEST_F(Progress, TheFigureIsWhatReachedTheDisk) {
  if (KESLO_HAVE_SYNC_FILE_RANGE == 0) GTEST_SKIP() << "this build cannot wait for the disk as it copies";
  constexpr std::size_t kSize = std::size_t{24} << 20;
  put("big", patternBytes(kSize));
  const RunResult run = onTerminal({"append", "big"}, 80, onDisk(8 << 20));
  EXPECT_EQ(run.out, appended("big", kSize));
  const std::vector<std::string> lines = linesDrawn(run.err);
  ASSERT_FALSE(lines.empty()) << "the copy did not wait for the disk";
  for (const std::string& line : lines) {
    if (line.find("syncing") == std::string::npos) {
      EXPECT_EQ(line.find("100%"), std::string::npos) << line;
    }
  }
  EXPECT_GE(percentages(lines).size(), 4U) << run.err;
  EXPECT_NE(lines.back().find("syncing"), std::string::npos) << lines.back();
}

// A run started on a terminal, with the times at which the terminal got
// each line: the watcher looks at what it was sent every few milliseconds.
class WatchedRun {
 public:
  WatchedRun(const std::string& directory, const std::vector<std::string>& args, RunOptions options,
             unsigned short columns = 80)
      : terminal_(columns), started_(std::chrono::steady_clock::now()) {
    options.stderrFd = terminal_.slave();
    run_.emplace(directory, args, options);
  }
  [[nodiscard]] pid_t pid() const { return run_->pid(); }
  // Seconds since the start.
  [[nodiscard]] double now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }
  // Watches for `seconds`, or until the run ends.
  void watch(double seconds) {
    const double until = now() + seconds;
    while (now() < until && !ended()) {
      look();
      ::usleep(5000);
    }
    look();
  }
  // Watches until a line has been drawn, for at most `seconds`, and a
  // little after; false if none came.
  bool watchForALine(double seconds) {
    const double until = now() + seconds;
    while (lines_.empty() && now() < until && !ended()) watch(0.05);
    watch(0.3);
    return !lines_.empty();
  }
  RunResult finish() {
    watch(60);
    RunResult result = run_->finish(20000);
    EXPECT_EQ(result.err, "") << "standard error went around the terminal";
    result.err = terminal_.shown();
    // The last lines, which the terminal's reader may have read only now,
    // however long after keslo drew them.
    look();
    return result;
  }
  [[nodiscard]] std::string shownSoFar() { return terminal_.shownSoFar(); }
  // Each line drawn, with the second it reached the terminal.
  [[nodiscard]] const std::vector<std::pair<double, std::string>>& lines() const { return lines_; }

 private:
  [[nodiscard]] bool ended() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(run_->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
  }
  void look() {
    const std::string shown = terminal_.shownSoFar();
    const double time = now();
    for (std::size_t end; (end = shown.find(kEraseToEnd, seen_)) != std::string::npos;) {
      const std::size_t start = shown.rfind('\r', end) + 1;
      std::string line = shown.substr(start, end - start);
      if (!line.empty()) lines_.emplace_back(time, line);
      seen_ = end + kEraseToEnd.size();
    }
  }

  PseudoTerminal terminal_;
  std::chrono::steady_clock::time_point started_;
  std::optional<StartedRun> run_;
  std::size_t seen_ = 0;
  std::vector<std::pair<double, std::string>> lines_;
};

// The longest time between two lines from the first to the last.
double longestGap(const std::vector<std::pair<double, std::string>>& lines) {
  double gap = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) gap = std::max(gap, lines[i].first - lines[i - 1].first);
  return gap;
}

// On a disk that takes 1 MiB a second, 4 MiB: a line within about a second
// and a half, redrawn while the run lasts, saying syncing only once 90% or
// more is on the disk (the line that says so shows what keslo knew to be
// there when its last sync began, however late the lines before it were
// drawn), and gone before the message.
TEST_F(Progress, OnASlowDiskTheLineComesSoonAndKeepsMoving) {
  constexpr std::size_t kSize = std::size_t{4} << 20;
  put("small", patternBytes(kSize));
  WatchedRun run(dir.path(), {"append", "small"}, onDisk(1 << 20));
  const RunResult result = run.finish();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, appended("small", kSize));
  EXPECT_FALSE(linesDrawn(result.err).empty());
  const auto& lines = run.lines();
  ASSERT_FALSE(lines.empty()) << "no line on a slow disk";
  EXPECT_LT(lines.front().first, 2.0) << "the first line came late";
  EXPECT_LT(longestGap(lines), 1.5) << "the line stood still";
  if (KESLO_HAVE_SYNC_FILE_RANGE == 0) return;
  std::size_t syncing = 0;
  while (syncing < lines.size() && lines[syncing].second.find("syncing") == std::string::npos) ++syncing;
  ASSERT_LT(syncing, lines.size()) << "no line said syncing";
  ASSERT_GT(syncing, 0U) << "the line said syncing from the start";
  const std::set<int> atSync = percentages({lines[syncing].second});
  ASSERT_EQ(atSync.size(), 1U) << lines[syncing].second;
  std::string drawn;
  for (const auto& [time, line] : lines) drawn += std::to_string(time) + " " + line + "\n";
  EXPECT_GE(*atSync.begin(), 90) << "the first line saying syncing: " << lines[syncing].second << "\n" << drawn;
  EXPECT_GE(percentages(linesDrawn(result.err)).size(), 4U) << result.err;
}

// A disk that takes nothing for four seconds: the line goes on being drawn,
// and says "stalled" in place of the rate and the time left.
TEST_F(Progress, AStallSaysStalled) {
  if (KESLO_HAVE_SYNC_FILE_RANGE == 0) GTEST_SKIP() << "this build cannot tell what reached the disk";
  constexpr std::size_t kSize = std::size_t{8} << 20;
  put("big", patternBytes(kSize));
  RunOptions options = onDisk(4 << 20);
  options.environment.emplace_back("KESLO_DISK_STALL_AT", std::to_string(2 << 20));
  options.environment.emplace_back("KESLO_DISK_STALL_US", "4500000");
  WatchedRun run(dir.path(), {"append", "big"}, options);
  const RunResult result = run.finish();
  EXPECT_EQ(result.out, appended("big", kSize));
  bool stalled = false;
  for (const auto& [time, line] : run.lines()) {
    if (line.find("stalled") == std::string::npos) continue;
    stalled = true;
    EXPECT_EQ(line.find("left"), std::string::npos) << line;
  }
  EXPECT_TRUE(stalled) << result.err;
  EXPECT_LT(longestGap(run.lines()), 1.5) << "the line stood still while the disk did";
  EXPECT_FALSE(linesDrawn(result.err).empty());
}

// Ctrl-C on a slow disk: the line says "stopping" at once, and until the
// append is undone or the extraction ends; then it is gone, and the run
// ends by the signal, the archive as it was.
TEST_F(Progress, CtrlCSaysStopping) {
  constexpr std::size_t kSize = std::size_t{8} << 20;
  for (const char* command : {"append", "extract"}) {
    SCOPED_TRACE(command);
    ::unlink(path("archive.bin").c_str());
    std::string before;
    if (std::string_view(command) == "append") {
      put("big", patternBytes(kSize));
      before = archiveBytes({{"old", "old data"}});
      put("archive.bin", before);
    } else {
      storeBig("big", kSize);
      before = archive();
    }
    WatchedRun run(dir.path(), {command, "big"}, onDisk(1 << 20));
    ASSERT_TRUE(run.watchForALine(60)) << "no line";
    const double interrupted = run.now();
    ::kill(run.pid(), SIGINT);
    const RunResult result = run.finish();
    EXPECT_EQ(result.status, 128 + SIGINT);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(archive(), before);
    EXPECT_FALSE(linesDrawn(result.err).empty());
    double stopping = -1;
    for (const auto& [time, line] : run.lines()) {
      if (stopping < 0 && line.find("stopping") != std::string::npos) stopping = time;
    }
    ASSERT_GE(stopping, 0) << "no line said stopping: " << result.err;
    EXPECT_LT(stopping - interrupted, 1.0) << "stopping came late";
  }
}

// Ctrl-Z: the line is erased before keslo stops, and drawn again once it
// goes on; the append ends as it would have.
TEST_F(Progress, CtrlZErasesTheLineAndTheLineComesBack) {
  constexpr std::size_t kSize = std::size_t{4} << 20;
  put("small", patternBytes(kSize));
  RunOptions options = onDisk(1 << 20);
  options.ownProcessGroup = true;
  WatchedRun run(dir.path(), {"append", "small"}, options);
  ASSERT_TRUE(run.watchForALine(60)) << "no line";
  ::kill(run.pid(), SIGTSTP);
  bool stopped = false;
  for (int tries = 0; tries < 2000 && !stopped; ++tries, ::usleep(10000)) {
    siginfo_t info{};
    stopped =
        ::waitid(P_PID, static_cast<id_t>(run.pid()), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
  }
  if (!stopped) {
    ::kill(run.pid(), SIGCONT);
    (void)run.finish();
    GTEST_SKIP() << "SIGTSTP stops nothing here (an orphaned process group)";
  }
  // keslo erased the line before it stopped; the terminal's reader may
  // not have read it yet. Nothing is drawn on the terminal of a stopped
  // keslo, so what it shows last stays until SIGCONT.
  const auto endsErased = [](const std::string& shown) {
    return shown.substr(shown.size() - std::min(shown.size(), kEraseLine.size())) == kEraseLine;
  };
  std::string atStop = run.shownSoFar();
  for (int tries = 0; tries < 1000 && !endsErased(atStop); ++tries, ::usleep(10000)) atStop = run.shownSoFar();
  EXPECT_TRUE(endsErased(atStop)) << "the line stayed on the screen of a stopped keslo";
  const std::size_t linesAtStop = run.lines().size();
  ::kill(run.pid(), SIGCONT);
  const RunResult result = run.finish();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, appended("small", kSize));
  EXPECT_GT(run.lines().size(), linesAtStop) << "the line did not come back";
  EXPECT_FALSE(linesDrawn(result.err).empty());
}

// What a real terminal shows once its window is made narrower than the
// line: tmux folds the line onto the rows below, and the next redraw must
// take them away too. The screen holds one row of the line while the copy
// runs, and nothing of it after the message.
TEST_F(Progress, ANarrowerWindowLeavesNothingBehind) {
  if (std::system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tmux here (apt-get install tmux)";
  constexpr std::size_t kSize = std::size_t{6} << 20;
  put("big", patternBytes(kSize));
  const std::string server = "tmux -L keslo-progress-" + std::to_string(::getpid()) + " -f /dev/null ";
  // A row above the line, as a prompt would be. (A window made narrower
  // may push it into tmux's history, which is not read.)
  std::string command = "cd '" + dir.path() + "' && echo START && env LD_PRELOAD=" +
#ifdef KESLO_SLOW_WRITE
                        std::string(KESLO_SLOW_WRITE) +
#endif
                        " KESLO_WRITE_DELAY_US=0 KESLO_DISK_RATE=1048576 KESLO_CHARSET=UTF-8 " KESLO_BINARY
                        " append big; echo END; sleep 60";
  const auto capture = [&] {
    const std::string screen = path("screen");
    EXPECT_EQ(std::system((server + "capture-pane -p >'" + screen + "'").c_str()), 0);
    std::vector<std::string> rows;
    std::string rest = readFile(screen);
    for (std::size_t end; (end = rest.find('\n')) != std::string::npos; rest.erase(0, end + 1)) {
      std::string row = rest.substr(0, end);
      while (!row.empty() && row.back() == ' ') row.pop_back();
      if (!row.empty() && row != "START") rows.push_back(row);
    }
    return rows;
  };
  ASSERT_EQ(std::system((server + "new-session -d -x 100 -y 12 \"" + command + "\"").c_str()), 0);
  struct Server {
    std::string kill;
    ~Server() { (void)std::system(kill.c_str()); }
  } cleanup{server + "kill-server 2>/dev/null"};
  // The copy lasts some six seconds; its line comes after one, however long
  // keslo took to start.
  const auto lineShown = [](const std::vector<std::string>& rows) {
    return !rows.empty() && rows.back().find("% ") != std::string::npos;
  };
  std::vector<std::string> wide = capture();
  for (int tries = 0; tries < 600 && !lineShown(wide); ++tries, ::usleep(50000)) wide = capture();
  ASSERT_EQ(wide.size(), 1U) << "the line is not on the screen alone: " << ::testing::PrintToString(wide);
  EXPECT_NE(wide[0].find("% "), std::string::npos) << wide[0];
  ASSERT_EQ(std::system((server + "resize-window -x 30 -y 12").c_str()), 0);
  // The folded rows stay until keslo redraws the line in the new width,
  // four times a second: the screen holds the line alone once a narrower
  // line has been drawn. A redraw that left a piece never gets there.
  const auto redrawnNarrow = [](const std::vector<std::string>& rows) {
    return !rows.empty() && rows.back().find("% ") != std::string::npos && rows.back().size() < 30U * 3 &&
           rows.back().find(" MiB/s") == std::string::npos;
  };
  std::vector<std::string> narrow = capture();
  for (int tries = 0; tries < 600 && !redrawnNarrow(narrow); ++tries, ::usleep(50000)) narrow = capture();
  EXPECT_TRUE(redrawnNarrow(narrow)) << "no line drawn in the narrower window: " << ::testing::PrintToString(narrow);
  EXPECT_EQ(narrow.size(), 1U) << "a piece of the wider line stayed: " << ::testing::PrintToString(narrow);
  for (const std::string& row : narrow) EXPECT_LT(row.size(), 30U * 3) << row;
  std::vector<std::string> end;
  for (int tries = 0; tries < 200; ++tries, ::usleep(100000)) {
    end = capture();
    if (!end.empty() && end.back() == "END") break;
  }
  std::vector<std::string> message;
  const std::string appendedText = appended("big", kSize, Encoding::utf8);
  for (std::size_t at = 0, next; (next = appendedText.find('\n', at)) != std::string::npos; at = next + 1) {
    message.push_back(appendedText.substr(at, next - at));
  }
  message.emplace_back("END");
  EXPECT_EQ(end, message) << "the screen after the run";
}

// Takes the lock keslo takes on the archive, as another keslo holds it.
bool holdArchiveLock(int fd) {
#if KESLO_HAVE_FLOCK
  return ::flock(fd, LOCK_EX) == 0;
#else
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  return ::fcntl(fd, F_SETLK, &whole) == 0;
#endif
}

// A run that waits for another's lock says so on the terminal after about
// a second, and erases it when the lock is granted; into a pipe, nothing.
TEST_F(Progress, AWaitForTheLockSaysSo) {
  put("a", "data");
  ASSERT_EQ(keslo({"append", "a"}).status, 0);
  const int held = ::open(path("archive.bin").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(holdArchiveLock(held));
  RunOptions quiet;
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  quiet.stderrFd = pipe[1];
  StartedRun intoPipe(dir.path(), {"list"}, quiet);
  ::close(pipe[1]);
  WatchedRun run(dir.path(), {"list"}, {});
  const std::string waiting = "waiting for archive.bin (in use by another keslo)";
  for (int tries = 0; tries < 300 && run.shownSoFar().find(waiting) == std::string::npos; ++tries) run.watch(0.1);
  EXPECT_NE(run.shownSoFar().find(waiting), std::string::npos) << run.shownSoFar();
  ::close(held);
  const RunResult result = run.finish();
  EXPECT_EQ(result.out, listing({"a"}));
  EXPECT_EQ(result.err.substr(result.err.size() - std::min(result.err.size(), kEraseLine.size())), kEraseLine);
  const RunResult piped = intoPipe.finish();
  EXPECT_EQ(piped.out, listing({"a"}));
  EXPECT_EQ(readAll(pipe[0]), "");
  ::close(pipe[0]);
}

// Ctrl-C, or kill, while the wait line is up, for list and for append: the
// line is erased before the run ends by the signal, so that the screen
// holds nothing but the ^C that the terminal echoes; the archive is as it
// was.
TEST_F(Progress, CtrlCDuringALockWaitErasesTheLine) {
  put("a", "data");
  ASSERT_EQ(keslo({"append", "a"}).status, 0);
  put("b", "more");
  const std::string before = archive();
  struct Case {
    std::vector<std::string> args;
    int signal;
  };
  for (const Case& c : {Case{{"list"}, SIGINT}, Case{{"append", "b"}, SIGINT}, Case{{"list"}, SIGTERM}}) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.signal));
    const int held = ::open(path("archive.bin").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(holdArchiveLock(held));
    WatchedRun run(dir.path(), c.args, {});
    const std::string waiting = "waiting for archive.bin (in use by another keslo)";
    for (int tries = 0; tries < 100 && run.shownSoFar().find(waiting) == std::string::npos; ++tries) run.watch(0.1);
    ASSERT_NE(run.shownSoFar().find(waiting), std::string::npos) << run.shownSoFar();
    ::kill(run.pid(), c.signal);
    const RunResult result = run.finish();
    ::close(held);
    EXPECT_EQ(result.status, 128 + c.signal);
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(linesDrawn(result.err).empty()) << "the line was left on the screen";
    EXPECT_EQ(archive(), before);
  }
}

// Ctrl-C in the middle of a shown append or extraction: the line is erased
// (linesDrawn checks that it ends erased) before the run ends by the
// signal; the archive is as it was.
TEST_F(Progress, AnInterruptedCopyErasesItsLine) {
  for (const char* command : {"append", "extract"}) {
    SCOPED_TRACE(command);
    ::unlink(path("archive.bin").c_str());
    std::string before;
    if (std::string_view(command) == "append") {
      put("big", patternBytes(kBig));
      before = archiveBytes({{"old", "old data"}});
      put("archive.bin", before);
    } else {
      storeBig("big", kBig);
      before = archive();
    }
    // A copy of some eight seconds, interrupted once its line is up.
    WatchedRun watched(dir.path(), {command, "big"}, slow(200000));
    ASSERT_TRUE(watched.watchForALine(60)) << "no line";
    ::kill(watched.pid(), SIGINT);
    const RunResult run = watched.finish();
    EXPECT_EQ(run.status, 128 + SIGINT);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(archive(), before);
    EXPECT_FALSE(linesDrawn(run.err).empty());
  }
}

// An extraction into a pipe whose reader has stopped reading waits in its
// write: Ctrl-C ends it there at once, as it always has, since nothing is
// held for a progress line, which only a regular file gets.
TEST_F(BinaryTest, CtrlCEndsAnExtractionThatWaitsOnAPipe) {
  put("out", patternBytes(std::size_t{3} << 20));
  ASSERT_EQ(keslo({"append", "out"}).status, 0);
  ASSERT_EQ(::unlink(path("out").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("out").c_str(), 0600), 0);
  // A reader that is there, so that the open does not fail, and never reads.
  const int reader = ::open(path("out").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  StartedRun started(dir.path(), {"extract", "out"});
  // Once the first bytes are in the pipe, keslo is in its writes, and soon
  // waits in one: the pipe holds far less than the file.
  pollfd written{reader, POLLIN, 0};
  while (::poll(&written, 1, 30000) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE((written.revents & POLLIN) != 0) << "keslo wrote nothing into the pipe";
  ::kill(started.pid(), SIGINT);
  const RunResult run = started.finish(5000);
  ::close(reader);
  EXPECT_FALSE(run.timedOut) << "Ctrl-C did not end the extraction";
  EXPECT_EQ(run.status, 128 + SIGINT);
  EXPECT_EQ(run.out, "");
}

// Nothing at all on standard error: where it is a pipe, however long the
// copy; where it is a terminal, for a copy shorter than a second.
TEST_F(Progress, NothingOnStandardErrorWhereNoLineIsDue) {
  put("big", patternBytes(kBig));
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  RunOptions options = slow(50000);
  options.stderrFd = pipe[1];
  RunResult run = runKeslo(dir.path(), {"append", "big"}, options);
  ::close(pipe[1]);
  EXPECT_EQ(run.out, appended("big", kBig));
  EXPECT_EQ(readAll(pipe[0]), "");
  ::close(pipe[0]);

  put("small", "a few bytes");
  put("short", patternBytes(std::size_t{10} << 20));
  put("fast", patternBytes(std::size_t{6} << 20));
  struct Case {
    std::vector<std::string> args;
    RunOptions options;
    std::string out;
  };
  const Case cases[] = {
      {{"append", "small"}, {}, appended("small", 11)},
      {{"extract", "small"}, {}, extracted("small", 11)},
      {{"append", "short"}, slow(20000), appended("short", 10 << 20)},
      {{"extract", "short"}, slow(20000), extracted("short", 10 << 20)},
      // Fast, and under one step of write-back, so that no wait for the
      // disk can make it last a second however busy the disk is.
      {{"append", "fast"}, {}, appended("fast", 6 << 20)},
      {{"extract", "fast"}, {}, extracted("fast", 6 << 20)},
      {{"list"}, {}, listing({"fast", "short", "small", "big"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    run = onTerminal(c.args, 80, c.options);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
}  // namespace keslo::test
