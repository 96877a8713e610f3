// Power cuts on real file systems, in a virtual machine (tests/realfs/run
// starts it). dm-log-writes sits over the data disk and logs every write
// that reaches it, in the order the disk took them, with the flushes; this
// program runs keslo's workload there, marking the log after each success
// keslo prints, then replays the log onto a scratch disk to each state a
// power cut could leave, lets the file system's own check and mount recover
// it, and checks what keslo promised, as the simulator does
// (power_cut_test.cc):
//
//   C1  every entry whose success was printed is listed and extracts byte
//       for byte;
//   C2  list does not fail to load the archive, and archive.bin is missing
//       only before the first success;
//   C3  a further append of a new file succeeds, and then every entry of C1
//       and the new one still extract;
//   C4  no entry that was never acknowledged is listed and extracts
//       "successfully" with bytes other than the ones appended;
//   E1  every file whose extraction was reported is there with its bytes.
//
//   keslo_realfs workload DIR DEVICE      the recorded runs, in DIR on the
//                                         file system over dm-log-writes DEVICE
//   keslo_realfs check LOG DISK COPIES FS MOUNT WORKER WORKERS RANDOM SEED SKIP EVERY
//                                         replays the states of the log whose
//                                         number is WORKER modulo WORKERS onto
//                                         DISK (with a snapshot on the disk
//                                         COPIES) and checks each, but for
//                                         the first SKIP of them; one line each
//   keslo_realfs failing DISK MOUNT       an append to ext4 on DISK whose
//                                         first 8 MiB the disk fails to write
//   keslo_realfs plan LOG RANDOM SEED EVERY
//                                         the number of states of the log
//                                         (EVERY: 1, or n for only every n-th
//                                         flush and FUA write, as in check)
//   keslo_realfs image LOG IMAGE STATE RANDOM SEED EVERY
//                                         writes one state into an image file,
//                                         to look into it by hand
//
// The log (the kernel's device-mapper/log-writes.rst): sector 0 holds
//
//   struct log_write_super { le64 magic, version, nr_entries; le32 sectorsize; };
//
// and from the next sector (of sectorsize bytes) on, each entry is a sector
// that starts with
//
//   struct log_write_entry { le64 sector, nr_sectors, flags, data_len; };
//
// followed, for a mark, by its name (data_len bytes) in the same sector; a
// write's nr_sectors sectors of data come in the sectors after its entry (a
// discard has none). The flags are FLUSH 1, FUA 2, DISCARD 4, MARK 8.
// dm-log-writes logs a write once it has completed, but only at the next
// flush, just before the flush's entry; FUA writes and marks it logs at
// once. So the entries up to a flush are all on the disk; after it, the
// FUA writes; of the others between two flushes, which were in the disk's
// cache, any part.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "message/messages.h"

namespace keslo::test::realfs {
namespace {

// --- the workload --------------------------------------------------------

struct Entry {
  std::string name;
  std::size_t size;
  unsigned seed;
};

// Appended in this order, the first making the archive; `next` after a torn
// tail was left, so that its append repairs it.
const std::vector<Entry>& appendedEntries() {
  static const std::vector<Entry> entries{{"tiny", 1, 11},
                                          {"small", 5000, 12},
                                          {"medium", 70000, 13},
                                          {"big", std::size_t{3} << 20, 14},
                                          // Past 16 MiB, where the copy waits
                                          // for its first steps to reach the disk.
                                          {"huge", std::size_t{20} << 20, 16},
                                          {"next", 20000, 15}};
  return entries;
}
// Extracted into a new file once its source is gone.
constexpr std::string_view kExtracted = "medium";
// What an append killed in its descriptor would have left: this many bytes
// of a descriptor of this name.
constexpr std::string_view kTornName = "torn";
constexpr std::size_t kTornPart = 100;
// The new file that check C3 appends.
const Entry kFurther{"further", 3000, 99};

// The same bytes as the simulator's (support.cc).
std::string patternBytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t state = seed * 2654435761U + 1;
  for (char& byte : out) {
    state = state * 1103515245U + 12345U;
    byte = static_cast<char>(state >> 24);
  }
  return out;
}

std::string bytesOf(const Entry& entry) { return patternBytes(entry.size, entry.seed); }

const Entry* entryNamed(std::string_view name) {
  for (const Entry& entry : appendedEntries()) {
    if (entry.name == name) return &entry;
  }
  return name == kFurther.name ? &kFurther : nullptr;
}

// A message of messages.h with its %s and %d filled in.
std::string filled(std::string_view text, const std::string& name, std::uint64_t number = 0) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
      out += name;
      ++i;
    } else if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 'd') {
      out += std::to_string(number);
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string appendedMessage(const Entry& entry) {
  return filled(message::kAppendSucceeded.eucKr, entry.name, entry.size);
}
std::string extractedMessage(const Entry& entry) {
  return filled(message::kExtractSucceeded.eucKr, entry.name, entry.size);
}

// --- files and runs ------------------------------------------------------

std::string readFile(const std::string& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

void writeAll(int fd, std::string_view bytes, const std::string& what) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot write " + what + ": " + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Writes `path` afresh and syncs it, if `sync`.
void writeFile(const std::string& path, std::string_view bytes, bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  writeAll(fd, bytes, path);
  if (sync && ::fsync(fd) != 0) throw std::runtime_error("cannot sync " + path);
  ::close(fd);
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
  bool timedOut = false;
};

// When the last step ended (a program run, a state begun), for the
// watchdog of the checks.
std::atomic<std::chrono::steady_clock::rep> lastStep{0};

void stepEnded() { lastStep = std::chrono::steady_clock::now().time_since_epoch().count(); }

std::chrono::steady_clock::duration sinceLastStep() {
  return std::chrono::steady_clock::now().time_since_epoch() - std::chrono::steady_clock::duration(lastStep.load());
}

// Runs `argv` in `dir` with `environment` added, standard output captured
// and standard error in a file beside it; killed after `timeout`.
RunResult run(const std::string& dir, const std::vector<std::string>& argv,
              const std::vector<std::string>& environment = {},
              std::chrono::seconds timeout = std::chrono::seconds(120)) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string errPath = "/tmp/realfs-err-" + std::to_string(::getpid());
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    const int none = ::open("/dev/null", O_RDONLY);
    if (none >= 0) ::dup2(none, STDIN_FILENO);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    // The checks read keslo's messages in EUC-KR.
    ::unsetenv("KESLO_CHARSET");
    for (const std::string& variable : environment) ::putenv(const_cast<char*>(variable.c_str()));
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    pollfd readable{out[0], POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.err = readFile(errPath);
  ::unlink(errPath.c_str());
  stepEnded();
  return result;
}

// Bytes shown with everything but printable ASCII escaped, for reports.
std::string shown(std::string_view bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\') {
      out += c;
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    }
  }
  return out + "\"";
}

