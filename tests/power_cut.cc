/*
 * Turns a recorded log of file system calls into a trace of operations, and works out what a disk
 * could hold if the power failed between or within them. One class reads words, paths and raw
 * bytes from the log; another follows descriptors and names through the runs and appends an
 * operation for each change, sync or output. Two models then pick crash states, each a cut plus
 * the pieces that reached the disk, and a replay of those pieces over the starting files gives the
 * directory after the failure. Files are known by number throughout, so the builder and the replay
 * must number the starting files in the same order.
 */
#include "power_cut.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace keslo::test::powercut {
namespace {

// The weak model keeps or loses a write in pieces of this size, aligned to the file and not to the
// start of the write.
constexpr std::uint64_t kPage = 4096;

// Only the recorder writes logs, on Linux alone; where these flags do not
// exist, no log holds them.
#ifdef O_TMPFILE
bool isUnnamed(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }
#else
bool isUnnamed(int /*flags*/) { return false; }
#endif
#ifdef AT_EMPTY_PATH
// With this flag and an empty old path, link names the open descriptor itself, which is how a file
// created without a name gets one.
bool linksDescriptor(int flags) { return (flags & AT_EMPTY_PATH) != 0; }
#else
bool linksDescriptor(int /*flags*/) { return false; }
#endif
#ifdef RENAME_EXCHANGE
bool exchanges(int flags) { return (flags & RENAME_EXCHANGE) != 0; }
#else
bool exchanges(int /*flags*/) { return false; }
#endif
// The ordered model can cut a write short at multiples of this many bytes in the file.
constexpr std::uint64_t kSector = 512;
// The weak model tries every state of a cut with at most this many
// unsynced pieces, 2^n states, before the budget decides.
constexpr std::size_t kMostPiecesCounted = 30;

using Kind = Operation::Kind;
using Part = Piece::Part;

// Walks the recorder's log: a line of words, for a write followed by its
// bytes.
class LogReader {
 public:
  explicit LogReader(const std::string& log) : log_(log) {}

  [[nodiscard]] bool atEnd() const { return at_ >= log_.size(); }

  // Ends at a space or a newline. The space is consumed but the newline is left in place, so that
  // endLine() can check that the record had no further fields.
  std::string word() {
    std::size_t end = log_.find_first_of(" \n", at_);
    if (end == std::string::npos) fail("a record without its end");
    std::string word = log_.substr(at_, end - at_);
    at_ = log_[end] == ' ' ? end + 1 : end;
    return word;
  }

  long long number() {
    const std::string text = word();
    std::size_t used = 0;
    long long value = 0;
    try {
      // Both exceptions that stoll throws, for text without a number and for one out of range,
      // derive from logic_error, so both become a failure that gives the position in the log.
      value = std::stoll(text, &used);
    } catch (const std::logic_error&) {
      fail("not a number: " + text);
    }
    // stoll stops at the first character it can't use, so "12x" would pass as 12 without this
    // check.
    if (used != text.size()) fail("not a number: " + text);
    return value;
  }

  // A path: its length, a colon, its bytes.
  std::string path() {
    // The length comes first because a name may itself hold spaces, colons or newlines: "5:a b c
    // 0" gives the path "a b c" and leaves the reader at the 0.
    std::size_t colon = log_.find(':', at_);
    if (colon == std::string::npos) fail("a path without its length");
    const auto length = static_cast<std::size_t>(std::stoull(log_.substr(at_, colon - at_)));
    if (colon + 1 + length > log_.size()) fail("a path cut short");
    std::string path = log_.substr(colon + 1, length);
    at_ = colon + 1 + length;
    // Only a space is skipped; a newline after the last path of a record is left for endLine().
    if (at_ < log_.size() && log_[at_] == ' ') ++at_;
    return path;
  }

  void endLine() {
    if (at_ >= log_.size() || log_[at_] != '\n') fail("more on a line than its record holds");
    ++at_;
  }

  std::string bytes(std::size_t count) {
    // Compared with what is left of the log, not as at_ + count, so that a huge count can't wrap
    // around and pass.
    if (count > log_.size() - at_) fail("a write whose bytes are cut short");
    std::string bytes = log_.substr(at_, count);
    at_ += count;
    return bytes;
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("recorded log, at byte " + std::to_string(at_) + ": " + what);
  }

