// What the archive goes through around a run rather than inside it: a run
// killed at any moment, signals the caller chose to ignore, FIFOs with
// nobody at the other end, standard output sent into the archive, and a
// reader of the listing that never reads. Each test runs the real keslo
// binary and checks the bytes of archive.bin afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file/file.h"
#include "keslo_config.h"
#include "support.h"

namespace keslo::test {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

// Guards against a hang, generous enough for a sanitizer build on a busy
// machine; nothing here is expected to come close.
constexpr int kGuardMilliseconds = 10000;

std::string listingOf(const Entries& oldestFirst) {
  std::vector<std::string> newestFirst;
  for (auto it = oldestFirst.rbegin(); it != oldestFirst.rend(); ++it) newestFirst.push_back(it->first);
  return listing(newestFirst);
}

// Polls `condition` until it holds or the guard runs out.
template <typename Condition>
bool waitFor(Condition condition) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kGuardMilliseconds);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    ::usleep(100);
  }
  return true;
}

// A field of /proc/<pid>/status ("State", "SigBlk", "ShdPnd"), or nothing
// once the process is gone.
std::string statusField(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, key.size() + 1, key + ":") == 0) {
      std::size_t value = line.find_first_not_of(" \t", key.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

bool inSignalSet(pid_t pid, const std::string& key, int signal) {
  const std::string mask = statusField(pid, key);
  return !mask.empty() && ((std::stoull(mask, nullptr, 16) >> (signal - 1)) & 1) == 1;
}

// Running or waiting, not yet a zombie.
bool alive(pid_t pid) {
  const std::string state = statusField(pid, "State");
  return !state.empty() && state[0] != 'Z' && state[0] != 'X';
}

// Everything written to `fd` until its last writer closes it; what came
// before the guard ran out if that never happens.
std::string readToEnd(int fd) {
  std::string data;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kGuardMilliseconds);
  while (Clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10) <= 0) continue;
    char buffer[65536];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n > 0) data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

class Durability : public BinaryTest {
 protected:
  // Waits for a run started in the background, failing the test on a hang.
  static RunResult finish(StartedRun& run) {
    RunResult result = run.finish(kGuardMilliseconds);
    EXPECT_FALSE(result.timedOut) << "keslo hung and was killed";
    EXPECT_EQ(result.err, "") << "keslo wrote to standard error";
    return result;
  }
};

// Large enough that appending it takes a good many writes and a sync that
// can be caught in the middle.
constexpr std::size_t kBigSize = std::size_t{32} << 20;

// kBigSize bytes: a pattern whose period is no multiple of any size keslo
// reads or writes in, so a piece out of place shows. Repeated rather than
// made whole, which takes a second in a sanitizer build.
std::string bigBytes(unsigned seed) {
  const std::string period = patternBytes(1000003, seed);
  std::string out;
  out.reserve(kBigSize);
  while (out.size() < kBigSize) out.append(period, 0, std::min(period.size(), kBigSize - out.size()));
  return out;
}