// --- recording -------------------------------------------------------------

std::string keslo() {
  const char* given = std::getenv("KESLO");
  return given != nullptr ? given : "keslo";
}

void mark(const std::string& device, const std::string& name) {
  const RunResult result = run("/", {"dmsetup", "message", device, "0", "mark", name});
  if (result.status != 0) throw std::runtime_error("dmsetup could not mark " + name + ": " + result.out + result.err);
}

void syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("cannot sync " + dir);
  ::close(fd);
}

// The recorded runs. The sources are written and synced before the mark
// "start"; each printed success is followed by a mark "ack-NAME" (an
// append) or "ext-NAME" (an extraction). KESLO_REALFS_PRELOAD, where set,
// is preloaded into keslo's runs alone.
int workload(const std::string& dir, const std::string& device) {
  std::vector<std::string> environment;
  if (const char* preload = std::getenv("KESLO_REALFS_PRELOAD"); preload != nullptr && *preload != '\0') {
    environment.push_back(std::string("LD_PRELOAD=") + preload);
  }
  for (const Entry& entry : appendedEntries()) writeFile(dir + "/" + entry.name, bytesOf(entry), true);
  syncDirectory(dir);
  ::sync();
  mark(device, "start");
  const auto append = [&](const Entry& entry) {
    const RunResult result = run(dir, {keslo(), "append", entry.name}, environment);
    if (result.status != 0 || !result.out.ends_with(appendedMessage(entry)) || !result.err.empty()) {
      throw std::runtime_error("append " + entry.name + " printed " + shown(result.out) + shown(result.err) +
                               ", status " + std::to_string(result.status));
    }
    mark(device, "ack-" + entry.name);
  };
  const std::vector<Entry>& entries = appendedEntries();
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) append(entries[i]);
  // Part of a descriptor at the end, as an append killed while it wrote one
  // leaves it; the next append cuts it off first.
  {
    std::string torn(kTornName);
    torn.resize(kTornPart, '\0');
    const std::string path = dir + "/archive.bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    writeAll(fd, torn, path);
    if (::fsync(fd) != 0) throw std::runtime_error("cannot sync " + path);
    ::close(fd);
    mark(device, "torn");
  }
  append(entries.back());
  const Entry& extracted = *entryNamed(kExtracted);
  if (::unlink((dir + "/" + extracted.name).c_str()) != 0) throw std::runtime_error("cannot remove the source");
  syncDirectory(dir);
  mark(device, "gone-" + extracted.name);
  const RunResult result = run(dir, {keslo(), "extract", extracted.name}, environment);
  if (result.status != 0 || result.out != extractedMessage(extracted) || !result.err.empty()) {
    throw std::runtime_error("extract printed " + shown(result.out) + shown(result.err));
  }
  mark(device, "ext-" + extracted.name);
  std::printf("workload done\n");
  return 0;
}

// --- the log -----------------------------------------------------------------

constexpr std::uint64_t kLogMagic = 0x6a736677736872ULL;
constexpr std::uint64_t kFlush = 1;
constexpr std::uint64_t kFua = 2;
constexpr std::uint64_t kDiscard = 4;
constexpr std::uint64_t kMark = 8;

struct LogEntry {
  std::uint64_t sector = 0;  // in bytes from here on: offset on the disk
  std::uint64_t length = 0;  // bytes
  std::uint64_t flags = 0;
  std::uint64_t data = 0;  // where its data starts in the log
  std::string mark;
};