 private:
  // A reference, not a copy: the log must outlive the reader.
  const std::string& log_;
  std::size_t at_ = 0;
};

// What an open descriptor refers to.
struct Target {
  // What the builder doesn't follow, such as an unknown descriptor or a path in a subdirectory, is
  // "elsewhere", and writes, truncations and file syncs on it leave no operation in the trace.
  enum class Kind { elsewhere, file, directory, output } kind = Kind::elsewhere;
  // Index into the trace's fileNames and the builder's lengths_; it has a meaning only when kind
  // is file.
  int file = kNoFile;
};

// Where a path leads: a name in the directory (with the file it names, if
// any), the directory itself, or what a descriptor refers to.
struct Place {
  Target target{};
  // Empty unless the path is a plain name in the directory. It is set even when no file has that
  // name yet, which lets opened() create one and renamed() use it as a destination.
  std::string name{};
};

// Follows the runs of a log through the directory, in the order they made
// their calls, and keeps the changes.
class TraceBuilder {
 public:
  // Gives the files that exist before the first run the numbers 0, 1, 2 and so on in the order of
  // iteration. rebuild() counts through trace.before in the same way, so a change of order here
  // must be made there too.
  explicit TraceBuilder(const Files& before) {
    trace_.before = before;
    for (const auto& [name, contents] : before) {
      names_[name] = static_cast<int>(lengths_.size());
      trace_.fileNames.push_back(name);
      lengths_.push_back(contents.size());
    }
  }

  Trace read(const std::string& log) {
    LogReader reader(log);
    while (!reader.atEnd()) {
      const std::string call = reader.word();
      if (call == "start") {
        (void)reader.number();
        reader.endLine();
        trace_.runs++;
        // Descriptors belong to one process, so each run starts afresh with only standard output
        // known. The names and lengths stay, since the next run finds the directory as the last
        // one left it.
        descriptors_.clear();
        descriptors_[1] = Target{Target::Kind::output};
        continue;
      }
      if (trace_.runs == 0) reader.fail("a call before any run started");
      if (call == "open") {
        const int fd = static_cast<int>(reader.number());
        const int flags = static_cast<int>(reader.number());
        const int dirfd = static_cast<int>(reader.number());
        const std::string path = reader.path();
        reader.endLine();
        opened(fd, flags, place(dirfd, path));
      } else if (call == "write") {
        const int fd = static_cast<int>(reader.number());
        const long long offset = reader.number();
        const auto count = static_cast<std::size_t>(reader.number());
        reader.endLine();
        // The bytes are taken from the log whatever the descriptor refers to. Left unread, they
        // would be parsed as the next record.
        written(reader, target(fd), offset, reader.bytes(count));
      } else if (call == "truncate") {
        const Target file = target(static_cast<int>(reader.number()));
        const auto length = static_cast<std::uint64_t>(reader.number());
        reader.endLine();
        if (file.kind == Target::Kind::file) truncated(file.file, length);
      } else if (call == "fsync" || call == "fdatasync" || call == "syncfs") {
        const Target synced = target(static_cast<int>(reader.number()));
        reader.endLine();
        // syncfs counts as a sync of everything, whatever its descriptor refers to; the number is
        // read just to get past it.
        if (call == "syncfs") {
          add({.kind = Kind::syncAll, .call = "syncfs"});
        } else if (synced.kind == Target::Kind::file) {
          add({.kind = Kind::syncFile, .file = synced.file, .call = call + " " + label(synced.file)});
        } else if (synced.kind == Target::Kind::directory) {
          add({.kind = Kind::syncDirectory, .call = call + " of the directory"});
        }
      } else if (call == "sync_file_range") {
        // Starts the disk on a range and promises nothing: no change, no sync.
        for (int field = 0; field < 4; ++field) (void)reader.number();
        reader.endLine();
      } else if (call == "sync") {
        reader.endLine();
        add({.kind = Kind::syncAll, .call = "sync"});
      } else if (call == "link" || call == "rename") {
        const int oldDirfd = static_cast<int>(reader.number());
        const std::string oldPath = reader.path();
        const int newDirfd = static_cast<int>(reader.number());
        const std::string newPath = reader.path();
        const auto flags = static_cast<int>(reader.number());
        reader.endLine();
        if (call == "link") {
          // An empty path without the flag goes to place(), which reads it as the directory, and
          // linked() then ignores it because a directory is not a file.
          const bool emptyPath = linksDescriptor(flags) && oldPath.empty();
          linked(emptyPath ? target(oldDirfd) : place(oldDirfd, oldPath).target, place(newDirfd, newPath).name);
        } else {
          // Treated as a plain rename, an exchange would drop one of the two files from the trace,
          // so the log is refused instead.
          if (exchanges(flags)) reader.fail("RENAME_EXCHANGE is not followed");
          renamed(place(oldDirfd, oldPath), place(newDirfd, newPath).name);
        }
      } else if (call == "unlink") {
        const int dirfd = static_cast<int>(reader.number());
        const std::string path = reader.path();
        (void)reader.number();
        reader.endLine();
        unlinked(place(dirfd, path));
      } else if (call == "close") {
        descriptors_.erase(static_cast<int>(reader.number()));
        reader.endLine();
      } else if (call == "dup") {
        // The old descriptor comes first in the record, then the new one. The target is copied, so
        // closing either of them leaves the other usable.
        const Target old = target(static_cast<int>(reader.number()));
        descriptors_[static_cast<int>(reader.number())] = old;
        reader.endLine();
      } else {
        reader.fail("an unknown call: " + call);
      }
    }
    // The trace is moved out of the member, so a builder can read one log and is spent afterwards.
    return std::move(trace_);
  }

