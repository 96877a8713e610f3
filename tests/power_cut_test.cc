// Power cuts at every moment of keslo's appends and extractions. Real runs
// are recorded by a preloaded recorder; the simulator (power_cut.h)
// rebuilds each state a power cut could leave under its two models, all of
// them where they are few and a sample drawn with a fixed seed where they
// are many, and the real binary is run on each distinct one:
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
// The simulator also shows that it can fail: with the syncs taken out of
// the recorded runs, it must find acknowledged entries lost.
#include "power_cut.h"

#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support.h"

extern char** environ;  // NOLINT: POSIX declares it nowhere

namespace keslo::test {
namespace {

using powercut::CrashState;
using powercut::Files;
using powercut::Model;
using powercut::Trace;

struct Entry {
  std::string name;
  std::string data;
};

struct Workload {
  const char* title;  // for the name of the test
  // No archive.bin before the first run; else one holding `stored`, which
  // earlier runs acknowledged, followed by `tail`, what an earlier run
  // that was cut off left of `unfinished`.
  bool newArchive = false;
  std::vector<Entry> stored{};
  std::string tail{};
  std::vector<Entry> unfinished{};
  // Appended by one recorded run each, in this order.
  std::vector<Entry> appended{};
  // Then extracted by one recorded run each, into a file that did not
  // exist: names of `stored`.
  std::vector<std::string> extracted{};
};

const Workload& newArchiveAndThreeAppends() {
  static const Workload workload{
      .title = "NewArchiveAndThreeAppends",
      .newArchive = true,
      .appended = {
          {"tiny", patternBytes(1, 11)}, {"small", patternBytes(5000, 12)}, {"medium", patternBytes(70000, 13)}}};
  return workload;
}

const Workload& bigAppendToTwoEntries() {
  static const Workload workload{.title = "BigAppendToTwoEntries",
                                 .stored = {{"first", patternBytes(3000, 21)}, {"second", patternBytes(20000, 22)}},
                                 .appended = {{"big", patternBytes(std::size_t{3} << 20, 23)}}};
  return workload;
}

// What an earlier append left when it was killed: `descriptorPart` bytes of
// its descriptor and, after a whole one, the first `dataPart` bytes of its
// data. If the repair's cut were lost while the new entry's bytes stayed,
// only the fragment would leave an end that no rule takes for a torn tail.
Workload tornTail(const char* title, std::size_t descriptorPart, std::size_t dataPart) {
  Workload made{.title = title,
                .stored = {{"first", patternBytes(5000, 31)}, {"second", patternBytes(9000, 32)}},
                .unfinished = {{"torn", patternBytes(70000, 33)}},
                .appended = {{"next", patternBytes(20000, 34)}}};
  const std::size_t position = 4 + 2 * 264 + made.stored[0].data.size() + made.stored[1].data.size();
  made.tail = descriptorBytes("torn", 70000, static_cast<std::uint32_t>(position + 264)).substr(0, descriptorPart) +
              made.unfinished[0].data.substr(0, dataPart);
  return made;
}

const Workload& appendThatRepairsATornTail() {
  static const Workload workload = tornTail("AppendThatRepairsATornTail", 264, 10000);
  return workload;
}

const Workload& appendThatRepairsAPartOfADescriptor() {
  static const Workload workload = tornTail("AppendThatRepairsAPartOfADescriptor", 100, 0);
  return workload;
}

// An append whose descriptor, at 130810, crosses the sector boundary at
// 131072 with 2 bytes, the last 2 of its offset: with only its first sector
// on the disk, the 264 bytes from 2 before it read as a descriptor that
// checks out (the data's last 2 bytes and "y" as a name, 5000 << 16 as a
// size, 0x20000 as the offset), which the next append must still cut off.
const Workload& appendWhoseTornDescriptorChecksOutAtAnotherAlignment() {
  static const Workload workload = [] {
    std::string before = patternBytes(130542, 45);
    std::fill(before.end() - 8, before.end(), 'x');  // no NUL at its end
    return Workload{.title = "AppendWhoseTornDescriptorChecksOutAtAnotherAlignment",
                    .stored = {{"x", before}},
                    .appended = {{"y", patternBytes(5000, 46)}}};
  }();
  return workload;
}

// Torn tails of both shapes whose descriptor place crosses a 512-byte
// sector boundary (1536) or a 4096-byte page boundary (8192) with each
// share of its fields on either side: `before` of its bytes in front of
// the boundary, from one byte of the name to all but the last byte of the
// offset, and none. A whole descriptor with part of its data, and a
// fragment of one that ends past the boundary (or at 263 bytes). No state
// a power cut leaves during the repair may read as anything but the tail
// it was or the archive without it: a repair that wrote over the tail
// before cutting it left, with only the first sector of that write, a
// descriptor with an empty name, and a fragment that failed to load.
const std::vector<Workload>& tornTailsAtEveryAlignment() {
  static const std::vector<Workload> workloads = [] {
    static std::vector<std::string> titles;
    const std::size_t befores[] = {0, 1, 128, 255, 256, 257, 258, 259, 260, 261, 262, 263};
    titles.reserve(2 * 2 * std::size(befores));
    std::vector<Workload> made;
    for (const std::size_t boundary : {std::size_t{1536}, std::size_t{8192}}) {
      for (const bool whole : {true, false}) {
        for (const std::size_t before : befores) {
          const std::size_t position = boundary - before;
          titles.push_back(std::string(whole ? "RepairOfAWholeDescriptor" : "RepairOfAFragment") +
                           (boundary % 4096 == 0 ? "AcrossAPage" : "AcrossASector") + std::to_string(before) +
                           "BytesBefore");
          Workload workload{.title = titles.back().c_str(),
                            .stored = {{"first", patternBytes(position - 4 - 264, 61)}},
                            .unfinished = {{"torn", patternBytes(5000, 62)}},
                            .appended = {{"next", patternBytes(700, 63)}}};
          const std::string descriptor = descriptorBytes("torn", 5000, static_cast<std::uint32_t>(position + 264));
          workload.tail = whole ? descriptor + workload.unfinished[0].data.substr(0, 300)
                                : descriptor.substr(0, std::min<std::size_t>(before + 5, 263));
          made.push_back(std::move(workload));
        }
      }
    }
    return made;
  }();
  return workloads;
}

std::vector<const Workload*> tornTailWorkloads() {
  std::vector<const Workload*> pointers;
  for (const Workload& workload : tornTailsAtEveryAlignment()) pointers.push_back(&workload);
  return pointers;
}

// What a power cut in an append leaves when the file's new length reached
// the disk and its bytes did not.
const Workload& appendAfterAPowerCutLeftNuls() {
  static const Workload workload{.title = "AppendAfterAPowerCutLeftNuls",
                                 .stored = {{"first", patternBytes(5000, 41)}, {"second", patternBytes(9000, 42)}},
                                 .tail = std::string(7000, '\0'),
                                 .appended = {{"next", patternBytes(20000, 44)}}};
  return workload;
}

// A file extracted where there was none: its name must be on the disk, as
// well as its bytes, before its success is printed.
const Workload& extractOfANewFile() {
  static const Workload workload{.title = "ExtractOfANewFile",
                                 .stored = {{"first", patternBytes(5000, 51)}, {"second", patternBytes(20000, 52)}},
                                 .extracted = {"second"}};
  return workload;
}

// The stored entry of that name.
const Entry& entryOf(const Workload& workload, const std::string& name) {
  const auto found = std::find_if(workload.stored.begin(), workload.stored.end(),
                                  [&](const Entry& entry) { return entry.name == name; });
  if (found == workload.stored.end()) throw std::logic_error("no stored entry " + name);
  return *found;
}

// The new file that check C3 appends.
const Entry& further() {
  static const Entry entry{"further", patternBytes(3000, 99)};
  return entry;
}

// How many states each test tries of one model, and on how many processes.
// The sanitizers make each run of keslo several times slower: there the
// sample is smaller (the workloads with few states are still tried whole),
// and every check runs on each state all the same.
std::size_t stateBudget() { return underAddressSanitizer() ? 600 : 2500; }
unsigned workerCount() { return std::clamp(std::thread::hardware_concurrency() / 4, 1U, 4U); }
constexpr std::uint32_t kSeed = 20260613;

// The system's memory-backed directory where there is one with room: each
// state is a directory of files written afresh, and keslo syncs them. A
// container's is often 64 MiB, too small for several tests that each hold
// a few states of a 3 MiB archive and what keslo extracts from them.
std::string scratchParent() {
  constexpr std::uint64_t kRoomNeeded = std::uint64_t{512} << 20;
  struct statvfs room {};
  if (::access("/dev/shm", W_OK | X_OK) == 0 && ::statvfs("/dev/shm", &room) == 0 &&
      std::uint64_t{room.f_bavail} * room.f_frsize >= kRoomNeeded) {
    return "/dev/shm";
  }
  return std::filesystem::temp_directory_path().string();
}

// EUC-KR output as UTF-8, with control characters escaped, for reports.
std::string readable(const std::string& euc) {
  std::string utf8(euc.size() * 2 + 16, '\0');
  iconv_t converter = ::iconv_open("UTF-8", "EUC-KR");
  bool converted = false;
  if (converter != reinterpret_cast<iconv_t>(-1)) {
    std::string input = euc;
    char* in = input.data();
    char* out = utf8.data();
    std::size_t inLeft = input.size();
    std::size_t outLeft = utf8.size();
    converted = ::iconv(converter, &in, &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1);
    utf8.resize(utf8.size() - outLeft);
    ::iconv_close(converter);
  }
  if (!converted) utf8 = euc;
  std::string shown = "\"";
  for (char c : utf8) {
    if (c == '\n') {
      shown += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20 || (!converted && static_cast<unsigned char>(c) >= 0x80)) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(c));
      shown += escape;
    } else {
      shown += c;
    }
  }
  return shown + "\"";
}

