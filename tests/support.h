// Helpers shared by keslo's tests: scratch directories, files, crafted
// archives, EUC-KR text, and a runner for the real keslo binary.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keslo::test {

// The EUC-KR bytes of UTF-8 text, so tests state messages readably.
std::string euc(std::string_view utf8);

// What keslo prints in: EUC-KR, or UTF-8 when KESLO_CHARSET asks for it.
enum class Encoding { eucKr, utf8 };
// UTF-8 text as keslo prints it in `encoding`.
std::string encoded(std::string_view utf8, Encoding encoding);
// Whether `bytes` are valid UTF-8 as iconv judges it: shortest forms only, no
// surrogates, nothing past U+10FFFF.
bool isUtf8(std::string_view bytes);

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  // A directory inside `parent` instead of the system's temporary directory.
  explicit TempDir(const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Makes a TempDir the current directory for the lifetime of the object.
class InDirectory {
 public:
  explicit InDirectory(const std::string& path);
  ~InDirectory();
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::string previous_;
};

void writeFile(const std::string& path, std::string_view bytes);
std::string readFile(const std::string& path);
// Everything read from `fd` until its end or a failed read (the other side
// of a pseudo-terminal closed gives EIO).
std::string readAll(int fd);
bool exists(const std::string& path);
// Gives `file` a modification time no run of keslo could give it, so that
// isSetModified tells whether anything wrote to it since.
void setModified(const std::string& file);
bool isSetModified(const std::string& file);
// A file of `size` bytes that takes no disk space.
void makeSparseFile(const std::string& path, std::uint64_t size, std::string_view prefix = {});

// Bytes of archives, written field by field.
std::string headerBytes(std::uint16_t magic = 0x5158, std::uint16_t version = 1);
std::string descriptorBytes(std::string_view name, std::uint32_t size, std::uint32_t offset);
// A well-formed archive holding `entries` (name, data), oldest first.
std::string archiveBytes(const std::vector<std::pair<std::string, std::string>>& entries);
// The entries (name, data) of an archive that is well formed in every byte,
// oldest first: keslo's header, then descriptors whose names end in a NUL
// followed only by zeros and whose offsets are their own position + 264, the
// last entry ending exactly at the end. Nothing for any other bytes.
std::optional<std::vector<std::pair<std::string, std::string>>> parseArchive(const std::string& bytes);
// Bytes of the given length that differ from one position to the next.
std::string patternBytes(std::size_t size, unsigned seed = 1);
// Entries (name, data), oldest first, whose names take every length that
// matters to the index: 1, 2, 17, 254 and 255 bytes (the longest keslo
// stores) and the whole 256-byte field of a foreign archive, which has no
// NUL. Each name is one letter repeated, a different letter for each, and
// long and short ones alternate, so that a name cut or run on by a byte, or
// starting a byte off, takes a byte of its neighbour.
std::vector<std::pair<std::string, std::string>> entriesOfEveryNameLength();

// Calls `start`, which starts a process and returns 0 or the errno value of
// its failure, again while it fails for want of processes or memory
// (EAGAIN, ENOMEM): what a machine busy with other work gives for a while,
// not a fault of keslo's. Waits a little longer before each try, a minute
// at most in all, and returns the last result.
int startRetrying(const std::function<int()>& start);
// fork, tried again as startRetrying does; throws, naming the errno, where
// it still fails.
pid_t forkRetrying();

struct RunOptions {
  std::uint64_t fileSizeLimit = 0;      // RLIMIT_FSIZE in bytes; 0 for none
  std::uint64_t addressSpaceLimit = 0;  // RLIMIT_AS in bytes; 0 for none
  std::string stdoutPath;               // send standard output to this file instead of capturing it
  bool appendStdout = false;            // open stdoutPath for appending instead of truncating it
  bool closeStdout = false;             // start keslo with descriptor 1 closed
  bool brokenPipeStdout = false;        // standard output is a pipe nobody reads
  int signal = 0;                       // send this signal to keslo ...
  int signalDelayMicroseconds = 0;      // ... this long after starting it
  bool asNobody = false;                // drop to the unprivileged user "nobody" first
  std::vector<int> ignoredSignals;      // start keslo with these signals ignored, as nohup does
  int stdoutFd = -1;                    // hand keslo this open descriptor of the test as standard output
  int stderrFd = -1;                    // ... and this one as standard error
  std::string preload;                  // a shared library to preload into keslo (LD_PRELOAD)
  // Start keslo in a process group of its own, as a shell with job control
  // does, under this process: a group that is no orphan, which Ctrl-Z stops.
  bool ownProcessGroup = false;
  // Variables to set for keslo. KESLO_CHARSET is unset for every run unless
  // it is set here, so that one exported in the shell that runs the tests
  // changes no expected output.
  std::vector<std::pair<std::string, std::string>> environment;
};

// Options for a run with KESLO_CHARSET set to `value`.
RunOptions withCharset(const std::string& value);

struct RunResult {
  int status = -1;        // exit status, or 128 + signal
  std::string out;        // standard output
  std::string err;        // standard error, which keslo writes only on a terminal
  bool timedOut = false;  // still running when the guard ran out, and killed
};

// Runs the keslo binary in `directory` with `args` after the program name.
RunResult runKeslo(const std::string& directory, const std::vector<std::string>& args, const RunOptions& options = {});

// Runs keslo once for each argument list, all at the same moment: every run
// is forked first and waits at a gate that opens when the last one has been
// started. Results come in the order of `runs`.
std::vector<RunResult> runKesloTogether(const std::string& directory,
                                        const std::vector<std::vector<std::string>>& runs);

// A keslo run started in the background, for tests that act on it while it
// works. finish() waits for it to end and collects what it wrote; a run
// still going after `timeoutMilliseconds` is killed and marked timedOut, so
// that a hang fails the test instead of stalling it. A run never finished
// is killed and reaped when the object goes.
class StartedRun {
 public:
  StartedRun(const std::string& directory, const std::vector<std::string>& args, const RunOptions& options = {});
  ~StartedRun();
  StartedRun(const StartedRun&) = delete;
  StartedRun& operator=(const StartedRun&) = delete;
  pid_t pid() const { return pid_; }
  RunResult finish(int timeoutMilliseconds = 10000);

 private:
  pid_t pid_ = -1;
  int outRead_ = -1;
  std::string errPath_;
  bool finished_ = false;
};

// Whether the "nobody" user exists, this process may switch to it, and
// nobody can execute the keslo binary.
bool canRunAsNobody();

// What a POSIX shell that reads $'...' (sh where it does, else bash in its
// POSIX mode) prints for the script `printf %s <words>`: the bytes that
// `words`, pasted on a command line, stand for. Nothing when no such shell
// is here (dash before 0.5.13 reads no $'...').
std::optional<std::string> throughShell(const std::string& words);

// Whether the runs are of keslo.exe under wine (KESLO_TEST_WINE names it;
// tests/wine_test.sh sets it): what only Linux has (preloaded shims,
// resource limits, users, pseudo-terminals) is then skipped, saying why.
bool underWine();

// True in a build with AddressSanitizer, where address-space limits cannot work.
bool underAddressSanitizer();

// What keslo prints for a list of `newestFirst`, a stored file and an
// extracted one, each name as given.
// `name` as keslo writes it into a file or a pipe: its bytes, but that
// keslo.exe under wine writes a UTF-8 name in code page 949 in EUC-KR.
std::string inOutput(const std::string& name, Encoding encoding = Encoding::eucKr);
std::string listing(const std::vector<std::string>& newestFirst, Encoding encoding = Encoding::eucKr);
std::string appended(const std::string& name, std::uint64_t size, Encoding encoding = Encoding::eucKr);
std::string extracted(const std::string& name, std::uint64_t size, Encoding encoding = Encoding::eucKr);

// Runs of the real binary in a fresh directory of their own, each checked
// to have written nothing to standard error.
class BinaryTest : public ::testing::Test {
 protected:
  RunResult keslo(const std::vector<std::string>& args, const RunOptions& options = {}) const;
  std::string path(std::string_view name) const { return dir / name; }
  std::string archive() const { return readFile(path("archive.bin")); }
  void put(std::string_view name, std::string_view bytes) const { writeFile(path(name), bytes); }

  TempDir dir;
};

}  // namespace keslo::test