 private:
  void add(Operation operation) {
    // Runs are numbered from 0, while trace_.runs counts those started. read() refuses a call
    // before the first start, so the subtraction can't go below zero.
    operation.run = trace_.runs - 1;
    trace_.operations.push_back(std::move(operation));
  }

  Target target(int fd) const {
    auto it = descriptors_.find(fd);
    return it == descriptors_.end() ? Target{} : it->second;
  }

  std::string label(int file) const {
    const std::string& name = trace_.fileNames[static_cast<std::size_t>(file)];
    return name.empty() ? "the unnamed file " + std::to_string(file) : name;
  }

  // Adds to fileNames and lengths_ together, since one number indexes both. Numbers are not
  // reused: a file created again under an old name gets a new one, and the old contents stay with
  // the old number.
  int newFile(const std::string& name) {
    trace_.fileNames.push_back(name);
    lengths_.push_back(0);
    return static_cast<int>(lengths_.size() - 1);
  }

  // Resolves a path as the recorded process saw it, taking its working directory to be the
  // directory under test. "./a" and "a" both give the name a; "." gives the directory;
  // "/proc/self/fd/7" gives whatever descriptor 7 refers to, without a name; a path with any other
  // slash in it is not followed.
  Place place(int dirfd, std::string path) const {
    const std::string ownDescriptors = "/proc/self/fd/";
    if (path.starts_with(ownDescriptors)) {
      try {
        return Place{target(std::stoi(path.substr(ownDescriptors.size())))};
      } catch (const std::logic_error&) {
        return Place{};
      }
    }
    // A relative path counts only if it starts from the working directory or from a descriptor
    // open on the directory itself.
    if (dirfd != AT_FDCWD && target(dirfd).kind != Target::Kind::directory) return Place{};
    while (path.starts_with("./")) path.erase(0, 2);
    if (path == "." || path.empty()) return Place{Target{Target::Kind::directory}};
    if (path.find('/') != std::string::npos) return Place{};
    auto it = names_.find(path);
    return Place{it == names_.end() ? Target{} : Target{Target::Kind::file, it->second}, path};
  }

  void opened(int fd, int flags, const Place& place) {
    Target& opened = descriptors_[fd];
    // Tested before the rest because the path here names the directory to create the file in, not
    // the file. No operation is added: until linked() gives the file a name, the directory hasn't
    // changed.
    if (isUnnamed(flags)) {
      opened = place.target.kind == Target::Kind::directory ? Target{Target::Kind::file, newFile("")} : Target{};
    } else if (place.target.kind == Target::Kind::file) {
      opened = place.target;
      // Emptying a file on open is a change of its own, which a crash may keep or lose, so it goes
      // into the trace as a truncation to 0.
      if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY) truncated(opened.file, 0);
    } else if (!place.name.empty() && (flags & O_CREAT) != 0) {
      // Creation is recorded as a change of names, so a sync of the directory covers it and a sync
      // of the file alone does not.
      const int file = newFile(place.name);
      opened = Target{Target::Kind::file, file};
      names_[place.name] = file;
      add({.kind = Kind::rename, .names = {{place.name, file}}, .call = "create " + place.name});
    } else {
      opened = place.target;
    }
  }

  void written(const LogReader& reader, const Target& to, long long offset, std::string bytes) {
    if (to.kind == Target::Kind::output) {
      add({.kind = Kind::output, .data = std::move(bytes), .call = "write to standard output"});
      return;
    }
    if (to.kind != Target::Kind::file) return;
    // Checked after the write to standard output has returned, since such a write may have no
    // offset. A write to a file can't be replayed without one.
    if (offset < 0) reader.fail("a write to a file without an offset");
    const auto at = static_cast<std::uint64_t>(offset);
    std::uint64_t& length = lengths_[static_cast<std::size_t>(to.file)];
    // Computed before the bytes are moved into the operation. A write of 264 bytes at 4 to a file
    // 4 bytes long ends at 268, so it grows the file, and lengths_ becomes 268 once the comparison
    // has been made.
    const std::uint64_t end = at + bytes.size();
    std::ostringstream call;
    call << "write " << label(to.file) << " [" << at << ", " << end << ")";
    add({.kind = Kind::write,
         .file = to.file,
         .offset = at,
         .data = std::move(bytes),
         .grows = end > length,
         .call = call.str()});
    length = std::max(length, end);
  }

  // The operation's offset field holds the new length. That may be more than the old one, in which
  // case rebuild() fills the difference with NULs.
  void truncated(int file, std::uint64_t length) {
    add({.kind = Kind::truncate,
         .file = file,
         .offset = length,
         .call = "truncate " + label(file) + " to " + std::to_string(length)});
    lengths_[static_cast<std::size_t>(file)] = length;
  }