bool allNul(std::string_view bytes) { return bytes.find_first_not_of('\0') == std::string_view::npos; }

std::uint32_t littleEndian(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return value;
}

// How `bytes` compare with the `stored` bytes of the entry they belong to.
std::string compareData(std::string_view bytes, std::string_view stored) {
  std::ostringstream out;
  out << bytes.size() << " of its " << stored.size() << " bytes";
  if (bytes == stored.substr(0, bytes.size())) return out.str() + ", as stored";
  std::size_t nulInstead = 0;
  std::size_t otherwise = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i < stored.size() && bytes[i] == stored[i]) continue;
    (bytes[i] == '\0' ? nulInstead : otherwise)++;
  }
  out << ", " << nulInstead << " NUL where the file has others";
  if (otherwise > 0) out << " and " << otherwise << " otherwise wrong";
  return out.str();
}

// What archive.bin holds, entry by entry, for a report: where each
// descriptor is, what it says, and how its data compares with the file
// that was stored under its name.
std::string summarizeArchive(const Files& files, const std::vector<const Entry*>& known) {
  auto found = files.find("archive.bin");
  if (found == files.end()) return "archive.bin: missing";
  const std::string& bytes = found->second;
  std::ostringstream out;
  out << "archive.bin, " << bytes.size() << " bytes:";
  if (bytes.size() < 4) return out.str() + " no whole header";
  if (bytes.compare(0, 4, headerBytes()) != 0) out << "\n    a header that is not keslo's";
  std::size_t position = 4;
  for (int shown = 0; position < bytes.size() && shown < 12; ++shown) {
    const std::string_view rest = std::string_view(bytes).substr(position);
    out << "\n    at " << position << ": ";
    if (allNul(rest)) {
      out << rest.size() << " NUL bytes to the end";
      return out.str();
    }
    const std::size_t nuls = std::min(rest.find_first_not_of('\0'), rest.size());
    if (nuls >= 264) {
      out << nuls << " NUL bytes";
      position += nuls;
      continue;
    }
    if (rest.size() < 264) {
      out << "a fragment of " << rest.size() << " bytes that ends the file";
      return out.str();
    }
    const std::string_view field = rest.substr(0, 256);
    const std::string name(field.substr(0, std::min(field.find('\0'), field.size())));
    const std::uint32_t size = littleEndian(rest.substr(256, 4));
    const std::uint32_t offset = littleEndian(rest.substr(260, 4));
    out << "descriptor " << readable(name) << ", size " << size << ", offset " << offset;
    if (offset != position + 264) out << " (not its position + 264)";
    const std::string_view data = rest.substr(264, std::min<std::size_t>(size, rest.size() - 264));
    auto entry = std::find_if(known.begin(), known.end(), [&](const Entry* e) { return e->name == name; });
    out << "; its data: "
        << (entry != known.end() ? compareData(data, (*entry)->data) : std::to_string(data.size()) + " bytes");
    position += 264 + std::size_t{size};
  }
  if (position < bytes.size()) out << "\n    ...";
  return out.str();
}

