// The POSIX side of file.h: descriptors, whole reads and writes, locks,
// syncs and write-back, temporary and unnamed files, opening and creating
// files and what a file is, each call that not every POSIX system has with
// its fallback (keslo_config.h says which are there).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "file/file.h"
#include "file/mount_locks.h"
#include "file/terminal.h"
#include "keslo_config.h"

#if KESLO_HAVE_FLOCK
#include <sys/file.h>
#endif

namespace keslo {

// Positions and lengths reach 4 GiB; Platform.cmake asks for 64-bit offsets
// where they are not the default.
static_assert(sizeof(off_t) >= 8, "keslo needs a 64-bit off_t");

#if KESLO_HAVE_O_BINARY
const int kOpenBinary = O_BINARY;
#else
const int kOpenBinary = 0;
#endif

namespace {

// Largest transfer asked of one system call; Linux moves at most a little
// under 2 GiB per call anyway, and a loop finishes the rest.
constexpr std::size_t kMaxTransfer = 1U << 30;

// Repeats `step` (one read or write of at most the given count at the given
// offset into the buffer) until `size` bytes are done, it reports the end
// (0), or it fails with anything but EINTR.
template <typename Step>
std::size_t transfer(std::size_t size, Step step) {
  std::size_t done = 0;
  while (done < size) {
    std::size_t chunk = size - done < kMaxTransfer ? size - done : kMaxTransfer;
    ssize_t n = step(done, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Makes the system call `call` (which returns 0 or -1) again for as long as
// a signal interrupts it; true once it succeeds. errno tells why it failed.
template <typename Call>
bool succeeds(Call call) {
  int result = 0;
  while ((result = call()) != 0 && errno == EINTR) {
  }
  return result == 0;
}

// F_FULLFSYNC: on macOS fsync only hands the data to the drive, which may
// keep it in its cache; F_FULLFSYNC waits for the platters. False where the
// system has no such call, or the file system lacks it, and fsync or
// fdatasync is the best it offers.
bool syncToPlatters(int fd) {
#if KESLO_HAVE_F_FULLFSYNC
  return ::fcntl(fd, F_FULLFSYNC) == 0;
#else
  (void)fd;
  return false;
#endif
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

bool Fd::close() {
  if (fd_ < 0) return true;
  int fd = fd_;
  fd_ = -1;
  // On Linux the descriptor is gone even when close fails, so never retry.
  return ::close(fd) == 0;
}

std::optional<std::uint64_t> getFileSize(int fd) {
  off_t here = ::lseek(fd, 0, SEEK_CUR);
  if (here < 0) return std::nullopt;
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (::lseek(fd, here, SEEK_SET) < 0 || end < 0) return std::nullopt;
  return static_cast<std::uint64_t>(end);
}

std::size_t readFull(int fd, void* buffer, std::size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  return transfer(size, [&](std::size_t done, std::size_t chunk) { return ::read(fd, bytes + done, chunk); });
}

std::size_t readAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* bytes = static_cast<char*>(buffer);
  return transfer(size, [&](std::size_t done, std::size_t chunk) {
    return ::pread(fd, bytes + done, chunk, static_cast<off_t>(offset + done));
  });
}

std::size_t writeFull(int fd, const void* buffer, std::size_t size) {
  const auto* bytes = static_cast<const char*>(buffer);
  return transfer(size, [&](std::size_t done, std::size_t chunk) { return ::write(fd, bytes + done, chunk); });
}

std::size_t writeAt(int fd, const void* buffer, std::size_t size, std::uint64_t offset) {
  const auto* bytes = static_cast<const char*>(buffer);
  return transfer(size, [&](std::size_t done, std::size_t chunk) {
    return ::pwrite(fd, bytes + done, chunk, static_cast<off_t>(offset + done));
  });
}

namespace {

// The lock over the whole file, waited for where `wait`. A network file
// system that keeps the lock on this machine (NFS mounted nolock, cifs
// nobrl) has none that another client would see, and is taken as one
// without locks.
bool lockWhole(int fd, bool exclusive, bool wait) {
  if (locksStayHere(fd, KESLO_HAVE_FLOCK ? LockCall::flock : LockCall::record)) {
    errno = ENOLCK;
    return false;
  }
#if KESLO_HAVE_FLOCK
  const int operation = (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  return succeeds([&] { return ::flock(fd, operation); });
#else
  // A record lock over the whole file. Unlike flock it belongs to the
  // process and goes with any close of the same file, which keslo only does
  // on paths that end its use of the archive.
  struct flock whole {};
  whole.l_type = exclusive ? F_WRLCK : F_RDLCK;
  whole.l_whence = SEEK_SET;
  return succeeds([&] { return ::fcntl(fd, wait ? F_SETLKW : F_SETLK, &whole); });
#endif
}

}  // namespace

bool lockFile(int fd, bool exclusive) { return lockWhole(fd, exclusive, true); }

bool tryLockFile(int fd, bool exclusive) { return lockWhole(fd, exclusive, false); }

void unlockFile(int fd) {
#if KESLO_HAVE_FLOCK
  (void)::flock(fd, LOCK_UN);
#else
  struct flock whole {};
  whole.l_type = F_UNLCK;
  whole.l_whence = SEEK_SET;
  (void)::fcntl(fd, F_SETLK, &whole);
#endif
}

bool syncFile(int fd) {
  if (syncToPlatters(fd)) return true;
#if KESLO_HAVE_FDATASYNC
  return succeeds([&] { return ::fdatasync(fd); });
#else
  return succeeds([&] { return ::fsync(fd); });
#endif
}

bool keepDataInBlocks(int fd, std::uint64_t size) {
  // A page past the data is past any inline room; a file system that
  // refuses the growth keeps the file as it is, and the cut succeeds then too.
  (void)succeeds([&] { return ::ftruncate(fd, static_cast<off_t>(size + 4096)); });
  return succeeds([&] { return ::ftruncate(fd, static_cast<off_t>(size)); });
}

bool syncWholeFile(int fd) {
  return syncToPlatters(fd) || succeeds([&] { return ::fsync(fd); });
}

namespace {

bool sameFile(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

#if KESLO_HAVE_FLOCK
// Whether the listing of the current directory shows `name` with the file
// number `inode`.
bool listedAs(const char* name, ino_t inode) {
  DIR* directory = ::opendir(".");
  if (directory == nullptr) return false;
  bool listed = false;
  while (const struct dirent* entry = ::readdir(directory)) {
    if (std::strcmp(entry->d_name, name) == 0) {
      listed = entry->d_ino == inode;
      break;
    }
  }
  ::closedir(directory);
  return listed;
}
#endif

}  // namespace

bool namesFile(const char* name, int fd) {
  struct stat named {};
  struct stat open {};
  if (::stat(name, &named) != 0 || ::fstat(fd, &open) != 0 || !sameFile(named, open)) return false;
#if KESLO_HAVE_FLOCK
  // A network file system may answer stat from what it keeps of the name:
  // cifs holds a name and its attributes for a second or more whatever
  // another client did meanwhile, and showed a file renamed over from there
  // as the one still open here. An open asks the server for the file the
  // name holds now; an open that fails cannot say that it is this one. A
  // record lock would be dropped by the close of any descriptor of the
  // file, so a build that has only those asks stat alone.
  Fd fresh(::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | kOpenBinary));
  struct stat reopened {};
  if (!fresh.isOpen() || ::fstat(fresh.get(), &reopened) != 0 || !sameFile(reopened, open)) return false;
  // Linux's cifs client goes further: while it holds a lease on the file,
  // it keeps the name as it was, and an open of it reaches the server's new
  // file through the old inode, with the old inode number. A listing of the
  // directory is the server's own, with its file numbers.
  return !onSmbClient(fd) || listedAs(name, open.st_ino);
#else
  return true;
#endif
}

std::uint64_t copyInSystem(int from, std::uint64_t fromOffset, int to, std::uint64_t toOffset, std::uint64_t size) {
#if KESLO_HAVE_COPY_FILE_RANGE
  // Each call copies at most 1 GiB, so that the count fits every ssize_t.
  constexpr std::uint64_t kMostAtOnce = std::uint64_t{1} << 30;
  std::uint64_t copied = 0;
  while (copied < size) {
    auto in = static_cast<off_t>(fromOffset + copied);
    auto out = static_cast<off_t>(toOffset + copied);
    const auto want = static_cast<std::size_t>(std::min(kMostAtOnce, size - copied));
    const ssize_t n = ::copy_file_range(from, &in, to, &out, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    copied += static_cast<std::uint64_t>(n);
  }
  return copied;
#else
  (void)from;
  (void)fromOffset;
  (void)to;
  (void)toOffset;
  (void)size;
  return 0;
#endif
}

void startWriteBack(int fd, std::uint64_t offset, std::uint64_t size) {
#if KESLO_HAVE_SYNC_FILE_RANGE
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)size;
#endif
}

namespace {

// Waits until `size` bytes of the file at `offset` are written to the disk,
// writing any that are not on their way yet. Returns 0, or errno: ENOSYS
// where the system has no such call.
int waitForWriteBack(int fd, std::uint64_t offset, std::uint64_t size) {
#if KESLO_HAVE_SYNC_FILE_RANGE
  const auto wait = [&] {
    return ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(size),
                             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  };
  return succeeds(wait) ? 0 : errno;
#else
  (void)fd;
  (void)offset;
  (void)size;
  return ENOSYS;
#endif
}

// Whether a wait that failed with `error` only could not be made (no such
// call, a file system or file that refuses it), rather than finding that
// the disk did not write the data.
bool waitUnsupported(int error) {
  const int refused[] = {ENOSYS, EINVAL, ESPIPE, ENOTSUP, EOPNOTSUPP};
  return std::find(std::begin(refused), std::end(refused), error) != std::end(refused);
}

}  // namespace

namespace {

// How long a step of write-back should take the disk, in nanoseconds.
constexpr std::int64_t kStepTime = 1000000000 / 3;

}  // namespace

WriteBack::WriteBack(int fd, std::uint64_t start) : fd_(fd), start_(start), waitedAt_(monotonicNanoseconds()) {}

bool WriteBack::wrote(std::uint64_t written) {
  // Each whole step is handed to the disk, and then the step before it is
  // waited for, while the disk already has the next to write.
  while (written - started_ >= step_) {
    const std::uint64_t stepStart = started_;
    startWriteBack(fd_, start_ + stepStart, step_);
    started_ += step_;
    if (!waitUpTo(stepStart, true)) return false;
  }
  return true;
}

bool WriteBack::waitUpTo(std::uint64_t end, bool sizes) {
  // Where the system cannot wait for the disk there is nothing to fail, and
  // nothing known on the disk (onDisk says so) before the sync at the end.
  if (KESLO_HAVE_SYNC_FILE_RANGE == 0) {
    waited_ = std::max(waited_, end);
    return true;
  }
  if (!waits_ || end <= waited_) return true;
  if (const int error = waitForWriteBack(fd_, start_ + waited_, end - waited_); error != 0) {
    waits_ = false;
    return waitUnsupported(error);
  }
  const std::int64_t time = monotonicNanoseconds();
  // The pace at which the disk has taken the data, copying included, gives
  // the size of the next step: never more than twice or less than half the
  // last, so that one odd wait does not throw it far.
  if (sizes && time > waitedAt_) {
    const std::uint64_t paced = (end - waited_) * kStepTime / static_cast<std::uint64_t>(time - waitedAt_);
    step_ =
        std::clamp(paced / kLeastStep * kLeastStep, std::max(kLeastStep, step_ / 2), std::min(kMostStep, step_ * 2));
  }
  waited_ = end;
  waitedAt_ = time;
  return true;
}

std::uint64_t WriteBack::step() const { return KESLO_HAVE_SYNC_FILE_RANGE == 0 ? kMostStep : step_; }

std::optional<std::uint64_t> WriteBack::onDisk() const {
  if (KESLO_HAVE_SYNC_FILE_RANGE == 0 || !waits_) return std::nullopt;
  return waited_;
}

bool syncFileSystem(int fd) {
#if KESLO_HAVE_SYNCFS
  return ::syncfs(fd) == 0;
#else
  // sync reports nothing, and on the systems keslo runs on waits until the
  // writes are done.
  (void)fd;
  ::sync();
  return true;
#endif
}

bool syncDirectory(const char* directory, int fileInside) {
  // cppcheck-suppress badBitmaskCheck
  Fd opened(::open(directory, O_RDONLY | O_CLOEXEC | kOpenBinary));
  if (!opened.isOpen()) return syncFileSystem(fileInside);
  if (succeeds([&] { return ::fsync(opened.get()); })) return true;
  // Only a file system that cannot sync a directory is excused. ENOTSUP and
  // EOPNOTSUPP are one value on Linux, two on macOS and the BSDs.
  const int refused[] = {EINVAL, ENOTSUP, EOPNOTSUPP};
  return std::find(std::begin(refused), std::end(refused), errno) != std::end(refused);
}

Fd makeTemporaryFile(char* pattern) {
#if KESLO_HAVE_MKOSTEMP
  // kOpenBinary is 0 where there is no text mode to avoid.
  // cppcheck-suppress badBitmaskCheck
  return Fd(::mkostemp(pattern, O_CLOEXEC | kOpenBinary));
#else
  Fd file(::mkstemp(pattern));
  if (!file.isOpen()) return file;
#if KESLO_HAVE_O_BINARY
  // mkstemp takes no flags, and may open in text mode: the new file is
  // opened again in binary mode, and mkstemp's descriptor closed.
  Fd binary(::open(pattern, O_RDWR | O_CLOEXEC | kOpenBinary));
  if (!binary.isOpen()) ::unlink(pattern);
  return binary;
#else
  (void)::fcntl(file.get(), F_SETFD, FD_CLOEXEC);
  return file;
#endif
#endif
}

Fd makeUnnamedFile() {
#if KESLO_HAVE_O_TMPFILE
  // cppcheck-suppress badBitmaskCheck
  return Fd(::open(".", O_TMPFILE | O_RDWR | O_CLOEXEC | kOpenBinary, 0666));
#else
  return Fd();
#endif
}

int placeFile(int fd, const char* name) {
#if KESLO_HAVE_O_TMPFILE
  if (::linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  // Linking by the descriptor itself needs a privilege that ordinary users
  // lack; its name under /proc needs none.
  char path[32];
  if (std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd) <= 0) return EINVAL;
  if (::linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
#else
  (void)fd;
  (void)name;
  return ENOSYS;
#endif
}

bool clearNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags != -1 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

namespace {

mode_t creationMode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// Gives the temporary file the name `name` unless that name exists.
// Returns 0 or the reason it did not.
int placeNamed(const char* temporaryName, const char* name) {
  if (::link(temporaryName, name) == 0) return 0;
  int error = errno;
#if KESLO_HAVE_RENAMEAT2
  // A file system without hard links may still rename without replacing.
  if (error != EEXIST) {
    if (::renameat2(AT_FDCWD, temporaryName, AT_FDCWD, name, RENAME_NOREPLACE) == 0) return 0;
    error = errno;
  }
#endif
  return error;
}

NewFile ended(Created outcome, Fd file = Fd(), bool hadTemporaryName = false) {
  NewFile made;
  made.outcome = outcome;
  made.file = std::move(file);
  made.hadTemporaryName = hadTemporaryName;
  return made;
}

}  // namespace

Fd openFile(const char* path, OpenFor how) {
  // kOpenBinary is 0 where there is no text mode to avoid.
  // cppcheck-suppress badBitmaskCheck
  const int writing = O_WRONLY | O_NONBLOCK | O_CLOEXEC | kOpenBinary;
  switch (how) {
    case OpenFor::reading:
      // cppcheck-suppress badBitmaskCheck
      return Fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | kOpenBinary));
    case OpenFor::update:
      // cppcheck-suppress badBitmaskCheck
      return Fd(::open(path, O_RDWR | O_CLOEXEC | kOpenBinary));
    case OpenFor::writing:
      return Fd(::open(path, writing));
    case OpenFor::writingNew:
      return Fd(::open(path, writing | O_CREAT | O_EXCL, 0666));
    case OpenFor::writingAnyCreated:
      return Fd(::open(path, writing | O_CREAT, 0666));
  }
  errno = EINVAL;
  return Fd();
}

std::optional<FileStatus> fileStatus(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  FileStatus found;
  found.regular = S_ISREG(status.st_mode);
  found.directory = S_ISDIR(status.st_mode);
  found.size = static_cast<std::uint64_t>(status.st_size);
  found.identity = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  return found;
}

bool truncateFile(int fd, std::uint64_t length) { return ::ftruncate(fd, static_cast<off_t>(length)) == 0; }

NewFile createFile(const char* name, PrepareFile prepare, const void* context) {
  Fd unnamed = makeUnnamedFile();
  if (unnamed.isOpen()) {
    if (!prepare(unnamed.get(), context)) return ended(Created::failed);
    int error = placeFile(unnamed.get(), name);
    if (error == EEXIST) return ended(Created::nameTaken);
    if (error == 0) return ended(Created::yes, std::move(unnamed));
    // This file system cannot give the file a name (no hard links, no
    // /proc): a named temporary file takes its place, and it vanishes.
  }
  char temporaryName[64];
  const int length = std::snprintf(temporaryName, sizeof temporaryName, "%s.XXXXXX", name);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof temporaryName) return ended(Created::failed);
  Fd file = makeTemporaryFile(temporaryName);
  if (!file.isOpen()) return ended(Created::failed);
  (void)::fchmod(file.get(), creationMode());
  if (!prepare(file.get(), context)) {
    ::unlink(temporaryName);
    return ended(Created::failed);
  }
  int error = placeNamed(temporaryName, name);
  ::unlink(temporaryName);
  if (error == EEXIST) return ended(Created::nameTaken);
  if (error != 0) return ended(Created::failed);
  return ended(Created::yes, std::move(file), true);
}
// A POSIX name is bytes, and every byte but NUL and the slash may be in it:
// every name reaches a file of its own.
const bool kBackslashSeparates = false;

bool nameFitsSystem(std::string_view /*name*/) { return true; }

}  // namespace keslo