// kill -9 leaves whatever an append had written so far. Whenever it lands,
// before the first write, among the writes of the data, in a sync, at the
// descriptor or after it, every entry stored before stays whole, the
// archive still lists, and the next append cuts off what is incomplete and
// stores its own file.
TEST_F(Durability, AKillAtAnyMomentOfAnAppendLosesNoStoredEntry) {
  const Entries earlier = {{"first", patternBytes(1000, 3)}, {"second", patternBytes(70000, 4)}};
  const std::string before = archiveBytes(earlier);
  const std::string data = bigBytes(5);
  put("big", data);
  const std::string after =
      before + descriptorBytes("big", kBigSize, static_cast<std::uint32_t>(before.size() + 264)) + data;
  // Until the data is synced and the descriptor written, the descriptor's
  // place reads as NULs.
  const std::string pending = before + std::string(264, '\0') + data;
  put("next", "the next file");

  // When, on this machine and in this build, the archive starts to grow,
  // when the entry is all written, and when the run has ended, counted in
  // microseconds from the start of the run.
  put("archive.bin", before);
  const auto start = Clock::now();
  auto since = [&start] { return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count(); };
  StartedRun timed(dir.path(), {"append", "big"});
  auto archiveSize = [this] {
    struct stat status {};
    return ::stat(path("archive.bin").c_str(), &status) == 0 ? static_cast<std::size_t>(status.st_size) : 0;
  };
  ASSERT_TRUE(waitFor([&] { return archiveSize() > before.size(); }));
  const long grown = since();
  ASSERT_TRUE(waitFor([&] { return archiveSize() == after.size(); }));
  const long written = since();
  ASSERT_EQ(finish(timed).out, appended("big", kBigSize));
  const long ended = since();
  ASSERT_EQ(archive(), after);

  // One kill before the first write, four among the writes, two in the
  // sync and the exit, each at a random point of its share. The seed is
  // fixed, so a failure is tried again at about the same moments.
  std::mt19937 random(20260607);
  std::uniform_real_distribution<double> within(0.0, 1.0);
  std::vector<long> delays;
  auto spread = [&](long from, long to, int count) {
    for (int i = 0; i < count; ++i) {
      delays.push_back(from + static_cast<long>(static_cast<double>(to - from) * (i + within(random)) / count));
    }
  };
  spread(0, grown, 1);
  spread(grown, written, 4);
  spread(written, ended, 2);
  // Should none of them catch the entry half written (runs vary, above all
  // in a sanitizer build), more follow, each between the latest kill that
  // left nothing and the earliest that left the whole entry.
  long latestBeforeAnyWrite = 0;
  long earliestAfterEveryWrite = ended;
  constexpr std::size_t kMostTrials = 20;

  // A kill that lands in the sanitizer's search for leaks at the exit cuts
  // its report short on standard error; these runs are about the archive.
  RunOptions killed;
  killed.environment = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  int torn = 0;
  for (std::size_t trial = 0; trial < delays.size(); ++trial) {
    const long delay = delays[trial];
    SCOPED_TRACE("killed " + std::to_string(delay) + " us after the start; the archive grew after " +
                 std::to_string(grown) + " us, the entry was written after " + std::to_string(written) +
                 " us and the run ended after " + std::to_string(ended) + " us");
    put("archive.bin", before);
    {
      StartedRun run(dir.path(), {"append", "big"}, killed);
      ::usleep(static_cast<useconds_t>(delay));
      ::kill(run.pid(), SIGKILL);
      finish(run);
    }
    const std::string left = archive();
    ASSERT_GE(left.size(), before.size());
    ASSERT_LE(left.size(), after.size());
    const std::size_t added = left.size() - before.size();
    const bool whole = left == after;
    ASSERT_TRUE(whole || pending.compare(0, left.size(), left) == 0)
        << "the archive is neither the finished append nor a prefix of its data behind NULs";
    torn += added > 0 && !whole;
    if (added == 0) latestBeforeAnyWrite = std::max(latestBeforeAnyWrite, delay);
    if (whole) earliestAfterEveryWrite = std::min(earliestAfterEveryWrite, delay);

    // Listing shows the new entry once its descriptor is written, which is
    // only after all of its data.
    Entries described = earlier;
    if (whole) described.emplace_back("big", "");
    RunResult run = keslo({"list"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, listingOf(described));
    for (const auto& [name, bytes] : earlier) {
      ::unlink(path(name).c_str());
      EXPECT_EQ(keslo({"extract", name}).out, extracted(name, bytes.size()));
      EXPECT_TRUE(readFile(path(name)) == bytes) << name << " does not come out as it was stored";
    }

    // The next append cuts off what has no descriptor yet, and keeps it
    // beside the archive unless it is NULs alone.
    const std::string tail = left.substr(before.size());
    const bool kept = !whole && tail.find_first_not_of('\0') != std::string::npos;
    std::string repair;
    if (added > 0 && !whole) repair = euc("아카이브 끝의 불완전한 항목을 제거했습니다.\n");
    if (kept) repair += euc("잘라낸 " + std::to_string(added) + "바이트는 archive.bin.cut-1 파일에 보관했습니다.\n");
    run = keslo({"append", "next"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, repair + appended("next", 13));
    EXPECT_EQ(exists(path("archive.bin.cut-1")), kept);
    if (kept) {
      EXPECT_TRUE(readFile(path("archive.bin.cut-1")) == tail) << "the kept bytes are not the cut tail";
    }
    ::unlink(path("archive.bin.cut-1").c_str());
    Entries expected = earlier;
    if (whole) expected.emplace_back("big", data);
    expected.emplace_back("next", "the next file");
    EXPECT_TRUE(parseArchive(archive()) == expected) << "not the earlier complete entries plus the new one";
    if (trial + 1 == delays.size() && torn == 0 && delays.size() < kMostTrials) {
      spread(std::min(latestBeforeAnyWrite, earliestAfterEveryWrite),
             std::max(latestBeforeAnyWrite, earliestAfterEveryWrite), 1);
    }
  }
  EXPECT_GT(torn, 0) << "no kill landed in the middle of the entry, so the repair was never tried";
}

// A signal that comes during either sync of an append undoes it, since it
// was never reported stored: during the data's sync no descriptor is
// written after it, and the cut back is synced too, so that a descriptor
// already on the disk cannot come back over the next append's bytes.
TEST_F(Durability, ASignalDuringASyncUndoesTheAppend) {
#ifndef KESLO_SLOW_SYNC
  GTEST_SKIP() << "no LD_PRELOAD here: a signal during a sync was not tried";
#else
  const std::string before = archiveBytes({{"old", "old data"}});
  put("new", "new data");
  const std::string full = std::to_string(before.size() + 264 + 8) + "\n";
  const std::string cutBack = std::to_string(before.size()) + "\n";
  struct Case {
    const char* during;
    const char* hold;   // which sync the signal comes in
    std::string sizes;  // of the archive at each sync
  };
  const Case cases[] = {
      {"the data's sync", "1", full + cutBack},
      {"the descriptor's sync", "2", full + full + cutBack},
  };
  for (const Case& c : cases) {
    // Under wine SIGINT is Ctrl-C; SIGTERM ends it at once, as nothing on
    // Windows can hold off TerminateProcess.
    for (int signal : underWine() ? std::vector<int>{SIGINT} : std::vector<int>{SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(c.during) + ", " + ::strsignal(signal));
      put("archive.bin", before);
      for (const char* name : {"syncing", "go on", "sync sizes"}) ::unlink(path(name).c_str());
      RunOptions slowSync;
      slowSync.preload = KESLO_SLOW_SYNC;
      slowSync.environment = {{"KESLO_HOLD_SYNC", c.hold}};
      StartedRun run(dir.path(), {"append", "new"}, slowSync);
      EXPECT_TRUE(waitFor([&] { return exists(path("syncing")); })) << "keslo never came to that sync";
      ::kill(run.pid(), signal);
      // Windows hands Ctrl-C to a thread it starts for it, and wine does
      // the same with SIGINT: the sync is held until that thread has run.
      if (underWine()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      put("go on", "");
      RunResult result = finish(run);
      // A program ended by Ctrl-C exits with STATUS_CONTROL_C_EXIT, which
      // wine gives Linux as its lowest byte.
      EXPECT_EQ(result.status, underWine() ? 0x3A : 128 + signal);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(archive(), before);
      EXPECT_EQ(readFile(path("sync sizes")), c.sizes) << "the archive's length at each sync";
    }
  }
#endif
}

// On Windows each step of write-back is a FlushFileBuffers, which the
// slow_sync shim holds as wine makes it (an fsync): Ctrl-C during the first
// step, long before the end of the copy, undoes the append right after that
// step, with nothing flushed beyond it and no flush of the whole entry
// first. So Ctrl-C and the closing of the window wait for one step of the
// disk, not for the whole entry.
TEST_F(Durability, CtrlCDuringAStepOfWriteBackUndoesTheAppendAfterThatStep) {
#ifndef KESLO_SLOW_SYNC
  GTEST_SKIP() << "no LD_PRELOAD here: Ctrl-C during a step of write-back was not tried";
#else
  if (!underWine()) {
    GTEST_SKIP() << "on Linux the steps are sync_file_range's, which the shim does not hold "
                    "(ASignalDuringASyncUndoesTheAppend holds the syncs after them)";
  }
  const std::string before = archiveBytes({{"old", "old data"}});
  put("archive.bin", before);
  constexpr std::size_t kSize = std::size_t{32} << 20;
  put("big", patternBytes(kSize, 5));
  RunOptions slowSync;
  slowSync.preload = KESLO_SLOW_SYNC;
  slowSync.environment = {{"KESLO_HOLD_SYNC", "1"}};
  StartedRun run(dir.path(), {"append", "big"}, slowSync);
  ASSERT_TRUE(waitFor([&] { return exists(path("syncing")); })) << "keslo never came to a sync";
  ::kill(run.pid(), SIGINT);
  // Wine hands Ctrl-C to a thread of its own, which must run first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  put("go on", "");
  RunResult result = finish(run);
  EXPECT_EQ(result.status, 0x3A);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(archive(), before);
  std::istringstream sizes(readFile(path("sync sizes")));
  std::vector<std::uint64_t> synced;
  for (std::uint64_t size = 0; sizes >> size;) synced.push_back(size);
  ASSERT_EQ(synced.size(), 2U) << "the step held, then the rollback's cut: " << readFile(path("sync sizes"));
  EXPECT_GT(synced[0], before.size() + 264) << "the first step holds data";
  EXPECT_LE(synced[0], before.size() + 264 + (std::uint64_t{2} << 20)) << "the first step is a step, not the entry";
  EXPECT_EQ(synced[1], before.size());
#endif
}

// Two appends at once: the second waits for the first one's exclusive lock
// (here while the first one's data is being synced) and then stores its
// entry after the first one's.
TEST_F(Durability, ASecondAppendWaitsForTheFirst) {
#ifndef KESLO_SLOW_SYNC
  GTEST_SKIP() << "no LD_PRELOAD here: an append held in its sync was not tried";
#else
  put("archive.bin", archiveBytes({}));
  put("first", "1111");
  put("second", "22");
  RunOptions slowSync;
  slowSync.preload = KESLO_SLOW_SYNC;
  slowSync.environment = {{"KESLO_HOLD_SYNC", "1"}};
  StartedRun first(dir.path(), {"append", "first"}, slowSync);
  ASSERT_TRUE(waitFor([&] { return exists(path("syncing")); })) << "the first append never came to its sync";
  StartedRun second(dir.path(), {"append", "second"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int status = 0;
  EXPECT_EQ(::waitpid(second.pid(), &status, WNOHANG), 0) << "the second append did not wait for the first";
  put("go on", "");
  EXPECT_EQ(finish(first).out, appended("first", 4));
  EXPECT_EQ(finish(second).out, appended("second", 2));
  EXPECT_EQ(archive(), archiveBytes({{"first", "1111"}, {"second", "22"}}));
#endif
}

// A signal the caller set to be ignored (nohup, trap '' TERM) does not stop
// an append, even when it arrives while keslo holds such signals back to
// write the entry whole. Each signal is sent while keslo is stopped with
// the signal held, and seen pending, so it reaches keslo mid-append.
TEST_F(Durability, SignalsIgnoredAtTheStartDoNotInterruptAnAppend) {
  if (underWine())
    GTEST_SKIP() << "under wine: a signal ignored by the caller is wine's to take, and Windows has no such thing";
  if (!exists("/proc/self/status")) GTEST_SKIP() << "needs /proc to see keslo's signal mask";
  const std::string before = archiveBytes({{"old", "old data"}});
  const std::string data = bigBytes(6);
  put("big", data);
  const std::string after =
      before + descriptorBytes("big", kBigSize, static_cast<std::uint32_t>(before.size() + 264)) + data;
  // Until the data is synced and the descriptor written, the descriptor's
  // place reads as NULs.
  const std::string pending = before + std::string(264, '\0') + data;
  for (int signal : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(::strsignal(signal));
    bool landed = false;
    for (int attempt = 0; attempt < 10 && !landed; ++attempt) {
      put("archive.bin", before);
      RunOptions options;
      options.ignoredSignals = {signal};
      StartedRun run(dir.path(), {"append", "big"}, options);
      const pid_t pid = run.pid();
      if (waitFor([&] { return inSignalSet(pid, "SigBlk", signal) || !alive(pid); }) && alive(pid)) {
        ::kill(pid, SIGSTOP);
        if (waitFor([&] { return statusField(pid, "State").compare(0, 1, "T") == 0 || !alive(pid); }) &&
            inSignalSet(pid, "SigBlk", signal)) {
          ::kill(pid, signal);
          landed = inSignalSet(pid, "ShdPnd", signal);
        }
        ::kill(pid, SIGCONT);
      }
      RunResult result = finish(run);
      if (!landed) continue;  // the append was over before it was caught
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out, appended("big", kBigSize));
      EXPECT_TRUE(archive() == after) << "the entry is not stored whole";
    }
    EXPECT_TRUE(landed) << "the signal never reached keslo in the middle of an append";
  }
}

// A FIFO with nobody at the other end would block an open, a read or a
// write for ever, with the archive locked. keslo refuses it at once and
// leaves the archive as it was, free for the next run.
TEST_F(Durability, FifosWithNobodyAtTheOtherEndFailAtOnce) {
  if (underWine())
    GTEST_SKIP() << "under wine: Windows has no FIFOs, and wine opens a Linux one without the checks keslo makes of it";
  const std::string before = archiveBytes({{"out", "stored data"}});
  ASSERT_EQ(::mkfifo(path("in").c_str(), 0666), 0);
  ASSERT_EQ(::mkfifo(path("out").c_str(), 0666), 0);
  put("next", "next file");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"a FIFO with no writer to store", {"append", "in"}, euc("in 파일 읽기 실패\nin 파일 추가 실패\n")},
      {"a FIFO with no reader to extract onto", {"extract", "out"}, euc("out 파일 열기 실패\nout 파일 추출 실패\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put("archive.bin", before);
    StartedRun run(dir.path(), c.args);
    RunResult result = finish(run);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(archive(), before);
    StartedRun next(dir.path(), {"append", "next"});
    EXPECT_EQ(finish(next).out, appended("next", 9));
  }
}

// With a reader there, an entry much larger than the pipe goes through it
// whole: keslo waits for the reader instead of failing on a full pipe.
TEST_F(Durability, ExtractionIntoAFifoSomeoneReadsDeliversEveryByte) {
  const std::string data = patternBytes((3 << 20) + 5, 8);
  put("archive.bin", archiveBytes({{"pipe", data}}));
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0666), 0);
  int reader = ::open(path("pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  StartedRun run(dir.path(), {"extract", "pipe"});
  const std::string delivered = readToEnd(reader);
  ::close(reader);
  RunResult result = finish(run);
  EXPECT_EQ(result.status, 0);
  if (underWine()) {
    // keslo.exe writes only to a file on a disk: wine gives the FIFO as a
    // pipe, which is refused before a byte is written.
    EXPECT_EQ(result.out, euc("pipe 파일 열기 실패\npipe 파일 추출 실패\n"));
    EXPECT_EQ(delivered, "");
    return;
  }
  EXPECT_EQ(result.out, extracted("pipe", data.size()));
  EXPECT_EQ(delivered.size(), data.size());
  EXPECT_TRUE(delivered == data) << "the bytes read from the FIFO differ";
}

// `keslo list >> archive.bin`: standard output opened for appending onto
// the archive. Whether the archive loads or is refused, no message lands in
// it; an append still stores its entry, and only that.
TEST_F(Durability, OutputSentIntoTheArchiveNeverLandsInIt) {
  if (underWine())
    GTEST_SKIP() << "under wine: a standard handle that wine made of a Linux descriptor tells no file identity";
  const Entries stored = {{"a", "data"}};
  const std::string torn = archiveBytes({{"a", "data"}, {"b", patternBytes(100)}});
  struct Case {
    const char* what;
    std::string bytes;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"good", archiveBytes(stored), true},
      {"torn at its end", torn.substr(0, torn.size() - 10), true},
      {"missing, so the redirection leaves it empty", "", false},
      {"of another version", headerBytes(0x5158, 2) + descriptorBytes("a", 4, 268) + "data", false},
      {"damaged", headerBytes() + std::string(263, 'x'), false},
  };
  put("new", "new data");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"list"}, {"extract", "a"}, {"append", "new"}}) {
      SCOPED_TRACE(args[0]);
      ::unlink(path("archive.bin").c_str());
      if (!c.bytes.empty()) put("archive.bin", c.bytes);
      RunOptions options;
      options.stdoutPath = path("archive.bin");
      options.appendStdout = true;
      RunResult run = keslo(args, options);
      EXPECT_EQ(run.status, c.loads ? 1 : 255) << "an unwritable output fails the run";
      if (c.loads && args[0] == "append") {
        Entries expected = stored;
        expected.emplace_back("new", "new data");
        EXPECT_TRUE(parseArchive(archive()) == expected) << "not the complete entries plus the new one";
      } else {
        EXPECT_EQ(archive(), c.bytes);
      }
    }
  }
}

