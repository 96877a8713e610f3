// A power-cut simulator for keslo's tests. The recorder (shims/recorder.cc)
// logs the calls of real keslo runs; this reads that log as a list of
// changes to one directory and its files, and rebuilds the files that a
// power cut at any moment could leave on the disk, under two models:
//
//   ordered  the disk takes the changes in the order they were made; the
//            power goes between any two of them, and the last write may
//            have reached the disk only in part: a first few of its pages
//            (4096 bytes each) or, separately, of its sectors (512 bytes).
//   weak     what a file's last finished sync covered is on the disk, and
//            of its later writes any subset of 4096-byte pieces (split at
//            the pages of the file); a write that made the file longer may
//            have left its new length with NULs in place of its bytes. Each
//            change of a name (creation, link, rename, unlink) after the
//            directory's last finished sync may or may not have stayed.
//
// A block that a file gained and whose bytes never arrived reads back as
// NULs, never as what the disk held there before.
//
// The files in the directory before the first run are taken as on the
// disk whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace keslo::test::powercut {

// The files of a directory: name, then contents.
using Files = std::map<std::string, std::string>;

// No file: a name that an operation removes.
inline constexpr int kNoFile = -1;

// One change that a run made, with what it was made to.
struct Operation {
  enum class Kind {
    write,          // `data` written to `file` at `offset`
    truncate,       // `file` cut, or grown with NULs, to `offset` bytes
    syncFile,       // fsync or fdatasync of `file`
    syncDirectory,  // fsync of the directory
    syncAll,        // syncfs or sync: every file and the directory
    rename,         // `names` changed at once, each to a file or to kNoFile
    output,         // `data` written to standard output
  };
  Kind kind = Kind::write;
  std::size_t run = 0;  // the recorded run that made it, from 0
  int file = kNoFile;
  std::uint64_t offset = 0;
  std::string data{};
  std::vector<std::pair<std::string, int>> names{};
  bool grows = false;  // a write that made its file longer
  std::string call{};  // what keslo called, for reports
};

struct Trace {
  Files before;  // files 0, 1, ... in the order of their names
  std::vector<Operation> operations;
  std::vector<std::string> fileNames;  // the name each file was last given, for reports
  std::size_t runs = 0;
};

// Reads the log the recorder wrote of runs in a directory that held
// `before` (and files that no run wrote to, which are left out). Only
// changes to that directory and its files are kept, and writes to standard
// output. Throws std::runtime_error for a log it cannot follow.
[[nodiscard]] Trace readTrace(const std::string& log, const Files& before);

// The trace with every sync taken out, as if keslo never synced.
[[nodiscard]] Trace withoutSyncs(Trace trace);

// What standard output of `run` had received before operation `cut`.
[[nodiscard]] std::string outputBefore(const Trace& trace, std::size_t run, std::size_t cut);

// A part of an operation that reached the disk.
struct Piece {
  enum class Part {
    whole,   // the whole operation
    bytes,   // the bytes of a write that fall in [from, to) of its file
    length,  // the new length of a write that made the file longer, with
             // NULs wherever its bytes did not arrive
  };
  std::size_t operation = 0;
  Part part = Part::whole;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool operator==(const Piece&) const = default;
};

// One state a power cut can leave: the operations before `cut` had been
// made, and of them `persisted` reached the disk (in the order they were
// made; of one operation, a length before its bytes).
struct CrashState {
  std::size_t cut = 0;
  std::vector<Piece> persisted{};
};

// The state once every operation has reached the disk.
[[nodiscard]] CrashState completed(const Trace& trace);

// The files on the disk in `state`.
[[nodiscard]] Files rebuild(const Trace& trace, const CrashState& state);

enum class Model { ordered, weak };

[[nodiscard]] const char* modelName(Model model);
// For GoogleTest, which would print the number.
void PrintTo(Model model, std::ostream* out);

// The states `model` allows after any cut: all of them where they number
// at most `limit`, else `limit` of them, chosen with the fixed `seed`. The
// ordered model keeps every cut between operations and every cut short
// write of a page or less (so a few more than `limit` where these alone
// are more), then page cuts of larger writes, then a sample of sectors. The
// weak model spends the budget evenly over the cuts, all states of a cut
// where they are few; where they are many, the extremes (nothing unsynced
// kept; all of it; lengths and names only, every grown file NULs past its
// synced end) and a sample at random.
[[nodiscard]] std::vector<CrashState> crashStates(const Trace& trace, Model model, std::size_t limit,
                                                  std::uint32_t seed);

// How many states `model` allows after all the cuts together, where
// crashStates takes no more than it is given; huge for the weak model.
[[nodiscard]] double stateCount(const Trace& trace, Model model);
// That count for a report: exact where it is small, else "about 2^n".
[[nodiscard]] std::string stateCountText(const Trace& trace, Model model);

// The operations of the trace, one a line, numbered as describe() names
// them, for a report.
[[nodiscard]] std::string listOperations(const Trace& trace);

// A few lines that say where the power went and what of the unsynced
// operations reached the disk.
[[nodiscard]] std::string describe(const Trace& trace, Model model, const CrashState& state);

}  // namespace keslo::test::powercut