  // The call text is made before the file takes its new name, so that the listing can still say
  // which unnamed file was linked. Names the file already had are left in names_.
  void linked(const Target& from, const std::string& name) {
    if (from.kind != Target::Kind::file || name.empty()) return;
    std::string call = "link " + label(from.file) + " as " + name;
    names_[name] = from.file;
    trace_.fileNames[static_cast<std::size_t>(from.file)] = name;
    add({.kind = Kind::rename, .names = {{name, from.file}}, .call = std::move(call)});
  }

  void renamed(const Place& from, const std::string& name) {
    if (from.name.empty() || name.empty()) return;
    // A source that is not a known file still matters if it lands on the name of one: that file's
    // name is then gone. If neither is known, nothing in the trace changes.
    const int file = from.target.kind == Target::Kind::file ? from.target.file : kNoFile;
    if (file == kNoFile && names_.count(name) == 0) return;
    names_.erase(from.name);
    if (file == kNoFile) {
      names_.erase(name);
    } else {
      names_[name] = file;
      trace_.fileNames[static_cast<std::size_t>(file)] = name;
    }
    // Both halves of the rename are in one operation, so no crash state can hold one without the
    // other. The old name is removed first, which keeps the file when both names are the same.
    add({.kind = Kind::rename,
         .names = {{from.name, kNoFile}, {name, file}},
         .call = "rename " + from.name + " to " + name});
  }

  // Takes away the name and nothing else. The file keeps its number, so writes through a
  // descriptor still open on it are followed as before.
  void unlinked(const Place& place) {
    if (place.name.empty() || names_.count(place.name) == 0) return;
    names_.erase(place.name);
    add({.kind = Kind::rename, .names = {{place.name, kNoFile}}, .call = "unlink " + place.name});
  }

  Trace trace_;
  std::map<int, Target> descriptors_;
  std::map<std::string, int> names_;
  // The length of each file as the calls so far have left it, by file number; written() needs it
  // to tell whether a write grows the file.
  std::vector<std::uint64_t> lengths_;
};

bool changesFiles(const Operation& operation) {
  return operation.kind == Kind::write || operation.kind == Kind::truncate || operation.kind == Kind::rename;
}

// A write that starts past the end leaves NULs in the gap, as a sparse file reads.
void putBytes(std::string& contents, std::uint64_t at, std::string_view bytes) {
  const auto start = static_cast<std::size_t>(at);
  if (contents.size() < start + bytes.size()) contents.resize(start + bytes.size(), '\0');
  contents.replace(start, bytes.size(), bytes);
}

// The operations before a cut, parted into what finished syncs cover,
// which is on the disk whole, and the pieces of the rest, any of which the
// weak model may keep or lose.
struct Split {
  std::vector<Piece> synced;
  std::vector<Piece> unsynced;
};

Split split(const Trace& trace, std::size_t cut) {
  const std::vector<Operation>& operations = trace.operations;
  // Kept per file, because a sync of one file says nothing about another, nor about names, which
  // need a sync of the directory or of everything.
  std::vector<std::size_t> lastFileSync(trace.fileNames.size(), 0);
  std::size_t lastDirectorySync = 0;
  std::size_t lastSyncAll = 0;
  // Indices are counted from 1 here, so that 0 means no sync.
  for (std::size_t i = 0; i < cut; ++i) {
    const Operation& operation = operations[i];
    if (operation.kind == Kind::syncFile) lastFileSync[static_cast<std::size_t>(operation.file)] = i + 1;
    if (operation.kind == Kind::syncDirectory) lastDirectorySync = i + 1;
    if (operation.kind == Kind::syncAll) lastSyncAll = i + 1;
  }
  Split parts;
  for (std::size_t i = 0; i < cut; ++i) {
    const Operation& operation = operations[i];
    if (!changesFiles(operation)) continue;
    const std::size_t lastSync =
        std::max(lastSyncAll, operation.kind == Kind::rename ? lastDirectorySync
                                                             : lastFileSync[static_cast<std::size_t>(operation.file)]);
    // The operation must come before the sync. With a write at #0, its fsync at #1 and another
    // write at #2, lastSync is 2: the first write gives 1 < 2 and is synced, the second gives 3 <
    // 2 and is not.
    if (i + 1 < lastSync) {
      parts.synced.push_back({i});
    } else if (operation.kind != Kind::write) {
      parts.unsynced.push_back({i});
    } else {
      const std::uint64_t end = operation.offset + operation.data.size();
      // The new length is a piece apart from the data, and goes in front of it, so that a state
      // can have the file grown while its pages are lost and read as NULs.
      if (operation.grows) parts.unsynced.push_back({i, Part::length, operation.offset, end});
      for (std::uint64_t from = operation.offset; from < end;) {
        // Pages are those of the file: 200 bytes at offset 4000 become the pieces [4000, 4096) and
        // [4096, 4200).
        const std::uint64_t to = std::min(end, (from / kPage + 1) * kPage);
        parts.unsynced.push_back({i, Part::bytes, from, to});
        from = to;
      }
    }
  }
  return parts;
}