// `keslo list | less` with nobody scrolling: list is stuck writing its
// listing, and must not keep anyone else out of the archive meanwhile.
TEST_F(Durability, AListStuckOnItsReaderHoldsUpNoAppend) {
  // A listing of about half a megabyte: more than the pipe holds, and more
  // than keslo buffers, so list is still in the middle of it when it blocks.
  Entries entries;
  for (int i = 0; i < 2000; ++i) entries.emplace_back(std::string(240, 'n') + std::to_string(i), "d");
  put("archive.bin", archiveBytes(entries));
  put("new", "new data");

  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  RunOptions unread;
  unread.stdoutFd = pipeEnds[1];
  StartedRun list(dir.path(), {"list"}, unread);
  ::close(pipeEnds[1]);
  const int capacity = ::fcntl(pipeEnds[0], F_GETPIPE_SZ);
  ASSERT_TRUE(waitFor([&] {
    int queued = 0;
    return ::ioctl(pipeEnds[0], FIONREAD, &queued) == 0 && queued >= capacity;
  })) << "list never filled the pipe";

  StartedRun append(dir.path(), {"append", "new"});
  RunResult run = finish(append);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, appended("new", 8));

  // The list goes on with the index it loaded, without the new entry.
  const std::string listed = readToEnd(pipeEnds[0]);
  ::close(pipeEnds[0]);
  EXPECT_EQ(finish(list).status, 0);
  EXPECT_TRUE(listed == listingOf(entries)) << "the listing is not the one list loaded";
  entries.emplace_back("new", "new data");
  EXPECT_TRUE(parseArchive(archive()) == entries);
}