std::uint64_t le64(const std::string& bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

struct Log {
  std::string bytes;  // the log disk, as far as the entries go
  std::vector<LogEntry> entries;
};

std::string readAt(int fd, std::uint64_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the log ends short");
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

Log readLog(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open the log " + path);
  const std::string super = readAt(fd, 0, 512);
  if (le64(super, 0) != kLogMagic) throw std::runtime_error("not a dm-log-writes log: " + path);
  const std::uint64_t count = le64(super, 16);
  std::uint32_t sectorSize = 0;
  for (int i = 3; i >= 0; --i) sectorSize = (sectorSize << 8) | static_cast<unsigned char>(super[24 + i]);
  if (sectorSize < 512 || sectorSize > 65536)
    throw std::runtime_error("a log of sectors of " + std::to_string(sectorSize));
  Log log;
  std::uint64_t position = sectorSize;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string head = readAt(fd, position, sectorSize);
    LogEntry entry;
    entry.sector = le64(head, 0) * sectorSize;
    entry.length = le64(head, 8) * sectorSize;
    entry.flags = le64(head, 16);
    const std::uint64_t dataLength = le64(head, 24);
    if ((entry.flags & kMark) != 0) entry.mark = head.substr(32, std::min<std::uint64_t>(dataLength, sectorSize - 32));
    position += sectorSize;
    entry.data = position;
    if ((entry.flags & kDiscard) == 0) position += entry.length;
    log.entries.push_back(entry);
  }
  log.bytes = readAt(fd, 0, position);
  ::close(fd);
  return log;
}

// --- states ------------------------------------------------------------------

constexpr std::uint64_t kPiece = 4096;

// One state a power cut can leave: every entry before `whole` whole, and
// of the later ones those in `parts`, each whole (an empty list) or in the
// 4096-byte pieces of the disk listed.
struct State {
  std::string kind;  // "flush", "fua", "mark", "end" or "random"
  std::size_t whole = 0;
  std::map<std::size_t, std::vector<std::uint64_t>> parts;
  std::size_t cut = 0;  // entries before it were logged when the power went
};

// Every flush, FUA write and mark after the mark "start" (but for a
// thinned run, of the flushes and FUA writes only every `every`-th), the
// end, and `randomCount` random states between flushes.
std::vector<State> plan(const Log& log, std::size_t randomCount, std::uint32_t seed, std::size_t every) {
  if (every == 0) throw std::runtime_error("every must be at least 1");
  const std::vector<LogEntry>& entries = log.entries;
  std::size_t start = entries.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].mark == "start") start = i;
  }
  if (start == entries.size()) throw std::runtime_error("the log has no mark \"start\"");
  std::vector<State> states;
  std::size_t syncs = 0;
  for (std::size_t i = start + 1; i < entries.size(); ++i) {
    const std::uint64_t flags = entries[i].flags;
    if ((flags & (kFlush | kFua | kMark)) == 0) continue;
    if ((flags & kMark) == 0 && syncs++ % every != 0) continue;
    states.push_back({(flags & kFlush) != 0 ? "flush" : (flags & kFua) != 0 ? "fua" : "mark", i + 1, {}, i + 1});
  }
  states.push_back({"end", entries.size(), {}, entries.size()});
  // The stretches between two flushes that hold writes no flush has
  // covered: before the next flush, any part of them may be on the disk,
  // with every FUA write and mark among them.
  struct Stretch {
    std::size_t from, to;  // after the flush at from - 1, up to the flush at to
    std::vector<std::size_t> cached;
  };
  std::vector<Stretch> stretches;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= entries.size(); ++i) {
    if (i < entries.size() && (entries[i].flags & kFlush) == 0) continue;
    Stretch stretch{from, i, {}};
    for (std::size_t k = from; k < i; ++k) {
      if ((entries[k].flags & (kFua | kMark)) == 0 && entries[k].length > 0) stretch.cached.push_back(k);
    }
    if (i > start && !stretch.cached.empty()) stretches.push_back(stretch);
    from = i + 1;
  }
  if (stretches.empty()) return states;
  std::mt19937 random(seed);
  // The stretches in turn, so that each gets its share of the states, and
  // in each the cached writes kept whole on one visit and in 4 KiB pieces
  // on the next: the kind goes by the stretch and the visit together, where
  // by the state's number alone over an even number of stretches each
  // stretch would only ever get one kind.
  const std::size_t windows = stretches.size();
  for (std::size_t n = 0; n < randomCount; ++n) {
    const Stretch& stretch = stretches[n % windows];
    const bool inPieces = ((n % windows + n / windows) & 1) != 0;
    State state{"random", stretch.from, {}, stretch.to};
    // Every FUA write and mark of the stretch, then each cached write
    // kept or not, with the odds drawn per state.
    const unsigned keepOdds = random() % 4;  // of 4: 0 keeps none, 3 keeps three in four
    for (std::size_t k = stretch.from; k < stretch.to; ++k) {
      const LogEntry& entry = log.entries[k];
      if ((entry.flags & (kFua | kMark)) != 0 || entry.length == 0) {
        state.parts[k] = {};
        continue;
      }
      const unsigned draw = random() % 4;
      if (draw >= keepOdds + 1 && keepOdds < 3) continue;
      if (entry.length > kPiece && inPieces) {
        std::vector<std::uint64_t> pieces;
        for (std::uint64_t at = entry.sector / kPiece * kPiece; at < entry.sector + entry.length; at += kPiece) {
          if (random() % 2 == 0) pieces.push_back(at);
        }
        if (!pieces.empty()) state.parts[k] = pieces;
      } else {
        state.parts[k] = {};
      }
    }
    states.push_back(std::move(state));
  }
  return states;
}

void writeAt(int fd, const char* bytes, std::uint64_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot write the scratch disk: " + std::string(std::strerror(errno)));
    bytes += n;
    size -= static_cast<std::uint64_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
}

// Zeros on a disk, or in an image of one (a regular file).
void zeroOut(int fd, std::uint64_t offset, std::uint64_t length) {
  struct stat status {};
  if (length > 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) != 0) {
      throw std::runtime_error("cannot zero the image: " + std::string(std::strerror(errno)));
    }
    return;
  }
  std::uint64_t range[2] = {offset, length};
  if (length > 0 && ::ioctl(fd, BLKZEROOUT, range) != 0) {
    throw std::runtime_error("cannot zero the scratch disk: " + std::string(std::strerror(errno)));
  }
}

// Applies one entry, or of it the bytes in [from, to) of the disk.
void apply(int fd, const Log& log, const LogEntry& entry, std::uint64_t from, std::uint64_t to) {
  from = std::max(from, entry.sector);
  to = std::min(to, entry.sector + entry.length);
  if (from >= to) return;
  if ((entry.flags & kDiscard) != 0) {
    zeroOut(fd, from, to - from);
  } else {
    writeAt(fd, log.bytes.data() + entry.data + (from - entry.sector), to - from, from);
  }
}

// The size of a disk, or of an image of one.
std::uint64_t sizeOf(int fd, const std::string& disk) {
  std::uint64_t size = 0;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) return static_cast<std::uint64_t>(status.st_size);
  if (::ioctl(fd, BLKGETSIZE64, &size) != 0) throw std::runtime_error("neither a disk nor an image: " + disk);
  return size;
}

// Writes the disk of `state` onto the scratch disk.
void rebuild(const std::string& disk, const Log& log, const State& state) {
  const int fd = ::open(disk.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + disk);
  zeroOut(fd, 0, sizeOf(fd, disk));
  for (std::size_t i = 0; i < state.whole; ++i) apply(fd, log, log.entries[i], 0, UINT64_MAX);
  for (const auto& [index, pieces] : state.parts) {
    const LogEntry& entry = log.entries[index];
    if (pieces.empty()) apply(fd, log, entry, 0, UINT64_MAX);
    for (const std::uint64_t at : pieces) apply(fd, log, entry, at, at + kPiece);
  }
  if (::fsync(fd) != 0) throw std::runtime_error("cannot sync " + disk);
  ::close(fd);
}

// What a state's checks expect: the marks logged before its cut.
struct Expected {
  std::vector<const Entry*> acknowledged;
  std::vector<const Entry*> extracted;
  bool started = false;
};

Expected expectedAt(const Log& log, const State& state) {
  Expected expected;
  for (std::size_t i = 0; i < state.cut; ++i) {
    const std::string& name = log.entries[i].mark;
    if (name == "start") expected.started = true;
    if (name.starts_with("ack-")) expected.acknowledged.push_back(entryNamed(name.substr(4)));
    if (name.starts_with("ext-")) expected.extracted.push_back(entryNamed(name.substr(4)));
  }
  return expected;
}

// --- checks ------------------------------------------------------------------

