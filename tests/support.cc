/*
 * Runs the real keslo binary in child processes and builds, in memory and on disk, the bytes that
 * the tests compare its work with. Each kind of run goes through spawn, which forks; the child
 * turns into keslo in becomeKeslo, while the parent keeps the read end of a pipe for standard
 * output and the path of a file for standard error. The parent then drains the pipe, reaps the
 * child and reads and deletes that file, in collect or in StartedRun::finish. Archive bytes are
 * written field by field, low byte first, and parseArchive accepts only the layout that
 * archiveBytes writes. KESLO_TEST_WINE in the environment changes both the program that is started
 * and the names expected in its output.
 */
#include "support.h"

#include <fcntl.h>
#include <grp.h>
#include <iconv.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#ifndef KESLO_BINARY
#error "KESLO_BINARY must name the keslo executable"
#endif

namespace keslo::test {
namespace {

// Writes the low `width` bytes of `value`, lowest first, and drops the rest: 0x5158 with a width
// of 2 gives 58 51.
void putLittleEndian(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A pipe whose ends are both closed on exec. pipe2 would set the flag at
// once, but is not everywhere; no other thread execs meanwhile.
void makePipe(int (&fds)[2]) {
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // The flag belongs to the descriptor, not to the pipe: a copy made by dup2 onto standard output
  // does not carry it and so survives the exec.
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

namespace {

// `bytes` converted by iconv from the encoding `from` to `to`, for which
// `growth` times their length is room enough; nothing where they are not
// whole text in `from` that `to` can hold.
std::optional<std::string> converted(const char* to, const char* from, std::string_view bytes, std::size_t growth) {
  iconv_t converter = ::iconv_open(to, from);
  // iconv_open reports failure as -1 cast to its handle type, not as a null pointer.
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    throw std::runtime_error(std::string("no converter from ") + from + " to " + to);
  }
  std::string input(bytes);
  // The 16 spare bytes keep the buffer from being empty when the input is.
  std::string output(input.size() * growth + 16, '\0');
  char* in = input.data();
  char* out = output.data();
  std::size_t inLeft = input.size();
  std::size_t outLeft = output.size();
  std::size_t result = ::iconv(converter, &in, &inLeft, &out, &outLeft);
  ::iconv_close(converter);
  // -1 covers a byte sequence that is invalid, one cut off at the end, a character that `to` lacks
  // and a full output buffer.
  if (result == static_cast<std::size_t>(-1) || inLeft != 0) return std::nullopt;
  // iconv has lowered outLeft by what it wrote, so this cuts off the unused tail.
  output.resize(output.size() - outLeft);
  return output;
}

}  // namespace

std::string euc(std::string_view utf8) {
  // Twice the length is ample: a Hangul syllable shrinks from three bytes to two, and ASCII stays
  // at one.
  std::optional<std::string> bytes = converted("EUC-KR", "UTF-8", utf8, 2);
  if (!bytes) throw std::runtime_error("text not representable in EUC-KR");
  return *bytes;
}

std::string encoded(std::string_view utf8, Encoding encoding) {
  return encoding == Encoding::eucKr ? euc(utf8) : std::string(utf8);
}

// A growth of 4 is just enough for ASCII, where one byte becomes four. Naming the byte order in
// UTF-32LE keeps a byte order mark from taking room as well.
bool isUtf8(std::string_view bytes) { return converted("UTF-32LE", "UTF-8", bytes, 4).has_value(); }

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& parent) {
  // mkdtemp replaces the six X's in place, so the string has to be writable and afterwards holds
  // the name of the new directory.
  std::string pattern = (std::filesystem::path(parent) / "keslo-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  // Readable and writable by everyone, so that tests may run keslo here as
  // an unprivileged user.
  ::chmod(path_.c_str(), 0777);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A directory that a test left without write or search permission could not be emptied, so the
  // owner gets it back first. The error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

// The current directory belongs to the whole process, so nested objects must end in the reverse
// order of their making for each to restore the right one.
InDirectory::InDirectory(const std::string& path) : previous_(std::filesystem::current_path().string()) {
  std::filesystem::current_path(path);
}

InDirectory::~InDirectory() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readAll(int fd) {
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is not the end of the data.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file gives a text that names it instead of throwing, so a failed comparison shows
  // which file was absent.
  if (!in) return "<missing " + path + ">";
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

namespace {
// isSetModified compares the nanoseconds too, so the file system must keep them in full.
constexpr struct timespec kLongAgo = {1000000000, 123456789};
}  // namespace

// ASSERT_EQ returns from this function only: the failure is recorded, but the calling test goes
// on.
void setModified(const std::string& file) {
  const struct timespec times[2] = {kLongAgo, kLongAgo};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

bool isSetModified(const std::string& file) {
  struct stat status {};
  return ::stat(file.c_str(), &status) == 0 && status.st_mtim.tv_sec == kLongAgo.tv_sec &&
         status.st_mtim.tv_nsec == kLongAgo.tv_nsec;
}

bool exists(const std::string& path) {
  struct stat status {};
  // lstat does not follow links, so a symbolic link whose target is gone still exists here.
  return ::lstat(path.c_str(), &status) == 0;
}

void makeSparseFile(const std::string& path, std::uint64_t size, std::string_view prefix) {
  writeFile(path, prefix);
  // Growing the file leaves a hole that reads as zeros after the prefix; a size below the prefix's
  // length would cut the prefix instead.
  if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) throw std::runtime_error("truncate failed");
}

std::string headerBytes(std::uint16_t magic, std::uint16_t version) {
  std::string out;
  putLittleEndian(out, magic, 2);
  putLittleEndian(out, version, 2);
  return out;
}

std::string descriptorBytes(std::string_view name, std::uint32_t size, std::uint32_t offset) {
  // A name of 256 bytes or more fills the field and leaves no NUL; a shorter one is padded with
  // zeros. The whole descriptor is 256 + 4 + 4 = 264 bytes.
  std::string out(name.substr(0, 256));
  out.resize(256, '\0');
  putLittleEndian(out, size, 4);
  putLittleEndian(out, offset, 4);
  return out;
}

std::string archiveBytes(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = headerBytes();
  for (const auto& [name, data] : entries) {
    // The data follows its own descriptor. The first descriptor is at 4, so its data is at 268;
    // with 3 bytes of data the next descriptor is at 271 and its data at 535.
    auto offset = static_cast<std::uint32_t>(out.size() + 264);
    out += descriptorBytes(name, static_cast<std::uint32_t>(data.size()), offset);
    out += data;
  }
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> parseArchive(const std::string& bytes) {
  auto number = [&bytes](std::size_t at) {
    std::uint32_t value = 0;
    // Goes from the highest byte down to undo the low-byte-first order: 0C 01 00 00 reads as 268.
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  if (bytes.compare(0, 4, headerBytes()) != 0) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> entries;
  std::size_t at = 4;
  while (at < bytes.size()) {
    // This check comes first because the reads of the name, size and offset below rely on 264
    // bytes being there.
    if (bytes.size() - at < 264) return std::nullopt;
    std::string field = bytes.substr(at, 256);
    std::size_t nul = field.find('\0');
    // A name that fills all 256 bytes is refused here, though descriptorBytes can write one.
    if (nul == std::string::npos || field.find_first_not_of('\0', nul) != std::string::npos) return std::nullopt;
    std::uint32_t size = number(at + 256);
    // The size is compared with what is left after the descriptor, a subtraction that cannot wrap
    // because at least 264 bytes remain.
    if (number(at + 260) != at + 264 || bytes.size() - at - 264 < size) return std::nullopt;
    entries.emplace_back(field.substr(0, nul), bytes.substr(at + 264, size));
    at += 264 + size;
  }
  // An archive of just the header gives an empty list, which is not the same as nothing.
  return entries;
}

std::string patternBytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  // The same seed gives the same bytes on every run, and a shorter result is the beginning of a
  // longer one.
  std::uint32_t state = seed * 2654435761U + 1;
  for (char& byte : out) {
    state = state * 1103515245U + 12345U;
    // The low bits of such a generator repeat after a few steps, so the top byte is taken.
    byte = static_cast<char>(state >> 24);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> entriesOfEveryNameLength() {
  const std::size_t lengths[] = {255, 1, 256, 1, 17, 254, 2, 255, 256};
  std::vector<std::pair<std::string, std::string>> entries;
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    // The entries are named with the letters a to i and hold 10 to 18 bytes, each from a seed of
    // its own, so swapped data shows as well as a swapped name.
    entries.emplace_back(std::string(lengths[i], static_cast<char>('a' + i)),
                         patternBytes(10 + i, static_cast<unsigned>(i + 1)));
  }
  return entries;
}

int startRetrying(const std::function<int()>& start) {
  constexpr auto kGiveUpAfter = std::chrono::minutes(1);
  const auto deadline = std::chrono::steady_clock::now() + kGiveUpAfter;
  useconds_t pause = 1000;
  for (;;) {
    const int error = start();
    // Success and errors that waiting cannot cure return at once. The deadline is looked at only
    // after a try, so `start` is called at least once.
    if ((error != EAGAIN && error != ENOMEM) || std::chrono::steady_clock::now() > deadline) return error;
    ::usleep(pause);
    // The pause doubles from 1 ms up to 256 ms and then stays at 500 ms.
    pause = std::min<useconds_t>(pause * 2, 500000);
  }
}

pid_t forkRetrying() {
  pid_t pid = -1;
  const int error = startRetrying([&pid] {
    // Both processes return from this lambda and from forkRetrying: the child sees a pid of 0,
    // which counts as success.
    pid = ::fork();
    return pid < 0 ? errno : 0;
  });
  if (error != 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(error));
  return pid;
}

namespace {

// The child's side of a run: redirects, limits, drops privileges, waits at
// a gate (until every copy of its write end is closed) if there is one,
// then becomes keslo. Never returns.
[[noreturn]] void becomeKeslo(const std::string& directory, const std::vector<std::string>& args,
                              const RunOptions& options, const std::string& errPath, int outWrite, const int* gate) {
  if (options.ownProcessGroup) (void)::setpgid(0, 0);
  // Opened before the chdir and before privileges are dropped: the path may be relative to the
  // test's own directory, and "nobody" may not be allowed to write there.
  int err = options.stderrFd >= 0 ? options.stderrFd : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (err >= 0) ::dup2(err, STDERR_FILENO);
  // A relative stdoutPath likewise counts from the test's current directory, not from `directory`.
  if (!options.stdoutPath.empty()) {
    int out =
        ::open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | (options.appendStdout ? O_APPEND : O_TRUNC), 0666);
    ::dup2(out, STDOUT_FILENO);
  } else if (options.stdoutFd >= 0) {
    ::dup2(options.stdoutFd, STDOUT_FILENO);
  } else {
    ::dup2(outWrite, STDOUT_FILENO);
  }
  if (options.closeStdout) ::close(STDOUT_FILENO);
  // With the read end closed before keslo starts, its first write to standard output raises
  // SIGPIPE or, if that is ignored, fails with EPIPE.
  if (options.brokenPipeStdout) {
    int unread[2];
    if (::pipe(unread) != 0) ::_exit(123);
    ::close(unread[0]);
    ::dup2(unread[1], STDOUT_FILENO);
    ::close(unread[1]);
  }
  // The child can report its own failures only by exit status, which the test sees as the run's:
  // 120 for the directory, 121 for changing user, 122 for the exec and 123 for the pipe.
  if (::chdir(directory.c_str()) != 0) ::_exit(120);
  // keslo must cope with the signals a shell leaves at their defaults.
  ::signal(SIGXFSZ, SIG_DFL);
  ::signal(SIGPIPE, SIG_DFL);
  // Comes after the defaults so that SIGPIPE or SIGXFSZ can be listed here too. An ignored signal
  // stays ignored across exec.
  for (int signal : options.ignoredSignals) ::signal(signal, SIG_IGN);
  if (!options.preload.empty()) ::setenv("LD_PRELOAD", options.preload.c_str(), 1);
  ::unsetenv("KESLO_CHARSET");
  // Must follow the unsetenv, which would otherwise remove a KESLO_CHARSET that the test asks for.
  for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
  if (options.fileSizeLimit != 0) {
    struct rlimit limit {
      options.fileSizeLimit, options.fileSizeLimit
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit already binds this process, so it must leave room for building the arguments below
  // as well as for keslo.
  if (options.addressSpaceLimit != 0) {
    struct rlimit limit {
      options.addressSpaceLimit, options.addressSpaceLimit
    };
    ::setrlimit(RLIMIT_AS, &limit);
  }
  if (options.asNobody) {
    struct passwd* nobody = ::getpwnam("nobody");
    // The user changes last, because setgroups and setgid need the privileges that setuid gives
    // up.
    if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
        ::setuid(nobody->pw_uid) != 0) {
      ::_exit(121);
    }
  }
  // The child inherited the gate's write end too, and while it held that copy its own read would
  // never end.
  if (gate != nullptr) {
    ::close(gate[1]);
    char byte;
    // Nothing is ever written to the gate: the read returns 0 once the last write end is closed.
    while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  std::vector<char*> argv;
  // The path is used after the chdir, so a relative one would be looked up from the run's
  // directory.
  std::string program = KESLO_BINARY;
  // Under wine the program is wine, and keslo.exe its first argument.
  std::string wine = "wine";
  const char* windowsBinary = std::getenv("KESLO_TEST_WINE");
  if (windowsBinary != nullptr) {
    // Must be set before program.data() is taken below, since assigning to the string could move
    // its characters.
    program = windowsBinary;
    argv.push_back(wine.data());
  }
  argv.push_back(program.data());
  // exec wants pointers to writable characters, so the arguments are copied; the copies must not
  // change once argv points into them.
  std::vector<std::string> copies(args);
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (windowsBinary != nullptr) ::execvp("wine", argv.data());
  ::execv(program.c_str(), argv.data());
  ::_exit(122);
}

// A plain record with no destructor: whoever receives it must close outRead and reap pid, as
// collect does, or hand both to a StartedRun.
struct Child {
  pid_t pid = -1;
  int outRead = -1;
  std::string errPath;
};

// Starts one run; every descriptor it creates is close-on-exec, so that no
// run holds another's pipes open.
Child spawn(const std::string& directory, const std::vector<std::string>& args, const RunOptions& options,
            const std::string& errName, const int* gate) {
  int outPipe[2];
  makePipe(outPipe);
  Child child;
  // Puts the file beside the run's directory, not in it, where a test might count it among keslo's
  // files: for /tmp/x and ".stderr" it is /tmp/x/../x.stderr. A trailing slash on `directory`
  // would leave out the x.
  child.errPath = directory + "/../" + std::filesystem::path(directory).filename().string() + errName;
  child.pid = forkRetrying();
  if (child.pid == 0) becomeKeslo(directory, args, options, child.errPath, outPipe[1], gate);
  ::close(outPipe[1]);
  // The parent's copy of the write end is closed by now; with it open, reading to the end of the
  // pipe would never finish.
  child.outRead = outPipe[0];
  return child;
}

RunResult collect(Child& child) {
  RunResult result;
  // Read before waiting: a child blocked on a full pipe would never exit. If its output goes
  // elsewhere, the pipe ends at the exec and waitpid does the waiting.
  result.out = readAll(child.outRead);
  ::close(child.outRead);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // As a shell reports it: a run killed by SIGKILL, signal 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // A run killed before it got going never opened its standard error.
  result.err = exists(child.errPath) ? readFile(child.errPath) : "";
  ::unlink(child.errPath.c_str());
  return result;
}

}  // namespace

bool canRunAsNobody() {
  if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) return false;
  // The binary and the scratch directories must also be reachable by
  // nobody: a build inside a private directory is not, nor is a private
  // temporary directory (macOS gives each user one).
  const std::string temporary = std::filesystem::temp_directory_path().string();
  // Dropping to "nobody" cannot be undone, so a child tries it and answers by its exit status.
  pid_t child = forkRetrying();
  if (child == 0) {
    struct passwd* nobody = ::getpwnam("nobody");
    bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 && ::setuid(nobody->pw_uid) == 0;
    ::_exit(dropped && ::access(KESLO_BINARY, X_OK) == 0 && ::access(temporary.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// The output of `shell` run on a script file that holds `script`, which may
// be longer than a command line can be.
std::optional<std::string> runScript(const std::vector<std::string>& shell, const std::string& script) {
  TempDir scratch;
  const std::string file = scratch / "script";
  writeFile(file, script);
  int out[2];
  makePipe(out);
  pid_t child = forkRetrying();
  // The child leaves only by exec or _exit, so its copy of `scratch` is never destroyed and the
  // script stays until the parent is done with it.
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    std::vector<std::string> words(shell);
    words.push_back(file);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string printed = readAll(out[0]);
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // This also covers a shell that is not installed, for which the child exits with 127.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return printed;
}

}  // namespace

std::optional<std::string> throughShell(const std::string& words) {
  // The shells are tried once per process, and the first that fits is kept.
  static const std::vector<std::string> shell = [] {
    for (const std::vector<std::string>& candidate : {std::vector<std::string>{"sh"}, {"bash", "--posix"}}) {
      // Octal 101 is the letter A; a shell that does not know $'...' prints the dollar sign and
      // the backslash as they are.
      if (runScript(candidate, "printf %s $'\\101'") == "A") return candidate;
    }
    return std::vector<std::string>{};
  }();
  if (shell.empty()) return std::nullopt;
  // printf uses its format again for each further word, so several words come out joined with
  // nothing between them.
  return runScript(shell, "printf %s " + words);
}

bool underWine() { return std::getenv("KESLO_TEST_WINE") != nullptr; }

// GCC defines a macro and Clang can be asked through __has_feature. The second #if is nested
// because a preprocessor without __has_feature could not parse the call.
bool underAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

RunResult runKeslo(const std::string& directory, const std::vector<std::string>& args, const RunOptions& options) {
  Child child = spawn(directory, args, options, ".stderr", nullptr);
  // The child has not been reaped yet, so its pid is still its own even if it has already ended.
  // Nothing reads the pipe during the delay, so a run with much output may block until collect.
  if (options.signal != 0) {
    ::usleep(static_cast<useconds_t>(options.signalDelayMicroseconds));
    ::kill(child.pid, options.signal);
  }
  return collect(child);
}

StartedRun::StartedRun(const std::string& directory, const std::vector<std::string>& args, const RunOptions& options) {
  // Runs in the background may overlap, in one directory, with each other
  // and with runKeslo: each keeps its standard error apart.
  static int started = 0;
  Child child = spawn(directory, args, options, ".started" + std::to_string(++started) + ".stderr", nullptr);
  pid_ = child.pid;
  outRead_ = child.outRead;
  errPath_ = child.errPath;
}

StartedRun::~StartedRun() {
  // After finish the pid has been reaped and may belong to another process, so it must not be
  // signalled again.
  if (!finished_) {
    ::kill(pid_, SIGKILL);
    (void)finish();
  }
}

RunResult StartedRun::finish(int timeoutMilliseconds) {
  // Finish a run once: a second call finds the child reaped and its output already taken.
  finished_ = true;
  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  int status = 0;
  for (;;) {
    // Standard output is read as it comes, so that keslo never waits on a
    // full pipe; it may end before keslo does, when keslo writes elsewhere.
    if (outRead_ >= 0) {
      // The wait is at most 5 ms, so that the child's end and the deadline are checked often even
      // when no output comes.
      pollfd ready{outRead_, POLLIN, 0};
      if (::poll(&ready, 1, 5) > 0) {
        char buffer[65536];
        ssize_t n = ::read(outRead_, buffer, sizeof buffer);
        if (n > 0) {
          result.out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(outRead_);
          // Marks the pipe as done; from here on the loop paces itself by sleeping instead of
          // polling.
          outRead_ = -1;
        }
      }
    } else {
      ::usleep(2000);
    }
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    // The flag makes the kill happen once; the loop then goes on until waitpid has reaped the
    // child.
    if (!result.timedOut && std::chrono::steady_clock::now() > deadline) {
      result.timedOut = true;
      ::kill(pid_, SIGKILL);
    }
  }
  if (outRead_ >= 0) {
    // The child may have written more between the last read and its end.
    result.out += readAll(outRead_);
    ::close(outRead_);
    outRead_ = -1;
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.err = exists(errPath_) ? readFile(errPath_) : "";
  ::unlink(errPath_.c_str());
  return result;
}

std::vector<RunResult> runKesloTogether(const std::string& directory,
                                        const std::vector<std::vector<std::string>>& runs) {
  int gate[2];
  makePipe(gate);
  std::vector<Child> children;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // All runs share one directory, so the index keeps their standard error files apart:
    // ".0.stderr", ".1.stderr" and so on.
    children.push_back(
        spawn(directory, runs[i], {}, std::string(".").append(std::to_string(i)).append(".stderr"), gate));
  }
  ::close(gate[1]);
  ::close(gate[0]);
  std::vector<RunResult> results;
  // The pipes are drained in turn, so a later run that fills its pipe waits until the earlier ones
  // have been collected.
  for (Child& child : children) results.push_back(collect(child));
  return results;
}

RunOptions withCharset(const std::string& value) {
  RunOptions options;
  options.environment = {{"KESLO_CHARSET", value}};
  return options;
}

std::string inOutput(const std::string& name, Encoding encoding) {
  if (!underWine() || encoding != Encoding::eucKr) return name;
  std::optional<std::string> korean = converted("CP949", "UTF-8", name, 2);
  // A name that is not UTF-8, or has a character that code page 949 lacks, is expected unchanged.
  return korean ? *korean : name;
}

std::string listing(const std::vector<std::string>& newestFirst, Encoding encoding) {
  std::string out = encoded("파일 목록:\n", encoding);
  // Only the fixed text goes through `encoded`; a name is bytes as given, and euc would throw on
  // one that is not UTF-8.
  for (const std::string& name : newestFirst) out += "    " + inOutput(name, encoding) + "\n";
  return out;
}

std::string appended(const std::string& name, std::uint64_t size, Encoding encoding) {
  return inOutput(name, encoding) + encoded(" 파일 추가 성공\n크기: ", encoding) + std::to_string(size) + "\n";
}

std::string extracted(const std::string& name, std::uint64_t size, Encoding encoding) {
  return inOutput(name, encoding) + encoded(" 파일 추출 성공\n크기: ", encoding) + std::to_string(size) + "\n";
}

RunResult BinaryTest::keslo(const std::vector<std::string>& args, const RunOptions& options) const {
  RunResult result = runKeslo(dir.path(), args, options);
  // EXPECT_EQ records the failure but lets the result go back to the test.
  EXPECT_EQ(result.err, "") << "keslo wrote to standard error";
  return result;
}

}  // namespace keslo::test