// kept runs parallel to parts.unsynced. The synced pieces are put in first and the kept ones after
// them, so the sort is needed to bring both back into the order of the calls, in which rebuild()
// replays them: a late synced write to one file may follow an unsynced change to another.
CrashState weakState(std::size_t cut, const Split& parts, const std::vector<bool>& kept) {
  CrashState state{cut, parts.synced};
  for (std::size_t i = 0; i < parts.unsynced.size(); ++i) {
    if (kept[i]) state.persisted.push_back(parts.unsynced[i]);
  }
  // Pieces of one operation stay in the order split() gave them.
  std::stable_sort(state.persisted.begin(), state.persisted.end(),
                   [](const Piece& a, const Piece& b) { return a.operation < b.operation; });
  return state;
}

// A uniform draw in [0, bound) from the raw engine, whose every output the
// standard fixes, so that a seed picks the same states with any library.
std::size_t below(std::mt19937& random, std::size_t bound) { return static_cast<std::size_t>(random() % bound); }

bool chance(std::mt19937& random, unsigned percent) { return random() % 100 < percent; }

// States in which the disk keeps the order of the calls: everything before the cut is there, and
// at most the last write is torn. The result can exceed limit, since the cuts between operations
// and those within small writes are not dropped.
std::vector<CrashState> orderedStates(const Trace& trace, std::size_t limit, std::uint32_t seed) {
  const std::vector<Operation>& operations = trace.operations;
  std::vector<CrashState> whole;
  std::vector<Piece> made;
  for (std::size_t cut = 0; cut <= operations.size(); ++cut) {
    whole.push_back({cut, made});
    if (cut < operations.size() && changesFiles(operations[cut])) made.push_back({cut});
  }
  // The last write cut short after any page, or any sector, of the file.
  std::vector<CrashState> partial;
  made.clear();
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const Operation& operation = operations[i];
    if (operation.kind == Kind::write) {
      const std::uint64_t end = operation.offset + operation.data.size();
      // Starts at the first sector boundary after the offset and stops short of the end, because
      // the complete write is already among the whole states. A write of 1000 bytes at 4 is cut at
      // 512 and nowhere else.
      for (std::uint64_t to = (operation.offset / kSector + 1) * kSector; to < end; to += kSector) {
        CrashState state{i + 1, made};
        state.persisted.push_back({i, Part::bytes, operation.offset, to});
        partial.push_back(std::move(state));
      }
    }
    if (changesFiles(operation)) made.push_back({i});
  }
  if (whole.size() + partial.size() > limit) {
    // Cuts between operations always, and every cut of a write of a page or
    // less (a descriptor, a header), however many the large writes have; of
    // the others, those at page boundaries first, then a fixed sample of
    // the sectors.
    auto rank = [&](const CrashState& state) {
      // The torn write was pushed last, so it is the one to rank by.
      const Piece& piece = state.persisted.back();
      if (operations[piece.operation].data.size() <= kPage) return 0;
      return piece.to % kPage == 0 ? 1 : 2;
    };
    std::stable_sort(partial.begin(), partial.end(),
                     [&](const CrashState& a, const CrashState& b) { return rank(a) < rank(b); });
    const auto small = static_cast<std::size_t>(
        std::count_if(partial.begin(), partial.end(), [&](const auto& s) { return rank(s) == 0; }));
    const auto pages = static_cast<std::size_t>(
        std::count_if(partial.begin(), partial.end(), [&](const auto& s) { return rank(s) <= 1; }));
    // With a limit of 100, 20 whole states, 10 small cuts, 50 cuts of rank 0 or 1 and 500 in all,
    // room is 80: the first 50 stay and 30 are drawn from the other 450. With 90 of rank 0 or 1,
    // the 10 small ones stay and 70 are drawn from the 80 at page boundaries.
    const std::size_t room = std::max(limit > whole.size() ? limit - whole.size() : 0, small);
    // A partial shuffle draws the states for [first, room) from [first, pool).
    const std::size_t first = pages >= room ? small : pages;
    const std::size_t pool = pages >= room ? pages : partial.size();
    std::mt19937 random(seed);
    for (std::size_t i = first; i < room && i + 1 < pool; ++i)
      std::swap(partial[i], partial[i + below(random, pool - i)]);
    partial.resize(std::min(partial.size(), room));
  }
  whole.insert(whole.end(), std::make_move_iterator(partial.begin()), std::make_move_iterator(partial.end()));
  // Stable, so that at each cut the state with the last write complete comes before those with it
  // torn.
  std::stable_sort(whole.begin(), whole.end(), [](const CrashState& a, const CrashState& b) { return a.cut < b.cut; });
  return whole;
}