struct Violation {
  std::string check;
  std::string what;
};

class StateCheck {
 public:
  StateCheck(std::string dir, const Expected& expected) : dir_(std::move(dir)), expected_(expected) {}

  std::vector<Violation> run() {
    for (const Entry* entry : expected_.extracted) {
      const std::string path = dir_ + "/" + entry->name;
      if (!exists(path)) {
        add("E1", entry->name + " was reported extracted and is missing");
      } else if (readFile(path) != bytesOf(*entry)) {
        add("E1", entry->name + " was reported extracted and holds " + compare(readFile(path), *entry));
      }
    }
    const std::size_t acknowledged = expected_.acknowledged.size();
    if (!exists(dir_ + "/archive.bin") && acknowledged > 0) {
      add("C2", "archive.bin is missing after " + std::to_string(acknowledged) + " acknowledged entries");
    }
    const std::vector<std::string> listed = list();
    for (const Entry* entry : expected_.acknowledged) {
      if (std::find(listed.begin(), listed.end(), entry->name) == listed.end())
        add("C1", entry->name + " is not listed");
      std::string why;
      if (!extractsWhole(*entry, why)) add("C1", why);
    }
    for (const std::string& name : listed) {
      if (isAcknowledged(name)) continue;
      std::string why;
      if (extractsWrongly(name, why)) add("C4", why);
    }
    furtherAppend();
    for (const std::string& note : notes_) add("note", note);
    return std::move(violations_);
  }

 private:
  void add(const char* check, std::string what) { violations_.push_back({check, std::move(what)}); }

  RunResult keslo(const std::vector<std::string>& args, const std::string& dir = "") {
    std::vector<std::string> argv{realfs::keslo()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult result = realfs::run(dir.empty() ? dir_ : dir, argv, {}, std::chrono::seconds(60));
    if (result.timedOut) add("timeout", "keslo " + args[0] + " did not finish and was killed");
    if (!result.err.empty()) add("stderr", "keslo " + args[0] + " wrote to standard error: " + shown(result.err));
    return result;
  }

  static std::string command(const std::vector<std::string>& args, const RunResult& result) {
    std::string text = "keslo";
    for (const std::string& arg : args) text += " " + arg;
    return text + " printed " + shown(result.out) + ", status " + std::to_string(result.status);
  }

  static std::string compare(const std::string& bytes, const Entry& entry) {
    const std::string stored = bytesOf(entry);
    std::size_t nuls = 0;
    std::size_t other = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i < stored.size() && bytes[i] == stored[i]) continue;
      (bytes[i] == '\0' ? nuls : other)++;
    }
    return std::to_string(bytes.size()) + " of its " + std::to_string(stored.size()) + " bytes, " +
           std::to_string(nuls) + " NUL where it has others, " + std::to_string(other) + " otherwise wrong";
  }

  bool isAcknowledged(const std::string& name) const {
    return std::any_of(expected_.acknowledged.begin(), expected_.acknowledged.end(),
                       [&](const Entry* entry) { return entry->name == name; });
  }

  std::vector<std::string> list() {
    const RunResult result = keslo({"list"});
    if (result.status != 0 || !result.out.starts_with(message::kListHeading.eucKr)) {
      add("C2", command({"list"}, result));
      return {};
    }
    std::vector<std::string> names;
    std::istringstream lines(result.out.substr(message::kListHeading.eucKr.size()));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("    ")) names.push_back(line.substr(4));
    }
    return names;
  }

  // Extracts `entry` and compares. Where the file system holds a name it
  // cannot open (NTFS through ntfs-3g, which has no journal, keeps after a
  // cut in a file's creation the directory's entry without the record it
  // names: the workload's own extraction, never reported, and ntfsfix
  // leaves it), nothing can be extracted onto that name, whatever the
  // archive holds: the entry is extracted in a new directory instead, the
  // archive moved there and back, and the name noted.
  bool extractsWhole(const Entry& entry, std::string& why) {
    std::string dir = dir_;
    std::string path = dir + "/" + entry.name;
    // Once found, the name stays so for the state: a later look may miss it.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 && errno != ENOENT) {
      notes_.insert(entry.name + ": a name the file system cannot open (" + std::strerror(errno) +
                    "), extracted in a new directory");
      broken_.insert(entry.name);
    }
    const bool broken = broken_.count(entry.name) > 0;
    if (broken) {
      dir = dir_ + "/elsewhere";
      path = dir + "/" + entry.name;
      ::mkdir(dir.c_str(), 0755);
      if (::rename((dir_ + "/archive.bin").c_str(), (dir + "/archive.bin").c_str()) != 0) {
        why = "cannot move archive.bin to extract " + entry.name + " elsewhere";
        return false;
      }
    }
    ::unlink(path.c_str());
    const RunResult result = keslo({"extract", entry.name}, dir);
    if (broken && ::rename((dir + "/archive.bin").c_str(), (dir_ + "/archive.bin").c_str()) != 0) {
      add("rig", "cannot move archive.bin back");
    }
    if (result.out != extractedMessage(entry)) {
      why = command({"extract", entry.name}, result);
      return false;
    }
    const std::string bytes = readFile(path);
    if (bytes != bytesOf(entry)) {
      why = "extract " + entry.name + " reported success and wrote " + compare(bytes, entry);
      return false;
    }
    return true;
  }

  bool extractsWrongly(const std::string& name, std::string& why) {
    const std::string path = dir_ + "/" + name;
    ::unlink(path.c_str());
    const RunResult result = keslo({"extract", name});
    // Success is a first line that says so, whatever size follows it.
    const std::string success = filled(message::kExtractSucceeded.eucKr, name);
    if (!result.out.starts_with(success.substr(0, success.find('\n') + 1))) return false;
    const std::string bytes = readFile(path);
    const Entry* entry = entryNamed(name);
    if (entry != nullptr && bytes == bytesOf(*entry)) return false;
    why =
        "extract " + name + ", never acknowledged, reported success and wrote " +
        (entry != nullptr ? compare(bytes, *entry) : std::to_string(bytes.size()) + " bytes of a name never appended");
    return true;
  }

  void furtherAppend() {
    writeFile(dir_ + "/" + kFurther.name, bytesOf(kFurther), false);
    const RunResult result = keslo({"append", kFurther.name});
    if (result.status != 0 || !result.out.ends_with(appendedMessage(kFurther))) {
      add("C3", command({"append", kFurther.name}, result));
      return;
    }
    std::vector<const Entry*> all = expected_.acknowledged;
    all.push_back(&kFurther);
    for (const Entry* stored : all) {
      std::string why;
      if (!extractsWhole(*stored, why)) add("C3", "after the further append: " + why);
    }
  }

  std::string dir_;
  const Expected& expected_;
  std::vector<Violation> violations_;
  std::set<std::string> notes_;
  std::set<std::string> broken_;  // names extracted elsewhere
};