// A cut or a sync that fails (EIO, from a preloaded shim) is told as what it
// left: an append whose descriptor was written whole and could not be cut
// off again says that the archive holds the entry (list tells whether it
// does now), any other failure says that the append failed, and a repair
// that cannot cut a torn tail off is a failed write to an archive that is
// not damaged. Syncs are counted from 1: the data's, the descriptor's, then
// the cut's; a repair's cut comes first.
TEST_F(Durability, FailedCutsAndSyncsAreToldAsTheyAre) {
  if (underWine())
    GTEST_SKIP() << "under wine: the fail_io shim counts keslo's own ftruncate, fdatasync and fsync, which wine makes "
                    "in other numbers";
#ifndef KESLO_FAIL_IO
  GTEST_SKIP() << "no LD_PRELOAD here: failing cuts and syncs were not tried";
#else
  const Entries stored = {{"old", "old data"}};
  const std::string before = archiveBytes(stored);
  const std::string whole = archiveBytes({{"old", "old data"}, {"new", "new data"}});
  const std::string torn = before + std::string(264, '\0') + "left over";
  put("new", "new data");
  struct Case {
    const char* what;
    std::string archive;
    const char* failSyncs;
    bool failTruncate;
    const char* out;
    std::string after;  // the archive afterwards
  };
  const std::vector<Case> cases = {
      {"the descriptor's sync, then its cut", before, "2", true,
       "파일 정보 쓰기 실패\n이미 new 파일이 추가되어 있습니다.\n", whole},
      {"the descriptor's sync, then the cut's", before, "2,3", false,
       "파일 정보 쓰기 실패\n이미 new 파일이 추가되어 있습니다.\n", before},
      {"the descriptor's sync alone", before, "2", false, "파일 정보 쓰기 실패\nnew 파일 추가 실패\n", before},
      // What is left before a descriptor is a torn tail, which the next
      // append cuts off.
      {"the data's sync, then its cut", before, "1", true, "파일 데이터 쓰기 실패\nnew 파일 추가 실패\n",
       before + std::string(264, '\0') + "new data"},
      // A repair keeps the tail in a new file first (synced, then synced
      // whole, then the directory), cuts and syncs the cut; the append then
      // writes NULs in the place of its descriptor and syncs them first.
      {"the sync of the kept bytes", torn, "1", false,
       "아카이브 끝의 273바이트를 보관할 수 없어 아카이브를 고치지 않았습니다.\nnew 파일 추가 실패\n", torn},
      {"the sync of the directory that holds them", torn, "3", false,
       "아카이브 끝의 273바이트를 보관할 수 없어 아카이브를 고치지 않았습니다.\nnew 파일 추가 실패\n", torn},
      {"a repair's cut", torn, "", true, "파일 정보 쓰기 실패\nnew 파일 추가 실패\n", torn},
      {"a repair's sync", torn, "4", false, "파일 정보 쓰기 실패\nnew 파일 추가 실패\n", before},
      {"the sync of the NULs after a cut", torn, "5", false,
       "아카이브 끝의 불완전한 항목을 제거했습니다.\n잘라낸 273바이트는 archive.bin.cut-1 파일에 보관했습니다.\n"
       "파일 데이터 쓰기 실패\nnew 파일 추가 실패\n",
       before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put("archive.bin", c.archive);
    RunOptions failing;
    failing.preload = KESLO_FAIL_IO;
    failing.environment = {{"KESLO_FAIL_SYNC", c.failSyncs}};
    if (c.failTruncate) failing.environment.emplace_back("KESLO_FAIL_TRUNCATE", "1");
    const RunResult result = keslo({"append", "new"}, failing);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, euc(c.out));
    EXPECT_EQ(archive(), c.after);
    ::unlink(path("archive.bin.cut-1").c_str());
  }
#endif
}