// The pieces of one cut that a weak disk keeps, for the states tried first
// where a cut has too many to try them all.
std::vector<std::vector<bool>> extremes(const Trace& trace, const Split& parts) {
  const std::size_t count = parts.unsynced.size();
  // Applies a rule to each unsynced piece and gives the flags in the order weakState() expects.
  auto keep = [&](auto rule) {
    std::vector<bool> kept(count);
    for (std::size_t i = 0; i < count; ++i) kept[i] = rule(parts.unsynced[i]);
    return kept;
  };
  auto isName = [&](const Piece& piece) { return trace.operations[piece.operation].kind == Kind::rename; };
  // The order matters where a cut's share is less than five: the states at the front, nothing kept
  // and then everything kept, are the ones that get in. Two rules may give the same flags;
  // weakStates() drops the repeat.
  return {
      keep([](const Piece&) { return false; }),
      keep([](const Piece&) { return true; }),
      // Every grown file keeps its length, with NULs past its synced end.
      keep([](const Piece& piece) { return piece.part != Part::bytes; }),
      keep(isName),
      keep([&](const Piece& piece) { return !isName(piece); }),
  };
}

std::vector<CrashState> weakStates(const Trace& trace, std::size_t limit, std::uint32_t seed) {
  const std::size_t cuts = trace.operations.size() + 1;
  std::vector<Split> parts;
  std::vector<std::size_t> counts;
  for (std::size_t cut = 0; cut < cuts; ++cut) {
    parts.push_back(split(trace, cut));
    const std::size_t pieces = parts.back().unsynced.size();
    // Past the limit the count stands at SIZE_MAX, which sorts such cuts last and keeps the shift
    // within the width of the type.
    counts.push_back(pieces <= kMostPiecesCounted ? std::size_t{1} << pieces : SIZE_MAX);
  }
  // The budget goes to the cuts with the fewest states first, each taking
  // all of its states or an even share of what is left.
  std::vector<std::size_t> order(cuts);
  for (std::size_t i = 0; i < cuts; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return counts[a] < counts[b]; });
  std::vector<std::size_t> shares(cuts);
  std::size_t left = limit;
  for (std::size_t i = 0; i < cuts; ++i) {
    // With a limit of 100 and cuts of 1, 4 and 1024 states, the shares are 1 (of 33 offered), 4
    // (of 49) and 95. What small cuts leave over passes to the large ones. Each cut gets at least
    // one state, even if that takes the total past the limit.
    const std::size_t share = std::max<std::size_t>(1, left / (cuts - i));
    shares[order[i]] = std::min(counts[order[i]], share);
    // Clamped because of that minimum of one: when left is already 0, a plain subtraction would
    // wrap around.
    left -= std::min(left, shares[order[i]]);
  }

  std::mt19937 random(seed);
  std::vector<CrashState> states;
  for (std::size_t cut = 0; cut < cuts; ++cut) {
    const Split& cutParts = parts[cut];
    const std::size_t count = cutParts.unsynced.size();
    if (shares[cut] == counts[cut]) {
      // Each bit of the mask stands for one piece: mask 5, binary 101, keeps pieces 0 and 2 and
      // loses the rest.
      for (std::size_t mask = 0; mask < counts[cut]; ++mask) {
        std::vector<bool> kept(count);
        for (std::size_t i = 0; i < count; ++i) kept[i] = ((mask >> i) & 1U) != 0;
        states.push_back(weakState(cut, cutParts, kept));
      }
      continue;
    }
    std::set<std::vector<bool>> tried;
    for (const std::vector<bool>& kept : extremes(trace, cutParts)) {
      if (tried.size() < shares[cut] && tried.insert(kept).second) states.push_back(weakState(cut, cutParts, kept));
    }
    // At random: about half the pieces kept, or a quarter, or three
    // quarters, so that states near both extremes come up too.
    const unsigned percents[] = {50, 25, 75};
    // Draws may repeat a state already tried, so the attempts are bounded at four times the share.
    // A cut can therefore end with fewer states than its share.
    for (std::size_t attempt = 0; tried.size() < shares[cut] && attempt < 4 * shares[cut]; ++attempt) {
      std::vector<bool> kept(count);
      for (std::size_t i = 0; i < count; ++i) kept[i] = chance(random, percents[attempt % 3]);
      if (tried.insert(kept).second) states.push_back(weakState(cut, cutParts, kept));
    }
  }
  return states;
}

// "0-3, 7, 9-11" for the indices of `flags` that are set.
std::string ranges(const std::vector<bool>& flags) {
  std::ostringstream out;
  const char* separator = "";
  for (std::size_t i = 0; i < flags.size();) {
    if (!flags[i]) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end + 1 < flags.size() && flags[end + 1]) ++end;
    out << separator << i;
    if (end > i) out << "-" << end;
    separator = ", ";
    i = end + 1;
  }
  return out.str();
}

}  // namespace