// The files of the workload's directory with their sizes, for a report.
std::string describeFiles(const std::string& dir) {
  std::string out;
  std::error_code error;
  std::vector<std::string> names;
  for (const auto& file : std::filesystem::directory_iterator(dir, error)) names.push_back(file.path().filename());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    struct stat status {};
    if (::lstat((dir + "/" + name).c_str(), &status) != 0) continue;
    out += (out.empty() ? "" : " ") + name + ":" + std::to_string(status.st_size);
    if (name == "archive.bin" && status.st_size > 0) {
      const std::string bytes = readFile(dir + "/" + name);
      const auto nonzero = bytes.find_first_not_of('\0');
      out += nonzero == std::string::npos ? "(all NUL)" : "(first non-NUL at " + std::to_string(nonzero) + ")";
    }
  }
  return out.empty() ? "(empty)" : out;
}

struct FileSystem {
  std::string type;  // the kernel's, or "ntfs-3g" for NTFS through its FUSE daemon
  std::string options;
};

FileSystem fileSystemOf(const std::string& name) {
  if (name == "ext4") return {"ext4", "data=ordered"};
  if (name == "ext4-writeback") return {"ext4", "data=writeback"};
  if (name == "ext4-journal") return {"ext4", "data=journal"};
  if (name == "ntfs") return {"ntfs-3g", ""};
  return {name, ""};
}

bool mounted(const std::string& mountPoint, const std::string& type) {
  std::istringstream mounts(readFile("/proc/mounts"));
  for (std::string line; std::getline(mounts, line);) {
    if (line.find(" " + mountPoint + " " + type + " ") != std::string::npos) return true;
  }
  return false;
}