struct Violation {
  std::string check;  // C1 to C4; "stderr" for output there, "timeout" for a run that hung; "simulator"
                      // for a check that could not run
  std::string what;
};

// What the checks of one state know: the entries acknowledged before the
// power went, and the others whose bytes an append had been given.
struct Expected {
  std::vector<const Entry*> acknowledged;
  std::vector<const Entry*> unacknowledged;
  std::vector<const Entry*> extracted;  // reported extracted to a file of their name
};

// Runs keslo in the current directory, which each worker of the simulator
// sets to the state it checks, with standard error sent to `errPath`.
// posix_spawn does not copy the test's memory, as fork does, and the
// simulator starts keslo tens of thousands of times.
class Spawner {
 public:
  static constexpr std::chrono::seconds kRunTimeout{30};

  explicit Spawner(std::string errPath) : errPath_(std::move(errPath)) {
    // KESLO_CHARSET is left out, as runKeslo leaves it out: the expected
    // messages are EUC-KR whatever the shell that runs the tests exports.
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const std::string_view entry = *variable;
      if (entry.starts_with("ASAN_OPTIONS="))
        asanOptions_ = *variable;
      else if (!entry.starts_with("KESLO_CHARSET="))
        environment_.emplace_back(*variable);
    }
    // Leaks are looked for by every other test; here the search would take
    // most of each run's time.
    asanOptions_ += asanOptions_.empty() ? "ASAN_OPTIONS=detect_leaks=0" : ":detect_leaks=0";
    environment_.push_back(asanOptions_);
  }

  RunResult run(const std::vector<std::string>& args) const {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    ::fcntl(out[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(out[1], F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string program = KESLO_BINARY;
    std::vector<std::string> words(args);
    std::vector<char*> argv{program.data()};
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables(environment_);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // The simulator's workers start keslo one after another, beside other
    // work on the machine: a spawn refused for want of processes or memory
    // for a moment is tried again.
    const int spawned = startRetrying(
        [&] { return ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()); });
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error(std::string("keslo could not be started: ") + std::strerror(spawned));
    }
    // A run that hangs (waiting on a lock, say) is killed, so that it fails
    // its state instead of stalling the test.
    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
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
      const int ready = ::poll(&readable, 1, static_cast<int>(left));
      if (ready <= 0) continue;
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.err = readFile(errPath_);
    return result;
  }

 private:
  std::string errPath_;
  std::vector<std::string> environment_;
  std::string asanOptions_;
};