Trace readTrace(const std::string& log, const Files& before) { return TraceBuilder(before).read(log); }

// Without syncs, split() finds every change before a cut unsynced. Removing operations shifts the
// indices, so a cut or a crash state made from the original trace doesn't fit the result.
Trace withoutSyncs(Trace trace) {
  std::erase_if(trace.operations, [](const Operation& operation) {
    return operation.kind == Kind::syncFile || operation.kind == Kind::syncDirectory || operation.kind == Kind::syncAll;
  });
  return trace;
}

// Collects what one run had written to standard output when the power went. Output is not a piece
// of any crash state, so it has to be asked for separately.
std::string outputBefore(const Trace& trace, std::size_t run, std::size_t cut) {
  std::string output;
  for (std::size_t i = 0; i < cut && i < trace.operations.size(); ++i) {
    const Operation& operation = trace.operations[i];
    if (operation.kind == Kind::output && operation.run == run) output += operation.data;
  }
  return output;
}

// The state with no power failure at all: the cut is after the last operation and each change is
// kept whole.
CrashState completed(const Trace& trace) {
  CrashState state{trace.operations.size()};
  for (std::size_t i = 0; i < trace.operations.size(); ++i) {
    if (changesFiles(trace.operations[i])) state.persisted.push_back({i});
  }
  return state;
}

// Replays the persisted pieces in the order given, over the files the trace started with. Contents
// are kept by number and names apart from them, so data written before a rename follows the file
// to its new name.
Files rebuild(const Trace& trace, const CrashState& state) {
  std::vector<std::string> contents(trace.fileNames.size());
  std::map<std::string, int> names;
  int file = 0;
  for (const auto& [name, bytes] : trace.before) {
    contents[static_cast<std::size_t>(file)] = bytes;
    names[name] = file++;
  }
  for (const Piece& piece : state.persisted) {
    const Operation& operation = trace.operations[piece.operation];
    switch (operation.kind) {
      case Kind::write: {
        std::string& bytes = contents[static_cast<std::size_t>(operation.file)];
        // A whole operation is written at its offset, while a page or a torn write takes its part
        // of the data. A length piece only extends the file, with NULs where pages were lost. A
        // page kept past the end extends the file by itself, even if the length piece was lost.
        if (piece.part == Part::whole) {
          putBytes(bytes, operation.offset, operation.data);
        } else if (piece.part == Part::bytes) {
          const auto skip = static_cast<std::size_t>(piece.from - operation.offset);
          putBytes(bytes, piece.from,
                   std::string_view(operation.data).substr(skip, static_cast<std::size_t>(piece.to - piece.from)));
        } else if (bytes.size() < piece.to) {
          bytes.resize(static_cast<std::size_t>(piece.to), '\0');
        }
        break;
      }
      case Kind::truncate:
        contents[static_cast<std::size_t>(operation.file)].resize(static_cast<std::size_t>(operation.offset), '\0');
        break;
      case Kind::rename:
        for (const auto& [name, named] : operation.names) {
          if (named == kNoFile) {
            names.erase(name);
          } else {
            names[name] = named;
          }
        }
        break;
      default:
        break;
    }
  }
  Files files;
  // Only files that have a name at the end appear. One whose creation or link was lost is gone,
  // whatever was written to it, and one with two names appears under both.
  for (const auto& [name, named] : names) files[name] = contents[static_cast<std::size_t>(named)];
  return files;
}

const char* modelName(Model model) { return model == Model::ordered ? "ordered" : "weak"; }

// GoogleTest finds this by the type of its argument and uses it to print a Model in test names and
// failure messages.
void PrintTo(Model model, std::ostream* out) { *out << modelName(model); }

std::vector<CrashState> crashStates(const Trace& trace, Model model, std::size_t limit, std::uint32_t seed) {
  return model == Model::ordered ? orderedStates(trace, limit, seed) : weakStates(trace, limit, seed);
}

// Counts the states there are without a limit, so its loops must match those of orderedStates()
// and split(). A trace of one write of 1000 bytes at 4 that grows its file has 3 ordered states,
// two cuts and one tear, and 5 weak ones: 1 before the write, and 4 from its length and its single
// page.
double stateCount(const Trace& trace, Model model) {
  double count = 0;
  if (model == Model::ordered) {
    count = static_cast<double>(trace.operations.size() + 1);
    for (const Operation& operation : trace.operations) {
      if (operation.kind != Kind::write) continue;
      const std::uint64_t end = operation.offset + operation.data.size();
      for (std::uint64_t to = (operation.offset / kSector + 1) * kSector; to < end; to += kSector) count += 1;
    }
    return count;
  }
  for (std::size_t cut = 0; cut <= trace.operations.size(); ++cut) {
    count += std::ldexp(1.0, static_cast<int>(split(trace, cut).unsynced.size()));
  }
  return count;
}

