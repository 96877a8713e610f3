// The power-cut simulator's own parts, on logs written by hand: how the
// recorder's log becomes a list of changes to one directory, and which
// states each model rebuilds from them. The tests that run keslo on those
// states are in power_cut_test.cc.
#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "power_cut.h"
#include "support.h"

namespace keslo::test {
namespace {

using powercut::CrashState;
using powercut::Files;
using powercut::Model;
using powercut::Operation;
using powercut::Trace;
using Kind = Operation::Kind;

// Builds a log in the recorder's format.
class Log {
 public:
  // Each of these records begins a run, and the descriptors opened in the run before it no longer
  // count.
  Log& start() { return line("start 1"); }
  // The descriptor that the call returned comes first in the record, ahead of its arguments,
  // because the later records refer to the file by that number alone.
  Log& open(int fd, int flags, const std::string& path, int dirfd = AT_FDCWD) {
    return line("open " + std::to_string(fd) + " " + std::to_string(flags) + " " + std::to_string(dirfd) + " " +
                quoted(path));
  }
  // The header line gives the byte count, then the bytes follow raw with no newline after them. So
  // write(3, 0, "HEAD") adds "write 3 0 4", a newline and "HEAD", and the next record starts right
  // behind the D. The bytes may therefore hold newlines or NULs. The tests pass -1 as the offset
  // for writes to standard output and standard error.
  Log& write(int fd, long long offset, const std::string& bytes) {
    line("write " + std::to_string(fd) + " " + std::to_string(offset) + " " + std::to_string(bytes.size()));
    text_ += bytes;
    return *this;
  }
  Log& call(const std::string& name, int fd) { return line(name + " " + std::to_string(fd)); }
  // Only the source takes a directory descriptor of its own. An empty `from` with AT_EMPTY_PATH
  // names the open file `fromDirfd` itself, which is how an unnamed file gets its first name.
  Log& link(const std::string& from, const std::string& to, int flags, int fromDirfd = AT_FDCWD) {
    return line("link " + std::to_string(fromDirfd) + " " + quoted(from) + " " + std::to_string(AT_FDCWD) + " " +
                quoted(to) + " " + std::to_string(flags));
  }
  Log& rename(const std::string& from, const std::string& to, int flags) {
    return line("rename " + std::to_string(AT_FDCWD) + " " + quoted(from) + " " + std::to_string(AT_FDCWD) + " " +
                quoted(to) + " " + std::to_string(flags));
  }
  Log& unlink(const std::string& path) {
    return line("unlink " + std::to_string(AT_FDCWD) + " " + quoted(path) + " 0");
  }
  // Appends the words unchecked, so a test can also use it for records that have no method here
  // and for malformed ones.
  Log& line(const std::string& words) {
    text_ += words + "\n";
    return *this;
  }
  // The reference points into this object. At the end of a chain that began with a temporary
  // Log(), the string must be copied or used within the same full expression, as the tests do; a
  // reference kept longer would dangle.
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  // The byte length goes before the path, so "archive.bin" becomes "11:archive.bin" and the empty
  // path "0:". A reader can take a path with spaces, or an empty one, without guessing where it
  // ends.
  static std::string quoted(const std::string& path) { return std::to_string(path.size()) + ":" + path; }
  std::string text_;
};

constexpr int kNewFile = O_WRONLY | O_CREAT | O_EXCL;

// `after` alone would not show a lost sync, since a sync changes no bytes once everything has
// reached the disk; `kinds` pins the syncs and the order as well.
struct TraceCase {
  const char* title;
  Files before;
  std::string log;
  Files after;              // what the trace rebuilds once every change is on the disk
  std::vector<Kind> kinds;  // the changes it keeps, in order
};

// An open that creates a name counts as a rename, as do link and unlink, while an O_TMPFILE open
// adds nothing until the file is linked. O_TRUNC on an existing file adds a truncate.
// sync_file_range adds nothing, as it is no full sync. In the torn tail case the file is cut to
// "HEAD", "data" lands at 8 and leaves a gap at 4 to 8, and "desc" fills it, all through
// descriptor 5, which shares the file of descriptor 3.
std::vector<TraceCase> traceCases() {
  const std::string message = "stored\n";
  return {
      {"an unnamed file linked by its descriptor, the directory synced",
       {},
       Log()
           .start()
           .open(3, O_TMPFILE | O_RDWR, ".")
           .write(3, 0, "HEAD")
           .call("fdatasync", 3)
           .link("", "archive.bin", AT_EMPTY_PATH, 3)
           .open(4, O_RDONLY, ".")
           .call("fsync", 4)
           .call("close", 4)
           .write(1, -1, message)
           .text(),
       {{"archive.bin", "HEAD"}},
       {Kind::write, Kind::syncFile, Kind::rename, Kind::syncDirectory, Kind::output}},
      {"an unnamed file linked by its name under /proc",
       {},
       Log()
           .start()
           .open(3, O_TMPFILE | O_RDWR, ".")
           .write(3, 0, "HEAD")
           .link("/proc/self/fd/3", "archive.bin", AT_SYMLINK_FOLLOW)
           .text(),
       {{"archive.bin", "HEAD"}},
       {Kind::write, Kind::rename}},
      {"a named temporary file, linked and then unlinked",
       {},
       Log()
           .start()
           .open(3, O_RDWR | O_CREAT | O_EXCL, "archive.bin.Ab12Cd")
           .write(3, 0, "HEAD")
           .call("fsync", 3)
           .link("archive.bin.Ab12Cd", "archive.bin", 0)
           .unlink("archive.bin.Ab12Cd")
           .text(),
       {{"archive.bin", "HEAD"}},
       {Kind::rename, Kind::write, Kind::syncFile, Kind::rename, Kind::rename}},
      {"a named temporary file renamed without replacing",
       {},
       Log()
           .start()
           .open(3, O_RDWR | O_CREAT | O_EXCL, "./archive.bin.Ab12Cd")
           .write(3, 0, "HEAD")
           .rename("archive.bin.Ab12Cd", "archive.bin", RENAME_NOREPLACE)
           .text(),
       {{"archive.bin", "HEAD"}},
       {Kind::rename, Kind::write, Kind::rename}},
      {"a torn tail cut off, then an entry written through a second descriptor",
       {{"archive.bin", "HEADtorn bytes"}},
       Log()
           .start()
           .open(3, O_RDWR, "archive.bin")
           .line("truncate 3 4")
           .call("fdatasync", 3)
           .line("dup 3 5")
           .write(5, 8, "data")
           .line("sync_file_range 5 8 4 2")
           .write(5, 4, "desc")
           .call("syncfs", 5)
           .line("sync")
           .text(),
       {{"archive.bin", "HEADdescdata"}},
       {Kind::truncate, Kind::syncFile, Kind::write, Kind::write, Kind::syncAll, Kind::syncAll}},
      {"an extracted file created, and another one cut to nothing first",
       {{"old", "older bytes"}},
       Log()
           .start()
           .open(3, kNewFile, "new")
           .write(3, 0, "fresh")
           .open(4, O_WRONLY | O_TRUNC, "old")
           .write(4, 0, "new")
           .text(),
       {{"new", "fresh"}, {"old", "new"}},
       {Kind::rename, Kind::write, Kind::truncate, Kind::write}},
      {"calls outside the directory, on closed descriptors and from an earlier run are left out",
       {{"archive.bin", "HEAD"}, {"source", "bytes"}},
       Log()
           .start()
           .open(3, O_RDONLY, "source")
           .open(4, kNewFile, "sub/file")
           .write(4, 0, "elsewhere")
           .open(5, kNewFile, "/tmp/file")
           .write(5, 0, "elsewhere")
           .write(7, 0, "never opened")
           .open(6, O_RDWR, "archive.bin")
           .call("close", 6)
           .open(6, O_RDWR, "/dev/null")
           .write(6, 0, "not the archive")
           .open(8, O_RDWR, "archive.bin")
           .start()
           .write(8, 4, "a descriptor of the run before")
           .write(2, -1, "standard error")
           .text(),
       {{"archive.bin", "HEAD"}, {"source", "bytes"}},
       {}},
  };
}

TEST(PowerCutTrace, FollowsEveryCallThatChangesTheDirectory) {
  for (const TraceCase& c : traceCases()) {
    SCOPED_TRACE(c.title);
    const Trace trace = powercut::readTrace(c.log, c.before);
    std::vector<Kind> kinds;
    for (const Operation& operation : trace.operations) kinds.push_back(operation.kind);
    EXPECT_EQ(kinds, c.kinds);
    // EXPECT_TRUE on the comparison reports only that the maps differ, without printing the
    // contents of the files.
    EXPECT_TRUE(powercut::rebuild(trace, powercut::completed(trace)) == c.after);
  }
}

// The open makes no operation, so the numbers are 0 for "first ", 1 for the write to the archive,
// 2 for "done" and 3 for "second". A cut counts the operations before it: cut 2 still lacks
// "done", and cut 3 still lacks the output of run 1.
TEST(PowerCutTrace, TellsWhatEachRunPrintedBeforeACut) {
  const Trace trace = powercut::readTrace(Log()
                                              .start()
                                              .open(3, O_RDWR, "archive.bin")
                                              .write(1, -1, "first ")
                                              .write(3, 4, "x")
                                              .write(1, -1, "done\n")
                                              .start()
                                              .write(1, -1, "second\n")
                                              .text(),
                                          {{"archive.bin", "HEAD"}});
  ASSERT_EQ(trace.runs, 2U);
  EXPECT_EQ(powercut::outputBefore(trace, 0, 1), "first ");
  EXPECT_EQ(powercut::outputBefore(trace, 0, 2), "first ");
  EXPECT_EQ(powercut::outputBefore(trace, 0, 3), "first done\n");
  EXPECT_EQ(powercut::outputBefore(trace, 1, 3), "");
  EXPECT_EQ(powercut::outputBefore(trace, 1, 4), "second\n");
}

TEST(PowerCutTrace, RefusesALogItCannotFollow) {
  // Each log breaks one rule: a call before any start, an unknown call, a write that promises 10
  // bytes where 5 are left, a number with a letter in it, a word too many, a path length beyond
  // the end of the log, and a word too few.
  const std::string logs[] = {
      Log().write(1, -1, "before any run").text(),
      Log().start().line("chmod 3 0644").text(),
      Log().start().line("write 1 -1 10").text() + "short",
      Log().start().line("truncate 3 x12").text(),
      Log().start().line("fsync 3 4").text(),
      Log().start().line("unlink -100 99:archive.bin 0").text(),
      Log().start().line("truncate 3").text(),
  };
  for (const std::string& log : logs) {
    SCOPED_TRACE(log);
    // The type matters: std::invalid_argument from a failed std::stoull, for one, is a
    // std::logic_error and would fail this check. The cast to void quiets the [[nodiscard]] of
    // readTrace.
    EXPECT_THROW((void)powercut::readTrace(log, {}), std::runtime_error);
  }
}

// Its length of 4 is built into the tests below: they write at offset 4, and `end - 4` turns an
// offset in the file into a count of data bytes.
const std::string kHead = "HEAD";

// An archive of 4 bytes grown by 5000 (two pages and a bit), synced, then
// 10 bytes written over its start and not synced.
Trace growSyncOverwrite() {
  // The operations are 0 the growing write, 1 the sync and 2 the overwrite, so cuts run from 0 to
  // 3. The first write covers [4, 5004) and so touches two pages of the file. The tests call
  // patternBytes(5000, 7) again for the expected bytes, which relies on equal arguments giving
  // equal bytes.
  return powercut::readTrace(Log()
                                 .start()
                                 .open(3, O_RDWR, "archive.bin")
                                 .write(3, 4, patternBytes(5000, 7))
                                 .call("fdatasync", 3)
                                 .write(3, 4, "0123456789")
                                 .text(),
                             {{"archive.bin", kHead}});
}

// The archive's contents in every given state at `cut`, sorted so that the order in which
// crashStates lists them does not matter. Duplicates stay, so a comparison also checks how many
// states lead to the same contents.
std::vector<std::string> archives(const Trace& trace, const std::vector<CrashState>& states, std::size_t cut) {
  std::vector<std::string> found;
  for (const CrashState& state : states) {
    if (state.cut != cut) continue;
    const Files files = powercut::rebuild(trace, state);
    // at() throws for an absent name, so a state in which the archive has no name gets a marker
    // instead. The marker sorts before "HEAD", an order that the expected list in the directory
    // sync test relies on.
    found.push_back(files.count("archive.bin") != 0 ? files.at("archive.bin") : "(missing)");
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The count of states in a report: exact while it is small, and for the
// weak model of a long workload, whose count no double holds (2^-2147483648
// was once printed for an 18 MiB append), its power of 2.
TEST(PowerCutModel, TheCountOfStatesIsReportedForEveryLength) {
  const Trace small = growSyncOverwrite();
  EXPECT_EQ(powercut::stateCountText(small, Model::ordered), "13");
  EXPECT_EQ(powercut::stateCountText(small, Model::weak), "12");
  Log log;
  log.start().open(3, O_RDWR, "archive.bin");
  // 4608 pages of 4096 bytes, none of them synced.
  for (std::uint64_t page = 0; page < 4608; ++page)
    log.write(3, static_cast<long long>(4 + page * 4096), std::string(4096, 'd'));
  const Trace big = powercut::readTrace(log.text(), {{"archive.bin", kHead}});
  const std::string text = powercut::stateCountText(big, Model::weak);
  ASSERT_EQ(text.rfind("about 2^", 0), 0U) << text;
  // "about 2^" is 8 characters long, so the exponent starts at index 8. The assertion before this
  // matters, because std::stoul throws where no digits follow.
  const unsigned long power = std::stoul(text.substr(8));
  // Each write starts 4 bytes into a page, so it splits into 4092 bytes and 4 bytes of the next
  // page, and it also makes the file longer. That is three choices of kept or lost per write,
  // hence the upper bound of 3 * 4608; one choice per write gives the lower bound.
  EXPECT_GE(power, 4608U) << text;
  EXPECT_LE(power, 4608U * 3) << text;
}

TEST(PowerCutModel, OrderedCutsBetweenOperationsAndInsideTheLastWriteAtEverySector) {
  const Trace trace = growSyncOverwrite();
  const std::string data = patternBytes(5000, 7);
  // The limit of 1000 is far above the 13 states there are, so nothing is sampled and the seed has
  // no effect on which states appear.
  const std::vector<CrashState> states = powercut::crashStates(trace, Model::ordered, 1000, 1);
  // Cuts 0 to 3, and the 5000-byte write ended after each sector of the
  // file that it reaches past: 512, 1024, ..., 4608.
  EXPECT_EQ(states.size(), 4U + 9U);
  EXPECT_EQ(powercut::stateCount(trace, Model::ordered), 13.0);
  std::vector<std::string> expected{kHead + data};
  // `end` is an offset in the file, not in the data: a write cut at 512 leaves 508 data bytes
  // after the 4 of the head. The last step is 4608, since 5120 lies past the end at 5004.
  for (std::size_t end = 512; end < 5004; end += 512) expected.push_back(kHead + data.substr(0, end - 4));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(archives(trace, states, 1), expected);
  EXPECT_EQ(archives(trace, states, 0), std::vector<std::string>{kHead});
  // The overwrite covers [4, 14), inside one sector, so it has no shorter form and this cut has a
  // single state.
  EXPECT_EQ(archives(trace, states, 3), std::vector<std::string>{kHead + "0123456789" + data.substr(10)});
}

TEST(PowerCutModel, WeakKeepsWhatASyncCoveredAndAnySubsetOfPagesOrLengthsAfterIt) {
  const Trace trace = growSyncOverwrite();
  const std::string data = patternBytes(5000, 7);
  const std::vector<CrashState> states = powercut::crashStates(trace, Model::weak, 1000, 1);
  // Cut 1: the new length, bytes [4, 4096) and [4096, 5004) each kept or
  // lost; cut 2: all of it synced; cut 3: the 10 bytes kept or lost.
  EXPECT_EQ(states.size(), 1U + 8U + 1U + 2U);
  EXPECT_EQ(powercut::stateCount(trace, Model::weak), 12.0);
  const std::string nuls(4092, '\0');
  // Three choices make eight states, but two pairs of them rebuild the same contents, so those
  // strings are listed twice to match the duplicates that archives() keeps. The 908 NULs are the
  // 5000 bytes less the 4092 of the first page.
  std::vector<std::string> expected{
      kHead,
      kHead + std::string(5000, '\0'),
      kHead + data.substr(0, 4092),
      kHead + data.substr(0, 4092) + std::string(908, '\0'),
      kHead + nuls + data.substr(4092),  // with its length or without: the second page sets it
      kHead + nuls + data.substr(4092),
      kHead + data,
      kHead + data,
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(archives(trace, states, 1), expected);
  EXPECT_EQ(archives(trace, states, 2), std::vector<std::string>{kHead + data});
  // The overwrite stays within the synced length and within one page, so there is no length to
  // lose and just one piece. Which string sorts first depends on the pattern bytes.
  std::vector<std::string> last{kHead + data, kHead + "0123456789" + data.substr(10)};
  std::sort(last.begin(), last.end());
  EXPECT_EQ(archives(trace, states, 3), last);
}

TEST(PowerCutModel, WeakKeepsANameOnlyOnceTheDirectoryIsSynced) {
  Log log;
  log.start().open(3, O_TMPFILE | O_RDWR, ".").write(3, 0, kHead).call("fdatasync", 3);
  log.link("", "archive.bin", AT_EMPTY_PATH, 3).open(4, O_RDONLY, ".");
  const Trace unsynced = powercut::readTrace(log.text(), {});
  // Log(log) copies the common beginning, so that each variant adds its own sync without changing
  // the other.
  const Trace synced = powercut::readTrace(Log(log).call("fsync", 4).text(), {});
  // A sync of the whole file system covers the name too.
  const Trace syncedAll = powercut::readTrace(Log(log).line("sync").text(), {});
  // The O_TMPFILE open makes no operation, so the write, the fdatasync and the link are operations
  // 0 to 2, and cut 3 falls right after the link. The directory sync or the full sync is operation
  // 3, covered from cut 4 on.
  const std::size_t linkedAt = 3;
  // The file's bytes were synced before the link, so only the name is in doubt: wherever it
  // stayed, the contents are whole.
  EXPECT_EQ(archives(unsynced, powercut::crashStates(unsynced, Model::weak, 1000, 1), linkedAt),
            (std::vector<std::string>{"(missing)", kHead}));
  for (const Trace* trace : {&synced, &syncedAll}) {
    EXPECT_EQ(archives(*trace, powercut::crashStates(*trace, Model::weak, 1000, 1), linkedAt + 1),
              std::vector<std::string>{kHead});
  }
}

TEST(PowerCutModel, WithoutItsSyncsAWeakDiskMayLoseEverything) {
  const Trace trace = powercut::withoutSyncs(growSyncOverwrite());
  ASSERT_EQ(trace.operations.size(), 2U);
  // With the sync gone two writes remain, so cut 2 is the end of the run.
  const std::vector<std::string> found = archives(trace, powercut::crashStates(trace, Model::weak, 1000, 1), 2);
  EXPECT_NE(std::find(found.begin(), found.end(), kHead), found.end());
}

// Where the states are too many, a fixed seed picks the same ones each
// time, and the extremes are among them.
TEST(PowerCutModel, SamplesAFixedNumberOfStatesWithTheExtremesAmongThem) {
  // At offset 4 this write ends at 1048580, past 256 page boundaries and 2048 sector boundaries,
  // far more than 300 states in either model.
  const std::string data = patternBytes(std::size_t{1} << 20, 8);
  const Trace trace = powercut::readTrace(Log().start().open(3, O_RDWR, "archive.bin").write(3, 4, data).text(),
                                          {{"archive.bin", kHead}});
  for (const Model model : {Model::ordered, Model::weak}) {
    SCOPED_TRACE(powercut::modelName(model));
    const std::vector<CrashState> states = powercut::crashStates(trace, model, 300, 5);
    EXPECT_EQ(states.size(), 300U);
    const std::vector<CrashState> again = powercut::crashStates(trace, model, 300, 5);
    // CrashState has no operator==, so the lambda compares its members. The order of the states
    // has to repeat too, not just the set.
    EXPECT_TRUE(std::equal(
        states.begin(), states.end(), again.begin(), again.end(),
        [](const CrashState& a, const CrashState& b) { return a.cut == b.cut && a.persisted == b.persisted; }));
    const std::vector<std::string> found = archives(trace, states, 1);
    const std::set<std::string> distinct(found.begin(), found.end());
    // Random picks may coincide or rebuild equal contents, and one state goes to cut 0, so the
    // bound stays below 300.
    EXPECT_GT(distinct.size(), 250U);
    EXPECT_EQ(distinct.count(kHead + data), 1U);
    if (model == Model::weak) {
      EXPECT_EQ(distinct.count(kHead), 1U);
      EXPECT_EQ(distinct.count(kHead + std::string(data.size(), '\0')), 1U);
    } else {
      // Every page boundary is cut at before any sector between them.
      for (std::size_t end = 4096; end < data.size() + 4; end += 4096) {
        // The 256 page cuts, the whole write and cut 0 take 258 of the 300 states, which leaves 42
        // for sectors. A lower limit could push page cuts out and fail this check.
        EXPECT_EQ(distinct.count(kHead + data.substr(0, end - 4)), 1U) << end;
      }
    }
  }
}

}  // namespace
}  // namespace keslo::test