// Runs the checks on one rebuilt state, in the current directory.
class StateCheck {
 public:
  StateCheck(const Spawner& spawner, const Expected& expected) : spawner_(spawner), expected_(expected) {}

  std::vector<Violation> run(const Files& files) {
    for (const auto& [name, bytes] : files) writeFile(name, bytes);
    // Before any extract of the checks below writes the file again.
    for (const Entry* entry : expected_.extracted) {
      auto found = files.find(entry->name);
      if (found == files.end()) {
        add("E1", entry->name + " was reported extracted and is missing");
      } else if (found->second != entry->data) {
        add("E1", entry->name + " was reported extracted and holds " + compareData(found->second, entry->data));
      }
    }
    const std::size_t acknowledged = expected_.acknowledged.size();
    if (files.count("archive.bin") == 0 && acknowledged > 0) {
      add("C2", "archive.bin is missing after " + std::to_string(acknowledged) + " acknowledged entries");
    }
    const std::vector<std::string> listed = list();
    for (const Entry* entry : expected_.acknowledged) {
      if (std::find(listed.begin(), listed.end(), entry->name) == listed.end()) {
        add("C1", entry->name + " is not listed");
      }
      std::string why;
      if (!extractsWhole(*entry, why)) add("C1", why);
    }
    for (const std::string& name : listed) {
      if (isAcknowledged(name)) continue;
      std::string why;
      if (extractsWrongly(name, why)) add("C4", why);
    }
    furtherAppend();
    return std::move(violations_);
  }

 private:
  void add(const char* check, std::string what) { violations_.push_back({check, std::move(what)}); }

  RunResult keslo(const std::vector<std::string>& args) {
    RunResult result = spawner_.run(args);
    if (result.timedOut) add("timeout", "keslo " + args[0] + " did not finish and was killed");
    if (!result.err.empty()) add("stderr", "keslo " + args[0] + " wrote to standard error: " + readable(result.err));
    return result;
  }

  std::string command(const std::vector<std::string>& args, const RunResult& result) {
    std::string shown = "keslo";
    for (const std::string& arg : args) shown += " " + arg;
    return shown + " printed " + readable(result.out) + ", status " + std::to_string(result.status);
  }

  bool isAcknowledged(const std::string& name) const {
    return std::any_of(expected_.acknowledged.begin(), expected_.acknowledged.end(),
                       [&](const Entry* entry) { return entry->name == name; });
  }