std::string stateCountText(const Trace& trace, Model model) {
  // The weak model's count, a sum of powers of 2, is kept as its log2: the
  // powers of a long workload are past what a double holds.
  double log2Count = 0;
  if (model == Model::ordered) {
    log2Count = std::log2(stateCount(trace, model));
  } else {
    std::vector<std::size_t> powers;
    for (std::size_t cut = 0; cut <= trace.operations.size(); ++cut)
      powers.push_back(split(trace, cut).unsynced.size());
    const std::size_t most = *std::max_element(powers.begin(), powers.end());
    double sum = 0;
    // The largest power is taken out of the sum, so each term is at most 1. Powers 0, 2 and 2 give
    // 0.25 + 1 + 1 = 2.25, and 2 + log2(2.25) is about 3.17, the log2 of 9 states.
    for (const std::size_t power : powers) sum += std::ldexp(1.0, -static_cast<int>(most - power));
    log2Count = static_cast<double>(most) + std::log2(sum);
  }
  std::ostringstream out;
  // Below 2^40 the count is turned back into a whole number; above it the exponent is shown,
  // rounded down.
  if (log2Count < 40) {
    out << static_cast<std::uint64_t>(std::llround(std::exp2(log2Count)));
  } else {
    out << "about 2^" << static_cast<std::uint64_t>(log2Count);
  }
  return out.str();
}

// Numbers the operations from 0, as describe() does, so that its "#3" can be looked up in this
// list.
std::string listOperations(const Trace& trace) {
  std::ostringstream out;
  for (std::size_t i = 0; i < trace.operations.size(); ++i) {
    const Operation& operation = trace.operations[i];
    out << "  #" << i << " run " << operation.run << ": " << operation.call << "\n";
  }
  return out.str();
}

std::string describe(const Trace& trace, Model model, const CrashState& state) {
  std::ostringstream out;
  const std::vector<Operation>& operations = trace.operations;
  if (state.cut == 0) {
    out << "the power went before the first operation";
  } else {
    const Operation& last = operations[state.cut - 1];
    out << "the power went after #" << state.cut - 1 << " (" << last.call << ") of run " << last.run;
  }
  if (model == Model::ordered) {
    // In the ordered model a bytes piece can only be the last one, and it means that the write was
    // torn.
    if (!state.persisted.empty() && state.persisted.back().part == Part::bytes) {
      const Piece& piece = state.persisted.back();
      out << ", which reached the disk only up to byte " << piece.to;
    }
    return out.str();
  }
  // The pieces are worked out again from the cut, so the state must come from this same trace.
  const Split parts = split(trace, state.cut);
  if (parts.unsynced.empty()) return out.str() + "; every change was synced";
  out << "; of what no sync covered:";
  using Key = std::tuple<std::size_t, Part, std::uint64_t>;
  // Within one cut, the operation, the part and the start identify a piece; its end follows from
  // these.
  std::set<Key> persisted;
  for (const Piece& piece : state.persisted) persisted.emplace(piece.operation, piece.part, piece.from);
  for (std::size_t i = 0; i < parts.unsynced.size();) {
    const std::size_t operation = parts.unsynced[i].operation;
    bool lengthKept = false;
    bool hasLength = false;
    std::vector<bool> pages;
    std::size_t end = i;
    // split() puts the pieces of one operation side by side, so one pass gathers them. A
    // truncation or a change of names has a single piece, which lands in pages and is reported as
    // kept or lost.
    for (; end < parts.unsynced.size() && parts.unsynced[end].operation == operation; ++end) {
      const Piece& piece = parts.unsynced[end];
      const bool kept = persisted.count({operation, piece.part, piece.from}) != 0;
      if (piece.part == Part::length) {
        hasLength = true;
        lengthKept = kept;
      } else {
        pages.push_back(kept);
      }
    }
    out << "\n  #" << operation << " " << operations[operation].call << ": ";
    const auto keptPages = static_cast<std::size_t>(std::count(pages.begin(), pages.end(), true));
    if (operations[operation].kind != Kind::write) {
      out << (keptPages > 0 ? "kept" : "lost");
    } else {
      if (keptPages == pages.size()) {
        out << "all " << pages.size() << " pages kept";
      } else if (keptPages == 0) {
        out << "none of " << pages.size() << " pages kept";
      } else {
        // Pages are counted from the first one the write touches, not from the start of the file.
        out << "of pages 0-" << pages.size() - 1 << ", " << ranges(pages) << " kept";
      }
      if (hasLength) out << (lengthKept ? ", its new length kept" : ", its new length lost");
    }
    i = end;
  }
  return out.str();
}

}  // namespace keslo::test::powercut