// Mounts `disk`, or says why not. NTFS is mounted by the ntfs-3g daemon,
// kept in the foreground (`daemon`), so that unmount() can wait for its end:
// only then has it written all it will to the disk.
std::string mount(const FileSystem& fs, const std::string& disk, const std::string& mountPoint, pid_t& daemon) {
  daemon = -1;
  if (fs.type != "ntfs-3g") {
    if (::mount(disk.c_str(), mountPoint.c_str(), fs.type.c_str(), 0,
                fs.options.empty() ? nullptr : fs.options.c_str()) == 0) {
      return "";
    }
    return std::strerror(errno);
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int console = ::open("/dev/console", O_WRONLY);
    if (console >= 0) {
      ::dup2(console, STDOUT_FILENO);
      ::dup2(console, STDERR_FILENO);
    }
    ::execlp("ntfs-3g", "ntfs-3g", "-o", "no_detach", disk.c_str(), mountPoint.c_str(), nullptr);
    ::_exit(127);
  }
  for (int tries = 0; tries < 300; ++tries) {
    // fuseblk over a disk, fuse over an image file.
    if (mounted(mountPoint, "fuseblk") || mounted(mountPoint, "fuse")) {
      daemon = pid;
      return "";
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return "ntfs-3g ended with status " + std::to_string(status);
    ::usleep(100000);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return "ntfs-3g did not mount it in 30 s";
}

// Unmounts, and waits for the ntfs-3g daemon to end. Says what failed.
std::string unmount(const std::string& mountPoint, pid_t daemon) {
  std::string failed;
  if (::umount(mountPoint.c_str()) != 0) failed = std::strerror(errno);
  if (daemon < 0) return failed;
  for (int tries = 0; tries < 600; ++tries) {
    int status = 0;
    if (::waitpid(daemon, &status, WNOHANG) == daemon) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return failed;
      return failed + (failed.empty() ? "" : "; ") + "ntfs-3g ended with status " + std::to_string(status);
    }
    ::usleep(100000);
  }
  ::kill(daemon, SIGKILL);
  while (::waitpid(daemon, nullptr, 0) < 0 && errno == EINTR) {
  }
  return failed + (failed.empty() ? "" : "; ") + "ntfs-3g did not end in 60 s after the unmount";
}

// What the file system's own tool made of a state: "ok" where it found
// nothing wrong, "repaired" where it mended what it found (e2fsck,
// fsck.vfat and fsck.exfat), "complained" where it found damage it left,
// with its words.
struct Fsck {
  std::string verdict = "ok";
  std::string said{};
};

// Lets the file system's own tool look at the disk, and mend it where it
// can, before the mount.
Fsck fsck(const FileSystem& fs, const std::string& disk, const std::string& mountPoint) {
  RunResult result;
  bool mends = false;
  if (fs.type == "ext4") {
    result = run("/", {"e2fsck", "-fy", disk});
    mends = true;
  } else if (fs.type == "btrfs") {
    result = run("/", {"btrfs", "check", "--readonly", disk});
  } else if (fs.type == "vfat") {
    result = run("/", {"fsck.vfat", "-a", disk});
    mends = true;
  } else if (fs.type == "xfs") {
    // xfs_repair will not look at a disk whose log holds changes: a mount
    // replays the log first.
    if (::mount(disk.c_str(), mountPoint.c_str(), "xfs", 0, nullptr) == 0) ::umount(mountPoint.c_str());
    result = run("/", {"xfs_repair", "-n", disk});
  } else if (fs.type == "exfat") {
    result = run("/", {"fsck.exfat", "-y", disk});
    mends = true;
  } else if (fs.type == "f2fs") {
    // Only a look: what was synced since the last checkpoint is rolled
    // forward by the mount, which a repair here could throw away.
    result = run("/", {"fsck.f2fs", "-f", "--dry-run", disk});
  } else if (fs.type == "ntfs-3g") {
    // What Linux has for NTFS: it mends what it can, and clears the
    // journal that ntfs-3g would otherwise refuse to mount over.
    result = run("/", {"ntfsfix", disk});
  } else {
    return {};
  }
  std::string said = result.out + result.err;
  if (said.size() > 600) said = said.substr(said.size() - 600);
  if (result.status == 0) return {};
  if (mends && result.status == 1) return {"repaired", shown(said)};
  return {"complained", "status " + std::to_string(result.status) + ": " + shown(said)};
}

std::string millisecondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to < from) return "-";
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The scratch disk holds the entries that a state keeps whole, and a
// snapshot of it (device-mapper's, its changes on the copy disk) the rest:
// the state's partial writes, then whatever the file system's check, the
// mount and keslo write. The states are taken in the order of the entries
// they keep whole, so from one state to the next the scratch disk only
// takes the entries between the two, where replaying the log from the
// start took most of each state's time; the snapshot is thrown away after
// each state.
class Scratch {
 public:
  Scratch(std::string disk, std::string copies) : disk_(std::move(disk)), copies_(std::move(copies)) {
    fd_ = ::open(disk_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + disk_);
    size_ = sizeOf(fd_, disk_);
    zeroOut(fd_, 0, size_);
  }
  ~Scratch() { ::close(fd_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // The device that holds `state`, until forget().
  std::string hold(const Log& log, const State& state) {
    if (state.whole < applied_) throw std::runtime_error("the states are out of order");
    for (; applied_ < state.whole; ++applied_) apply(fd_, log, log.entries[applied_], 0, UINT64_MAX);
    if (::fsync(fd_) != 0) throw std::runtime_error("cannot sync " + disk_);
    const std::string table = "0 " + std::to_string(size_ / 512) + " snapshot " + disk_ + " " + copies_ + " N 8";
    const RunResult created = run("/", {"dmsetup", "create", kName, "--table", table});
    if (created.status != 0) throw std::runtime_error("dmsetup create: " + created.out + created.err);
    active_ = true;
    // No udev here to make the device's node.
    (void)run("/", {"dmsetup", "mknodes", kName});
    const std::string device = "/dev/mapper/" + std::string(kName);
    const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + device);
    try {
      for (const auto& [index, pieces] : state.parts) {
        const LogEntry& entry = log.entries[index];
        if (pieces.empty()) apply(fd, log, entry, 0, UINT64_MAX);
        for (const std::uint64_t at : pieces) apply(fd, log, entry, at, at + kPiece);
      }
      if (::fsync(fd) != 0) throw std::runtime_error("cannot sync " + device);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
    return device;
  }

  // Throws the snapshot away, if there is one.
  void forget() {
    if (!active_) return;
    const RunResult removed = run("/", {"dmsetup", "remove", kName});
    if (removed.status != 0) throw std::runtime_error("dmsetup remove: " + removed.out + removed.err);
    active_ = false;
  }

 private:
  static constexpr const char* kName = "state";
  std::string disk_, copies_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::size_t applied_ = 0;
  bool active_ = false;
};

// A machine in which no step of the checks has ended for this long has
// hung (the kernel, or qemu under it): every program the checks run is
// killed after at most two minutes, and a whole state takes seconds (at
// most 11 s seen under TCG). The watchdog then shows the kernel's blocked
// tasks on the console, says which state hung, and powers the machine off,
// since a thread stuck in the kernel cannot be killed; tests/realfs/run
// starts another from that state on, up to three times.
constexpr std::chrono::seconds kStepLimit{180};

class Watchdog {
 public:
  Watchdog() : thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    woken_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void starting(std::size_t state) {
    stepEnded();
    const std::lock_guard lock(mutex_);
    state_ = state;
    armed_ = true;
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!woken_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
      if (!armed_ || sinceLastStep() < kStepLimit) continue;
      const std::string said =
          "HUNG state " + std::to_string(state_) + ": no step ended in " + std::to_string(kStepLimit.count()) + " s\n";
      (void)::write(STDOUT_FILENO, said.data(), said.size());
      ::tcdrain(STDOUT_FILENO);
      // The tasks' stacks come at a level the quiet console leaves out.
      for (const char* key : {"8", "w"}) {
        if (const int trigger = ::open("/proc/sysrq-trigger", O_WRONLY); trigger >= 0) {
          (void)::write(trigger, key, 1);
          ::close(trigger);
        }
      }
      ::sleep(2);
      ::reboot(RB_POWER_OFF);
      ::_exit(3);
    }
  }

  std::mutex mutex_;
  std::condition_variable woken_;
  std::size_t state_ = 0;
  bool armed_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

int check(const std::string& logPath, const std::string& disk, const std::string& copies, const std::string& fsName,
          const std::string& mountPoint, std::size_t worker, std::size_t workers, std::size_t randomCount,
          std::uint32_t seed, std::size_t skip, std::size_t every) {
  const Log log = readLog(logPath);
  const std::vector<State> states = plan(log, randomCount, seed, every);
  const FileSystem fs = fileSystemOf(fsName);
  if (worker == 0) {
    std::size_t flushes = 0;
    for (const LogEntry& entry : log.entries) flushes += (entry.flags & kFlush) != 0;
    std::printf("PLAN %s entries=%zu flushes=%zu states=%zu\n", fsName.c_str(), log.entries.size(), flushes,
                states.size());
    std::fflush(stdout);
  }
  // This worker's states, in the order of the entries they keep whole;
  // after a hang, the ones it had not reported.
  std::vector<std::size_t> mine;
  for (std::size_t index = worker; index < states.size(); index += workers) mine.push_back(index);
  std::stable_sort(mine.begin(), mine.end(),
                   [&](std::size_t a, std::size_t b) { return states[a].whole < states[b].whole; });
  mine.erase(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(std::min(skip, mine.size())));
  ::mkdir(mountPoint.c_str(), 0755);
  Scratch scratch(disk, copies);
  Watchdog watchdog;
  for (const std::size_t index : mine) {
    watchdog.starting(index);
    const State& state = states[index];
    const Expected expected = expectedAt(log, state);
    std::vector<Violation> violations;
    std::string files;
    Fsck fsckDid;
    // Where a state's time goes: its writes, the file system's check, and
    // the mount with keslo's checks.
    const auto began = std::chrono::steady_clock::now();
    auto rebuilt = began, checked = began;
    bool isMounted = false;
    pid_t daemon = -1;
    try {
      const std::string device = scratch.hold(log, state);
      rebuilt = std::chrono::steady_clock::now();
      fsckDid = fsck(fs, device, mountPoint);
      checked = std::chrono::steady_clock::now();
      if (const std::string failed = mount(fs, device, mountPoint, daemon); !failed.empty()) {
        violations.push_back({"mount", failed});
      } else {
        isMounted = true;
        const std::string dir = mountPoint + "/w";
        files = describeFiles(dir);
        if (!exists(dir)) {
          violations.push_back({"mount", "the workload's directory is missing"});
        } else {
          violations = StateCheck(dir, expected).run();
        }
        isMounted = false;
        if (const std::string failed = unmount(mountPoint, daemon); !failed.empty()) {
          violations.push_back({"umount", failed});
        }
      }
      scratch.forget();
    } catch (const std::exception& error) {
      violations.push_back({"rig", error.what()});
      // Left as the next state needs it, where that can be done.
      try {
        if (isMounted) (void)unmount(mountPoint, daemon);
        scratch.forget();
      } catch (const std::exception& also) {
        violations.push_back({"rig", also.what()});
      }
    }
    std::string acked;
    for (const Entry* entry : expected.acknowledged) acked += (acked.empty() ? "" : ",") + entry->name;
    std::string line = "STATE " + fsName + " " + std::to_string(index) + " " + state.kind +
                       " cut=" + std::to_string(state.cut) + " acked=" + (acked.empty() ? "-" : acked) +
                       " fsck=" + fsckDid.verdict + " ms=" + millisecondsBetween(began, rebuilt) + "+" +
                       millisecondsBetween(rebuilt, checked) + "+" +
                       millisecondsBetween(checked, std::chrono::steady_clock::now()) + " files=" + files;
    for (const Violation& violation : violations) line += " | " + violation.check + ": " + violation.what;
    if (!fsckDid.said.empty()) line += " | fsck-said: " + fsckDid.said;
    for (char& c : line) {
      if (c == '\n') c = ' ';
    }
    line += "\n";
    writeAll(STDOUT_FILENO, line, "the results");
  }
  return 0;
}

// --- a disk that fails writes ---------------------------------------------

constexpr std::uint64_t kFailingDisk = std::uint64_t{96} << 20;   // of the data disk, for ext4
constexpr std::uint64_t kFailingCopy = std::uint64_t{128} << 20;  // where the disk is kept meanwhile
constexpr std::size_t kFailingSize = std::size_t{32} << 20;
constexpr std::uint64_t kFailingPart = std::uint64_t{8} << 20;  // the first bytes whose writes fail
constexpr std::uint64_t kSector = 512;

void runOrThrow(const std::vector<std::string>& argv) {
  const RunResult result = run("/", argv);
  if (result.status != 0) throw std::runtime_error(argv[0] + " failed: " + result.out + result.err);
}

// Copies `size` bytes of `disk` from `from` to `to`, and syncs them.
void copyWithin(const std::string& disk, std::uint64_t from, std::uint64_t to, std::uint64_t size) {
  const int fd = ::open(disk.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + disk);
  for (std::uint64_t done = 0; done < size; done += kPiece * 256) {
    const std::string bytes = readAt(fd, from + done, kPiece * 256);
    writeAt(fd, bytes.data(), bytes.size(), to + done);
  }
  if (::fsync(fd) != 0 || ::ioctl(fd, BLKFLSBUF, 0) != 0) throw std::runtime_error("cannot sync " + disk);
  ::close(fd);
}

// Where the bytes [from, to) of the file lie on the disk, as ranges of
// sectors of the disk.
std::vector<std::pair<std::uint64_t, std::uint64_t>> sectorsOf(const std::string& path, std::uint64_t from,
                                                               std::uint64_t to) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  constexpr std::size_t kExtents = 256;
  std::vector<char> space(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(space.data());
  map->fm_start = from;
  map->fm_length = to - from;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = kExtents;
  if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) throw std::runtime_error("FIEMAP failed on " + path);
  ::close(fd);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
    const fiemap_extent& extent = map->fm_extents[i];
    const std::uint64_t start = std::max<std::uint64_t>(from, extent.fe_logical);
    const std::uint64_t end = std::min<std::uint64_t>(to, extent.fe_logical + extent.fe_length);
    if (start >= end) continue;
    const std::uint64_t physical = extent.fe_physical + (start - extent.fe_logical);
    ranges.emplace_back(physical / kSector, (end - start) / kSector);
  }
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

// The device-mapper table of the disk with writes to `failing` refused:
// the error target refuses reads too, which nothing reads before the
// append has written them.
std::string failingTable(const std::string& disk, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& failing) {
  std::string table;
  std::uint64_t at = 0;
  const std::uint64_t end = kFailingDisk / kSector;
  for (const auto& [start, count] : failing) {
    if (start > at)
      table +=
          std::to_string(at) + " " + std::to_string(start - at) + " linear " + disk + " " + std::to_string(at) + "\n";
    table += std::to_string(start) + " " + std::to_string(count) + " error\n";
    at = start + count;
  }
  if (at < end)
    table += std::to_string(at) + " " + std::to_string(end - at) + " linear " + disk + " " + std::to_string(at) + "\n";
  return table;
}

std::size_t ioErrorsLogged() {
  const RunResult result = run("/", {"dmesg"});
  std::size_t count = 0;
  for (std::size_t at = result.out.find("I/O error"); at != std::string::npos;
       at = result.out.find("I/O error", at + 1)) {
    ++count;
  }
  return count;
}

// An append of 32 MiB to ext4 whose first 8 MiB of data the disk fails to
// write, after they were handed to it and before the sync at the end: the
// kernel reports that to one wait alone, and the append must fail. The
// disk is made, an archive of one entry and the source put on it, and the
// disk kept; the append is run once on the whole disk, to learn where its
// data goes; then the disk is put back as it was and run again with those
// sectors failing, to the same blocks (the same file system, the same
// calls). Prints the outcome; 0 when keslo said the append failed.
int failing(const std::string& disk, const std::string& mountPoint) {
  const std::string mapped = "/dev/mapper/failing";
  const std::string whole = "0 " + std::to_string(kFailingDisk / kSector) + " linear " + disk + " 0";
  const auto map = [&](const std::string& table) {
    runOrThrow({"dmsetup", "create", "failing", "--table", table});
    runOrThrow({"dmsetup", "mknodes", "failing"});
  };
  const FileSystem fs = fileSystemOf("ext4");
  ::mkdir(mountPoint.c_str(), 0755);
  const auto mountIt = [&] {
    if (::mount(mapped.c_str(), mountPoint.c_str(), "ext4", 0, fs.options.c_str()) != 0)
      throw std::runtime_error("cannot mount: " + std::string(std::strerror(errno)));
  };
  const auto unmountIt = [&] {
    if (::umount(mountPoint.c_str()) != 0) throw std::runtime_error("cannot unmount");
    runOrThrow({"dmsetup", "remove", "failing"});
  };
  const Entry first{"first", 1000, 21};
  const Entry large{"large", kFailingSize, 22};
  map(whole);
  runOrThrow({"mkfs.ext4", "-q", "-F", "-E", "nodiscard,lazy_itable_init=0,lazy_journal_init=0", mapped});
  mountIt();
  writeFile(mountPoint + "/" + first.name, bytesOf(first), true);
  writeFile(mountPoint + "/" + large.name, bytesOf(large), true);
  RunResult result = run(mountPoint, {keslo(), "append", first.name});
  if (!result.out.ends_with(appendedMessage(first)))
    throw std::runtime_error("the first append printed " + shown(result.out));
  ::sync();
  const std::uint64_t before = readFile(mountPoint + "/archive.bin").size();
  unmountIt();
  copyWithin(disk, 0, kFailingCopy, kFailingDisk);

  map(whole);
  mountIt();
  result = run(mountPoint, {keslo(), "append", large.name});
  if (!result.out.ends_with(appendedMessage(large)))
    throw std::runtime_error("the append on the whole disk printed " + shown(result.out));
  // The data's first 8 MiB, from the first block the archive did not hold
  // yet: the block its descriptor goes into is written again after the sync
  // of the data, and a failure there is reported by that sync anyway.
  const std::uint64_t dataStart = before + 264;
  const std::uint64_t from = (before / kPiece + 1) * kPiece;
  const auto failingSectors = sectorsOf(mountPoint + "/archive.bin", from, dataStart + kFailingPart);
  unmountIt();
  copyWithin(disk, kFailingCopy, 0, kFailingDisk);

  map(failingTable(disk, failingSectors));
  mountIt();
  const std::size_t errorsBefore = ioErrorsLogged();
  result = run(mountPoint, {keslo(), "append", large.name});
  const std::size_t errors = ioErrorsLogged() - errorsBefore;
  const std::string expected =
      filled(message::kDataWriteFailed.eucKr, large.name) + filled(message::kAppendFailed.eucKr, large.name);
  std::uint64_t failingBytes = 0;
  for (const auto& range : failingSectors) failingBytes += range.second * kSector;
  std::printf("FAILING %zu ranges of %llu bytes failing, %zu I/O errors logged; keslo printed %s, status %d\n",
              failingSectors.size(), static_cast<unsigned long long>(failingBytes), errors, shown(result.out).c_str(),
              result.status);
  int status = 0;
  const std::string success = filled(message::kAppendSucceeded.eucKr, large.name);
  if (result.out.find(success.substr(0, success.find('\n'))) != std::string::npos) {
    std::printf("FAILING: keslo reported stored an entry the disk failed to write\n");
    status = 1;
  } else if (errors == 0) {
    std::printf("FAILING: no write failed: the append's data went elsewhere this time\n");
    status = 1;
  } else if (result.out != expected) {
    std::printf("FAILING: keslo printed other than %s\n", shown(expected).c_str());
    status = 1;
  } else {
    std::printf("FAILING passed\n");
  }
  (void)::umount(mountPoint.c_str());
  return status;
}

// Writes state `index` of the plan into the image `path`, for a look at it
// (the image keeps its size: make it as large as the data disk first).
int image(const std::string& logPath, const std::string& path, std::size_t index, std::size_t randomCount,
          std::uint32_t seed, std::size_t every) {
  const Log log = readLog(logPath);
  const std::vector<State> states = plan(log, randomCount, seed, every);
  if (index >= states.size()) throw std::runtime_error("the plan has " + std::to_string(states.size()) + " states");
  rebuild(path, log, states[index]);
  const State& state = states[index];
  std::printf("state %zu: %s, entries before %zu whole, %zu later ones in part\n", index, state.kind.c_str(),
              state.whole, state.parts.size());
  for (std::size_t i = 0; i < state.cut; ++i) {
    const LogEntry& entry = log.entries[i];
    if (i + 40 < state.cut && entry.mark.empty()) continue;
    const bool kept = i < state.whole || state.parts.count(i) > 0;
    std::printf("  %zu%s at %llu, %llu bytes, flags %llu %s\n", i, kept ? "" : " (lost)",
                static_cast<unsigned long long>(entry.sector), static_cast<unsigned long long>(entry.length),
                static_cast<unsigned long long>(entry.flags), entry.mark.c_str());
  }
  return 0;
}

}  // namespace
}  // namespace keslo::test::realfs