// A full disk, a small tmpfs mounted in a mount namespace of this test
// process alone: a repair either repairs or refuses, and the next run goes
// on once there is room.
class FullDisk : public BinaryTest {
 protected:
  void SetUp() override {
    if (underWine()) GTEST_SKIP() << "under wine: the tmpfs is Linux's, and its full disk is not what Windows sees";
    ASSERT_EQ(::mkdir(path("disk").c_str(), 0755), 0);
    const std::string disk = path("disk");
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0) {
      GTEST_SKIP() << "no small tmpfs: this process may not make a mount namespace or mount one ("
                   << std::strerror(errno) << ")";
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(path("disk").c_str(), MNT_DETACH);
  }
  RunResult onDisk(const std::vector<std::string>& args) const { return runKeslo(path("disk"), args); }
  // Fills what is left of the disk with the file `filler`.
  void fill() const {
    const int fd = ::open(path("disk/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const std::string last(1, 'f');
    while (::write(fd, last.data(), 1) > 0) {
    }
    ::close(fd);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& file : std::filesystem::directory_iterator(path("disk"))) {
      found.push_back(file.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

 private:
  bool mounted_ = false;
};

// The bytes a repair cuts off must be kept first; on a full disk they
// cannot be, and the append refuses and leaves everything as it was, no
// half-made copy included. With room again, the next append keeps them,
// cuts and goes on.
TEST_F(FullDisk, ARepairThatCannotKeepWhatItCutsRefusesAndTheNextOneGoesOn) {
  const Entries stored = {{"old", "kept data"}};
  const std::string complete = archiveBytes(stored);
  const std::string tail =
      descriptorBytes("torn", 60000, static_cast<std::uint32_t>(complete.size() + 264)) + patternBytes(20000, 5);
  put("disk/archive.bin", complete + tail);
  put("disk/new", "new data");
  fill();
  RunResult run = onDisk({"append", "new"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, euc("아카이브 끝의 20264바이트를 보관할 수 없어 아카이브를 고치지 않았습니다.\n"
                         "new 파일 추가 실패\n"));
  EXPECT_TRUE(readFile(path("disk/archive.bin")) == complete + tail) << "the refused repair changed the archive";
  EXPECT_EQ(names(), (std::vector<std::string>{"archive.bin", "filler", "new"}));
  run = onDisk({"list"});
  EXPECT_EQ(run.out, listingOf({{"old", ""}, {"torn", ""}}));

  ASSERT_EQ(::unlink(path("disk/filler").c_str()), 0);
  run = onDisk({"append", "new"});
  EXPECT_EQ(run.out, euc("아카이브 끝의 불완전한 torn 파일을 제거했습니다.\n"
                         "잘라낸 20264바이트는 archive.bin.cut-1 파일에 보관했습니다.\n") +
                         appended("new", 8));
  EXPECT_TRUE(parseArchive(readFile(path("disk/archive.bin"))) == (Entries{{"old", "kept data"}, {"new", "new data"}}));
  EXPECT_TRUE(readFile(path("disk/archive.bin.cut-1")) == tail);
}

// A tail of NULs holds nothing and needs no copy: on a full disk its cut
// alone frees the room that the append then takes.
TEST_F(FullDisk, ATailOfNulsIsCutWithoutACopy) {
  const Entries stored = {{"old", "kept data"}};
  put("disk/archive.bin", archiveBytes(stored) + std::string(20000, '\0'));
  put("disk/new", "new data");
  fill();
  RunResult run = onDisk({"append", "new"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, euc("아카이브 끝의 불완전한 항목을 제거했습니다.\n") + appended("new", 8));
  EXPECT_TRUE(parseArchive(readFile(path("disk/archive.bin"))) == (Entries{{"old", "kept data"}, {"new", "new data"}}));
  EXPECT_EQ(names(), (std::vector<std::string>{"archive.bin", "filler", "new"}));
}

// A wait for write-back that finds the disk failed to write (EIO, ENOSPC,
// from a preloaded shim) fails the copy, append or extraction, for the
// kernel tells one wait alone and the sync at the end then succeeds; one
// that only cannot be made (no such call, a file system that refuses it)
// leaves the copy to that sync. The copy is long enough (16 MiB and more)
// to wait.
TEST_F(Durability, AFailedWaitForWriteBackFailsTheCopy) {
#ifndef KESLO_FAIL_IO
  GTEST_SKIP() << "no LD_PRELOAD here: failing waits were not tried";
#else
  if (underWine()) GTEST_SKIP() << "under wine: keslo.exe waits for no write-back, and the shim fails Linux's calls";
  if (KESLO_HAVE_SYNC_FILE_RANGE == 0) GTEST_SKIP() << "this build does not wait for the disk as it copies";
  const std::string big = patternBytes(std::size_t{17} << 20, 7);
  const Entries stored = {{"old", "old data"}};
  const std::string before = archiveBytes(stored);
  struct Case {
    int error;
    bool fails;
  };
  for (const Case c : {Case{EIO, true}, Case{ENOSPC, true}, Case{EINVAL, false}, Case{ENOSYS, false}}) {
    SCOPED_TRACE(std::strerror(c.error));
    RunOptions failing;
    failing.preload = KESLO_FAIL_IO;
    failing.environment = {{"KESLO_FAIL_WAIT", std::to_string(c.error)}};
    put("archive.bin", before);
    put("big", big);
    RunResult result = keslo({"append", "big"}, failing);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.fails ? euc("파일 데이터 쓰기 실패\nbig 파일 추가 실패\n") : appended("big", big.size()));
    EXPECT_EQ(archive(), c.fails ? before : archiveBytes({{"old", "old data"}, {"big", big}}));

    put("archive.bin", archiveBytes({{"big", big}}));
    ::unlink(path("big").c_str());
    result = keslo({"extract", "big"}, failing);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.fails ? euc("big 파일 쓰기 실패\nbig 파일 추출 실패\n") : extracted("big", big.size()));
    if (!c.fails) {
      EXPECT_TRUE(readFile(path("big")) == big);
    }
  }
#endif
}

// Another program may replace archive.bin (write a copy, rename it over)
// while an append waits for its lock, or while it writes: the append then
// stores into the file that archive.bin names, or says that it failed, and
// list shows the entry exactly when its success was printed. Each case runs
// again where stat answers from what the system cached of the name, as on a
// cifs client when another client did the rename (the cached_names shim):
// the checks must see the new file all the same.
TEST_F(Durability, AnArchiveReplacedMeanwhileGetsTheEntryOrAFailure) {
  if (underWine())
    GTEST_SKIP() << "under wine: the test holds the lock with Linux's flock, which the locks of keslo.exe do not see";
  const std::string original = archiveBytes({{"a", "aaa"}});
  const std::string copy = archiveBytes({{"a", "aaa"}, {"c", "cc"}});
  put("b", "bbbb");
  const auto replace = [&] {
    put("archive.bin.copy", copy);
    ASSERT_EQ(::rename(path("archive.bin.copy").c_str(), path("archive.bin").c_str()), 0);
  };
  struct Names {
    const char* what;
    std::string preload;
  };
  std::vector<Names> names = {{"", ""}};
  // A build that locks with record locks asks stat alone (see namesFile),
  // and cannot see past such a cache.
#if defined(KESLO_CACHED_NAMES) && KESLO_HAVE_FLOCK
  names.push_back({", stat answering from its cache", KESLO_CACHED_NAMES});
#endif

  for (const Names& kind : names) {
    // Starts keslo with `args` while this process holds a lock on the
    // archive, waits until keslo waits for its own (a blocked lock shows in
    // /proc/locks with "->"), replaces the archive and lets keslo go on.
    const auto replacedWhileWaiting = [&](const std::vector<std::string>& args, bool exclusive) {
      put("archive.bin", original);
      // A record lock (the portable build's) for writing needs the file open
      // for writing.
      Fd holder(::open(path("archive.bin").c_str(), (exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC));
      EXPECT_TRUE(lockFile(holder.get(), exclusive));
      RunOptions options;
      options.preload = kind.preload;
      StartedRun run(dir.path(), args, options);
      EXPECT_TRUE(waitFor([] {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
          if (line.find("->") != std::string::npos) return true;
        }
        return false;
      })) << "keslo never waited for the lock";
      replace();
      (void)holder.close();
      return finish(run);
    };
    {
      SCOPED_TRACE(std::string("replaced while the append waits for its lock") + kind.what);
      // A reader's lock, such as a long extraction holds.
      RunResult result = replacedWhileWaiting({"append", "b"}, false);
      EXPECT_EQ(result.out, appended("b", 4));
      EXPECT_EQ(archive(), archiveBytes({{"a", "aaa"}, {"c", "cc"}, {"b", "bbbb"}}));
      EXPECT_EQ(keslo({"list"}).out, listing({"b", "c", "a"}));
    }
    {
      SCOPED_TRACE(std::string("replaced while a listing waits for its lock") + kind.what);
      // An append's lock.
      RunResult result = replacedWhileWaiting({"list"}, true);
      EXPECT_EQ(result.out, listing({"c", "a"}));
    }
#ifdef KESLO_SLOW_SYNC
    {
      SCOPED_TRACE(std::string("replaced while the append syncs its descriptor") + kind.what);
      put("archive.bin", original);
      for (const char* name : {"syncing", "go on", "sync sizes"}) ::unlink(path(name).c_str());
      RunOptions slowSync;
      slowSync.preload = kind.preload.empty() ? std::string(KESLO_SLOW_SYNC) : kind.preload + ":" + KESLO_SLOW_SYNC;
      slowSync.environment = {{"KESLO_HOLD_SYNC", "2"}};
      StartedRun run(dir.path(), {"append", "b"}, slowSync);
      EXPECT_TRUE(waitFor([&] { return exists(path("syncing")); })) << "keslo never came to that sync";
      replace();
      put("go on", "");
      RunResult result = finish(run);
      EXPECT_EQ(result.out, euc("파일 정보 쓰기 실패\nb 파일 추가 실패\n"));
      EXPECT_EQ(archive(), copy);
      EXPECT_EQ(keslo({"list"}).out, listing({"c", "a"}));
    }
#endif
  }
}

}  // namespace
}  // namespace keslo::test