  // The names list prints; C2 if it cannot load the archive.
  std::vector<std::string> list() {
    const RunResult result = keslo({"list"});
    const std::string heading = euc("파일 목록:\n");
    if (result.status != 0 || !result.out.starts_with(heading)) {
      add("C2", command({"list"}, result));
      return {};
    }
    std::vector<std::string> names;
    std::istringstream lines(result.out.substr(heading.size()));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("    ")) names.push_back(line.substr(4));
    }
    return names;
  }

  bool extractsWhole(const Entry& entry, std::string& why) {
    const std::string path = entry.name;
    ::unlink(path.c_str());
    const RunResult result = keslo({"extract", entry.name});
    if (result.out != extracted(entry.name, entry.data.size())) {
      why = command({"extract", entry.name}, result);
      return false;
    }
    const std::string bytes = readFile(path);
    if (bytes != entry.data) {
      why = "extract " + entry.name + " reported success and wrote " + compareData(bytes, entry.data);
      return false;
    }
    return true;
  }

  // An entry never acknowledged may be listed, and even extract, but only
  // with the bytes it was appended with.
  bool extractsWrongly(const std::string& name, std::string& why) {
    const std::string path = name;
    ::unlink(path.c_str());
    const RunResult result = keslo({"extract", name});
    const std::string bytes = exists(path) ? readFile(path) : "";
    // Success is a first line that says so, whatever size follows it.
    if (!result.out.starts_with(name + euc(" 파일 추출 성공\n"))) return false;
    for (const Entry* entry : expected_.unacknowledged) {
      if (entry->name == name && entry->data == bytes) return false;
    }
    auto entry = std::find_if(expected_.unacknowledged.begin(), expected_.unacknowledged.end(),
                              [&](const Entry* e) { return e->name == name; });
    why = "extract " + name + ", never acknowledged, reported success and wrote " +
          (entry != expected_.unacknowledged.end() ? compareData(bytes, (*entry)->data)
                                                   : std::to_string(bytes.size()) + " bytes of a name never appended");
    return true;
  }

  void furtherAppend() {
    const Entry& entry = further();
    writeFile(entry.name, entry.data);
    const RunResult result = keslo({"append", entry.name});
    if (result.status != 0 || !result.out.ends_with(appended(entry.name, entry.data.size()))) {
      add("C3", command({"append", entry.name}, result));
      return;
    }
    std::vector<const Entry*> all = expected_.acknowledged;
    all.push_back(&entry);
    for (const Entry* stored : all) {
      std::string why;
      if (!extractsWhole(*stored, why)) add("C3", "after the further append: " + why);
    }
  }

  const Spawner& spawner_;
  const Expected& expected_;
  std::vector<Violation> violations_;
};