int main(int argc, char** argv) {
  using namespace keslo::test::realfs;
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 3 && args[0] == "workload") return workload(args[1], args[2]);
    if (args.size() == 3 && args[0] == "failing") return failing(args[1], args[2]);
    if (args.size() == 5 && args[0] == "plan") {
      const std::vector<State> states = plan(readLog(args[1]), std::stoul(args[2]),
                                             static_cast<std::uint32_t>(std::stoul(args[3])), std::stoul(args[4]));
      std::printf("%zu\n", states.size());
      return 0;
    }
    if (args.size() == 7 && args[0] == "image") {
      return image(args[1], args[2], std::stoul(args[3]), std::stoul(args[4]),
                   static_cast<std::uint32_t>(std::stoul(args[5])), std::stoul(args[6]));
    }
    if (args.size() == 12 && args[0] == "check") {
      return check(args[1], args[2], args[3], args[4], args[5], std::stoul(args[6]), std::stoul(args[7]),
                   std::stoul(args[8]), static_cast<std::uint32_t>(std::stoul(args[9])), std::stoul(args[10]),
                   std::stoul(args[11]));
    }
  } catch (const std::exception& error) {
    std::printf("keslo_realfs: %s\n", error.what());
    return 1;
  }
  std::printf(
      "usage: keslo_realfs workload DIR DEVICE | failing DISK MOUNT | check LOG DISK COPIES FS MOUNT WORKER WORKERS "
      "RANDOM SEED SKIP EVERY | plan LOG RANDOM SEED EVERY"
      " | image LOG IMAGE STATE RANDOM SEED EVERY\n");
  return 2;
}