// Runs `check` for every index in [0, count), spread over `workers`
// processes, each in directories of its own under `scratch`, which it
// makes its current directory; returns the violations by index. A check
// that throws is a violation of its own.
std::vector<std::vector<Violation>> checkInParallel(
    std::size_t count, unsigned workers, const std::string& scratch,
    const std::function<std::vector<Violation>(std::size_t, const Spawner&)>& check) {
  std::vector<pid_t> children;
  for (unsigned worker = 0; worker < workers; ++worker) {
    const pid_t child = forkRetrying();
    if (child > 0) {
      children.push_back(child);
      continue;
    }
    // Only plain calls from here on: the child leaves by _exit, past gtest
    // and every destructor of the parent's.
    std::ostringstream results;
    const std::string dir = scratch + "/worker" + std::to_string(worker);
    const Spawner spawner(dir + ".stderr");
    for (std::size_t index = worker; index < count; index += workers) {
      std::vector<Violation> found;
      try {
        std::filesystem::current_path(scratch);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        std::filesystem::current_path(dir);
        found = check(index, spawner);
      } catch (const std::exception& error) {
        found.push_back({"simulator", error.what()});
      }
      for (const Violation& violation : found) {
        results << index << " " << violation.check << " " << violation.what.size() << ":" << violation.what << "\n";
      }
    }
    writeFile(scratch + "/results" + std::to_string(worker), results.str());
    ::_exit(0);
  }
  std::vector<std::vector<Violation>> violations(count);
  for (unsigned worker = 0; worker < children.size(); ++worker) {
    int status = 0;
    while (::waitpid(children[worker], &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("a worker of the simulator died, status " + std::to_string(status));
    }
    std::istringstream results(readFile(scratch + "/results" + std::to_string(worker)));
    std::size_t index = 0;
    std::string check;
    while (results >> index >> check) {
      std::size_t length = 0;
      results >> length;
      results.get();  // the colon
      std::string what(length, '\0');
      results.read(what.data(), static_cast<std::streamsize>(length));
      if (index < count) violations[index].push_back({check, what});
    }
  }
  return violations;
}

// The recorded runs of a workload, with what they were given to store.
struct Recording {
  Trace trace;
  Files before;
};

// Runs the workload's appends under the recorder in `scratch`, and checks
// that the trace follows the runs: every message they printed, and the
// files they left, are what the trace rebuilds once every operation is on
// the disk. Fails the test otherwise.
// `refusals` are the recorder's variables that make calls fail (see
// shims/recorder.cc), so that keslo takes its other paths.
void record(const Workload& workload, const std::string& scratch, Recording& recording,
            const std::vector<std::string>& refusals = {}) {
#ifdef KESLO_RECORDER
  const std::string dir = scratch + "/recorded";
  const std::string log = scratch + "/log";
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  if (!workload.newArchive) {
    std::vector<std::pair<std::string, std::string>> stored;
    for (const Entry& entry : workload.stored) stored.emplace_back(entry.name, entry.data);
    recording.before["archive.bin"] = archiveBytes(stored) + workload.tail;
  }
  for (const auto& [name, bytes] : recording.before) writeFile(dir + "/" + name, bytes);
  std::set<std::string> sources;
  for (const Entry& entry : workload.appended) {
    writeFile(dir + "/" + entry.name, entry.data);
    sources.insert(entry.name);
  }
  RunOptions recorded;
  recorded.preload = KESLO_RECORDER;
  recorded.environment = {{"KESLO_RECORD", log}};
  for (const std::string& refusal : refusals) recorded.environment.emplace_back(refusal, "1");
  std::vector<std::string> printed;
  for (const Entry& entry : workload.appended) {
    RunResult run = runKeslo(dir, {"append", entry.name}, recorded);
    ASSERT_EQ(run.status, 0);
    // After a repair's message, where the archive had a torn tail.
    ASSERT_TRUE(run.out.ends_with(appended(entry.name, entry.data.size()))) << run.out;
    ASSERT_EQ(run.err, "");
    printed.push_back(run.out);
  }
  for (const std::string& name : workload.extracted) {
    RunResult run = runKeslo(dir, {"extract", name}, recorded);
    ASSERT_EQ(run.status, 0);
    ASSERT_EQ(run.out, extracted(name, entryOf(workload, name).data.size()));
    ASSERT_EQ(run.err, "");
    printed.push_back(run.out);
  }
  // A loader that ignores LD_PRELOAD (a static build, a system that names
  // it otherwise) leaves nothing to simulate.
  if (!exists(log)) GTEST_SKIP() << "the recorder wrote no log: LD_PRELOAD is not honoured here";
  recording.trace = powercut::readTrace(readFile(log), recording.before);
  const Trace& trace = recording.trace;
  ASSERT_EQ(trace.runs, printed.size()) << "not every run was recorded";
  for (std::size_t run = 0; run < trace.runs; ++run) {
    EXPECT_EQ(powercut::outputBefore(trace, run, trace.operations.size()), printed[run])
        << "run " << run << " printed what the trace does not show";
  }
  Files left;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    const std::string name = file.path().filename().string();
    if (sources.count(name) == 0) left[name] = readFile(file.path().string());
  }
  ASSERT_TRUE(powercut::rebuild(trace, powercut::completed(trace)) == left)
      << "the recorded operations do not add up to the files the runs left: a call went unrecorded";
#else
  (void)workload;
  (void)scratch;
  (void)recording;
  (void)refusals;
  GTEST_SKIP() << "no LD_PRELOAD here: keslo's calls cannot be recorded";
#endif
}

// What the states found, and how many there were.
struct Findings {
  std::size_t states = 0;
  std::size_t distinct = 0;
  std::map<std::string, std::vector<std::string>> examples;  // by check, a report for each state
  std::map<std::string, std::size_t> counts;                 // by check, the number of states
};

// What the checks of a state after `cut` expect.
Expected expectedAt(const Workload& workload, const Trace& trace, std::size_t cut) {
  Expected expected;
  for (const Entry& entry : workload.stored) expected.acknowledged.push_back(&entry);
  for (const Entry& entry : workload.unfinished) expected.unacknowledged.push_back(&entry);
  for (std::size_t run = 0; run < workload.appended.size(); ++run) {
    const Entry& entry = workload.appended[run];
    const bool printed =
        powercut::outputBefore(trace, run, cut).find(appended(entry.name, entry.data.size())) != std::string::npos;
    (printed ? expected.acknowledged : expected.unacknowledged).push_back(&entry);
  }
  for (std::size_t k = 0; k < workload.extracted.size(); ++k) {
    const Entry& entry = entryOf(workload, workload.extracted[k]);
    const std::size_t run = workload.appended.size() + k;
    if (powercut::outputBefore(trace, run, cut).find(extracted(entry.name, entry.data.size())) != std::string::npos) {
      expected.extracted.push_back(&entry);
    }
  }
  return expected;
}

std::size_t hashFiles(const Files& files) {
  std::size_t hash = files.size();
  for (const auto& [name, bytes] : files) {
    hash = hash * 1000003 ^ std::hash<std::string>()(name);
    hash = hash * 1000003 ^ std::hash<std::string>()(bytes);
  }
  return hash;
}

// Rebuilds the states of `model` and checks each; states that hold the
// same files with the same entries acknowledged (and extracted) are checked
// once.
Findings simulate(const Workload& workload, const Trace& trace, Model model, std::size_t budget,
                  const std::string& scratch) {
  const std::vector<CrashState> states = powercut::crashStates(trace, model, budget, kSeed);
  // Rebuilding every state to compare them takes a while where files are
  // large: the states are hashed on several threads.
  std::vector<std::size_t> hashes(states.size());
  {
    std::vector<std::thread> threads;
    const unsigned count = workerCount();
    for (unsigned t = 0; t < count; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = t; i < states.size(); i += count)
          hashes[i] = hashFiles(powercut::rebuild(trace, states[i]));
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  std::vector<std::size_t> distinct;
  std::set<std::pair<std::size_t, std::size_t>> seen;
  for (std::size_t i = 0; i < states.size(); ++i) {
    // What the checks expect of a state is part of it: the same files
    // before and after a success are two states.
    const Expected expected = expectedAt(workload, trace, states[i].cut);
    std::size_t promised = 0;
    for (const auto* list : {&expected.acknowledged, &expected.extracted}) {
      for (const Entry* entry : *list) promised = promised * 31 + std::hash<std::string>()(entry->name);
      promised = promised * 31 + 1;
    }
    if (seen.emplace(hashes[i], promised).second) distinct.push_back(i);
  }
  const auto violations =
      checkInParallel(distinct.size(), workerCount(), scratch, [&](std::size_t index, const Spawner& spawner) {
        const CrashState& state = states[distinct[index]];
        const Expected expected = expectedAt(workload, trace, state.cut);
        return StateCheck(spawner, expected).run(powercut::rebuild(trace, state));
      });
  Findings findings;
  findings.states = states.size();
  findings.distinct = distinct.size();
  constexpr std::size_t kExamples = 3;
  for (std::size_t index = 0; index < distinct.size(); ++index) {
    std::set<std::string> checks;
    for (const Violation& violation : violations[index]) checks.insert(violation.check);
    for (const std::string& check : checks) {
      if (findings.counts[check]++ >= kExamples) continue;
      const CrashState& state = states[distinct[index]];
      const Expected expected = expectedAt(workload, trace, state.cut);
      std::vector<const Entry*> known = expected.acknowledged;
      known.insert(known.end(), expected.unacknowledged.begin(), expected.unacknowledged.end());
      std::string report = powercut::describe(trace, model, state);
      for (const Violation& violation : violations[index]) {
        if (violation.check == check) report += "\n  " + check + ": " + violation.what;
      }
      report += "\n  " + summarizeArchive(powercut::rebuild(trace, state), known);
      findings.examples[check].push_back(report);
    }
  }
  return findings;
}

// The names ctest shows for the parameters, in place of an address.
void PrintTo(const Workload* workload, std::ostream* out) { *out << workload->title; }

class PowerCut : public ::testing::TestWithParam<std::tuple<const Workload*, Model>> {};

// Fails the test for each check that failed in some state, with examples.
void expectNoViolations(const Findings& findings, const Recording& recording, Model model) {
  std::cout << "[          ] " << modelName(model) << ": " << findings.distinct << " distinct states checked of "
            << findings.states << " taken of " << powercut::stateCountText(recording.trace, model) << " ("
            << recording.trace.operations.size() << " operations recorded)\n";
  for (const auto& [check, count] : findings.counts) {
    std::string examples;
    for (const std::string& example : findings.examples.at(check)) examples += "\n" + example;
    ADD_FAILURE() << check << " fails in " << count << " of " << findings.distinct << " states; the first:" << examples
                  << "\nThe recorded operations:\n"
                  << powercut::listOperations(recording.trace);
  }
}

// Whatever a power cut leaves, under either model, C1 to C4 hold.
TEST_P(PowerCut, EveryStateKeepsWhatWasAcknowledged) {
  const auto [workload, model] = GetParam();
  TempDir scratch(scratchParent());
  Recording recording;
  record(*workload, scratch.path(), recording);
  if (HasFatalFailure() || IsSkipped()) return;
  expectNoViolations(simulate(*workload, recording.trace, model, stateBudget(), scratch.path()), recording, model);
}

// The recordings of keslo's other paths repeat the main workload's appends
// and differ from it in an operation or two: a smaller sample does.
std::size_t otherPathBudget() { return stateBudget() / 5; }

// Where keslo links the new archive by its name under /proc, the trace
// follows that name to the file, and the checks hold there too.
TEST(PowerCutSimulator, FollowsTheLinkOfAnArchiveByItsNameUnderProc) {
  TempDir scratch(scratchParent());
  Recording recording;
  record(newArchiveAndThreeAppends(), scratch.path(), recording, {"KESLO_RECORD_NO_EMPTY_PATH"});
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string log = readFile(scratch / "log");
  if (log.find("/proc/self/fd/") == std::string::npos) {
    // Only a build that makes unnamed files links by a name under /proc.
    ASSERT_EQ(recording.trace.operations.front().kind, powercut::Operation::Kind::rename)
        << "the new archive was made unnamed, and not linked by its name under /proc";
    GTEST_SKIP() << "this build makes the new archive under a temporary name";
  }
  for (const Model model : {Model::ordered, Model::weak}) {
    expectNoViolations(simulate(newArchiveAndThreeAppends(), recording.trace, model, otherPathBudget(), scratch.path()),
                       recording, model);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Workloads, PowerCut,
    ::testing::Combine(::testing::Values(&newArchiveAndThreeAppends(), &bigAppendToTwoEntries(),
                                         &appendThatRepairsATornTail(), &appendThatRepairsAPartOfADescriptor(),
                                         &appendAfterAPowerCutLeftNuls(),
                                         &appendWhoseTornDescriptorChecksOutAtAnotherAlignment(), &extractOfANewFile()),
                       ::testing::Values(Model::ordered, Model::weak)),
    [](const ::testing::TestParamInfo<PowerCut::ParamType>& info) {
      return std::string(std::get<0>(info.param)->title) +
             (std::get<1>(info.param) == Model::ordered ? "Ordered" : "Weak");
    });

INSTANTIATE_TEST_SUITE_P(TornTails, PowerCut,
                         ::testing::Combine(::testing::ValuesIn(tornTailWorkloads()),
                                            ::testing::Values(Model::ordered, Model::weak)),
                         [](const ::testing::TestParamInfo<PowerCut::ParamType>& info) {
                           return std::string(std::get<0>(info.param)->title) +
                                  (std::get<1>(info.param) == Model::ordered ? "Ordered" : "Weak");
                         });

// Where the directory cannot be opened, keslo syncs the whole file system
// in its place: the trace takes that for a sync of the directory and of
// every file, and the checks hold there too.
TEST(PowerCutSimulator, FollowsTheSyncOfTheFileSystemForADirectoryThatCannotBeOpened) {
  TempDir scratch(scratchParent());
  Recording recording;
  record(newArchiveAndThreeAppends(), scratch.path(), recording, {"KESLO_RECORD_NO_DIRECTORY"});
  if (HasFatalFailure() || IsSkipped()) return;
  const auto& operations = recording.trace.operations;
  ASSERT_TRUE(std::none_of(operations.begin(), operations.end(), [](const powercut::Operation& operation) {
    return operation.kind == powercut::Operation::Kind::syncDirectory;
  })) << "the directory was synced after all";
  EXPECT_TRUE(std::any_of(operations.begin(), operations.end(), [](const powercut::Operation& operation) {
    return operation.kind == powercut::Operation::Kind::syncAll;
  })) << "the file system was not synced in the directory's place";
  for (const Model model : {Model::ordered, Model::weak}) {
    expectNoViolations(simulate(newArchiveAndThreeAppends(), recording.trace, model, otherPathBudget(), scratch.path()),
                       recording, model);
  }
}

// The simulator can fail: without its syncs, keslo's appends are lost to
// the weak model's power cuts, acknowledged or not.
TEST(PowerCutSimulator, FindsAcknowledgedEntriesLostWhenTheSyncsAreDropped) {
  TempDir scratch(scratchParent());
  Recording recording;
  record(newArchiveAndThreeAppends(), scratch.path(), recording);
  if (HasFatalFailure() || IsSkipped()) return;
  const Trace unsynced = powercut::withoutSyncs(recording.trace);
  ASSERT_LT(unsynced.operations.size(), recording.trace.operations.size()) << "the runs made no sync to drop";
  const Findings findings = simulate(newArchiveAndThreeAppends(), unsynced, Model::weak, 300, scratch.path());
  std::cout << "[          ] without syncs, of " << findings.distinct << " distinct states:";
  for (const auto& [check, count] : findings.counts) std::cout << " " << check << " fails in " << count << ";";
  std::cout << "\n";
  ASSERT_EQ(findings.counts.count("C1"), 1U) << "no acknowledged entry was lost in " << findings.distinct << " states";
  std::cout << "[          ] the first: " << findings.examples.at("C1").front() << "\n";
}

}  // namespace
}  // namespace keslo::test
