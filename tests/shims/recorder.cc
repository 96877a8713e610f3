// Preloaded into keslo by the power-cut tests to record, in the file that
// KESLO_RECORD names, every call by which a run changes what a power cut
// could leave on the disk, and what it tells the user:
//
//   start <pid>                         the run has begun
//   open <fd> <flags> <dirfd> <path>    an open, creat or mkstemp that worked
//   write <fd> <offset> <count>         write or pwrite; the <count> bytes
//                                       written follow the line; the offset
//                                       is -1 where the file has none (a pipe)
//   truncate <fd> <length>
//   fsync <fd>, fdatasync <fd>, syncfs <fd>, sync
//   sync_file_range <fd> <offset> <count> <flags>   which syncs nothing
//   link <dirfd> <path> <dirfd> <path> <flags>      link and linkat
//   rename <dirfd> <path> <dirfd> <path> <flags>    rename, renameat, renameat2
//   unlink <dirfd> <path> <flags>                   unlink and unlinkat
//   close <fd>
//   dup <fd> <new fd>                               dup, dup2, dup3
//
// one per line, numbers in decimal (flags too), each path written as its
// length, a colon and its bytes. Only calls that succeeded are recorded, and
// only the bytes a write really wrote. Writes to standard output are among
// them: they tell when a success message was printed.
//
// Two variables make calls fail as they do on other systems, so that
// keslo's other paths are recorded too: with KESLO_RECORD_NO_EMPTY_PATH, a
// link by a descriptor alone (linkat with AT_EMPTY_PATH) fails with ENOENT,
// as before Linux 6.10 for a user without privileges; with
// KESLO_RECORD_NO_DIRECTORY, an open of the current directory fails with
// EACCES, as where it may be written but not read.
//
// Every name is defined both plain and with its 64-bit-offset suffix: keslo
// is built with 64-bit offsets, under which its calls go to open64,
// pwrite64 and the like, and a C library may itself call either. The
// temporary-file calls are recorded whole, since the C library opens the
// file inside them by a call of its own that no preloaded library sees.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The log is kept on a descriptor this high, out of the way of the ones
// keslo opens and expects (it checks 0, 1 and 2 itself).
constexpr int kLogDescriptor = 1000;

template <typename Function>
Function real(const char* symbol) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, symbol));
}

using Write = ssize_t (*)(int, const void*, size_t);

Write realWrite() {
  static Write write = real<Write>("write");
  return write;
}

// The log's descriptor, opened on first use; -1 when there is none.
int logDescriptor() {
  static int fd = [] {
    const char* path = ::getenv("KESLO_RECORD");
    if (path == nullptr) return -1;
    auto open = real<int (*)(const char*, int, ...)>("open");
    int opened = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (opened < 0) return -1;
    int moved = ::fcntl(opened, F_DUPFD_CLOEXEC, kLogDescriptor);
    real<int (*)(int)>("close")(opened);  // not recorded: it is not keslo's
    return moved;
  }();
  return fd;
}

void put(const void* bytes, size_t size) {
  const int fd = logDescriptor();
  const auto* at = static_cast<const char*>(bytes);
  while (fd >= 0 && size > 0) {
    ssize_t n = realWrite()(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    size -= static_cast<size_t>(n);
  }
}

// A record: the line built from `format`, then `data` if any. errno is kept
// for the caller, whose result the record follows.
void record(const void* data, size_t size, const char* format, ...) {
  const int saved = errno;
  char line[8192];
  std::va_list arguments;
  va_start(arguments, format);
  int length = std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (length > 0 && static_cast<size_t>(length) < sizeof line) {
    put(line, static_cast<size_t>(length));
    put(data, size);
  }
  errno = saved;
}

// A path as a length and its bytes, which may hold spaces.
struct Path {
  explicit Path(const char* path) : bytes(path != nullptr ? path : ""), length(std::strlen(bytes)) {}
  const char* bytes;
  size_t length;
};
#define PATH_FORMAT "%zu:%s"
#define PATH_ARGS(p) (p).length, (p).bytes

__attribute__((constructor)) void started() { record(nullptr, 0, "start %d\n", static_cast<int>(::getpid())); }

bool takesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// With KESLO_RECORD_NO_DIRECTORY set, an open of the current directory
// itself fails with EACCES, as for a directory that may be written but not
// read; one that makes an unnamed file in it still works.
bool refused(const char* path, int flags) {
  static const bool noDirectory = ::getenv("KESLO_RECORD_NO_DIRECTORY") != nullptr;
  if (!noDirectory || path == nullptr || std::strcmp(path, ".") != 0 || (flags & O_TMPFILE) == O_TMPFILE) return false;
  errno = EACCES;
  return true;
}

int opened(int fd, int flags, int dirfd, const char* path) {
  if (fd >= 0) record(nullptr, 0, "open %d %d %d " PATH_FORMAT "\n", fd, flags, dirfd, PATH_ARGS(Path(path)));
  return fd;
}

ssize_t written(int fd, const void* bytes, ssize_t count, off64_t offset) {
  if (count > 0) {
    record(bytes, static_cast<size_t>(count), "write %d %lld %zd\n", fd, static_cast<long long>(offset), count);
  }
  return count;
}

// Where a write() that wrote `count` bytes began: the file position after
// it, less the count, which holds for files opened to append too.
off64_t startOfWrite(int fd, ssize_t count) {
  const int saved = errno;
  off64_t after = ::lseek64(fd, 0, SEEK_CUR);
  errno = saved;
  return after < count || count < 0 ? -1 : after - count;
}

int synced(int result, const char* what, int fd) {
  if (result == 0) record(nullptr, 0, "%s %d\n", what, fd);
  return result;
}

int linked(int result, int oldDirfd, const char* oldPath, int newDirfd, const char* newPath, int flags) {
  if (result == 0) {
    record(nullptr, 0, "link %d " PATH_FORMAT " %d " PATH_FORMAT " %d\n", oldDirfd, PATH_ARGS(Path(oldPath)), newDirfd,
           PATH_ARGS(Path(newPath)), flags);
  }
  return result;
}

int renamed(int result, int oldDirfd, const char* oldPath, int newDirfd, const char* newPath, unsigned flags) {
  if (result == 0) {
    record(nullptr, 0, "rename %d " PATH_FORMAT " %d " PATH_FORMAT " %u\n", oldDirfd, PATH_ARGS(Path(oldPath)),
           newDirfd, PATH_ARGS(Path(newPath)), flags);
  }
  return result;
}

int unlinked(int result, int dirfd, const char* path, int flags) {
  if (result == 0) record(nullptr, 0, "unlink %d " PATH_FORMAT " %d\n", dirfd, PATH_ARGS(Path(path)), flags);
  return result;
}

int duplicated(int result, int fd) {
  if (result >= 0) record(nullptr, 0, "dup %d %d\n", fd, result);
  return result;
}

// mkstemp and its kin open the file they name with O_RDWR | O_CREAT |
// O_EXCL, plus whatever flags they are given.
int temporary(int fd, char* pattern, int flags) {
  return opened(fd, O_RDWR | O_CREAT | O_EXCL | flags, AT_FDCWD, pattern);
}

}  // namespace

extern "C" {

// Opens. An open's mode argument is there only when it creates a file.
#define TAKE_MODE(mode, flags)                          \
  mode_t mode = 0;                                      \
  if (takesMode(flags)) {                               \
    std::va_list arguments;                             \
    va_start(arguments, flags);                         \
    mode = static_cast<mode_t>(va_arg(arguments, int)); \
    va_end(arguments);                                  \
  }
#define DEFINE_OPEN(name)                                           \
  int name(const char* path, int flags, ...) {                      \
    TAKE_MODE(mode, flags)                                          \
    if (refused(path, flags)) return -1;                            \
    static auto next = real<int (*)(const char*, int, ...)>(#name); \
    return opened(next(path, flags, mode), flags, AT_FDCWD, path);  \
  }
#define DEFINE_OPENAT(name)                                              \
  int name(int dirfd, const char* path, int flags, ...) {                \
    TAKE_MODE(mode, flags)                                               \
    if (refused(path, flags)) return -1;                                 \
    static auto next = real<int (*)(int, const char*, int, ...)>(#name); \
    return opened(next(dirfd, path, flags, mode), flags, dirfd, path);   \
  }
DEFINE_OPEN(open)
DEFINE_OPEN(open64)
DEFINE_OPENAT(openat)
DEFINE_OPENAT(openat64)

// What a fortified build calls for an open whose flags are not known when
// it is compiled.
int __open_2(const char* path, int flags) {
  if (refused(path, flags)) return -1;
  static auto next = real<int (*)(const char*, int)>("__open_2");
  return opened(next(path, flags), flags, AT_FDCWD, path);
}
int __open64_2(const char* path, int flags) {
  if (refused(path, flags)) return -1;
  static auto next = real<int (*)(const char*, int)>("__open64_2");
  return opened(next(path, flags), flags, AT_FDCWD, path);
}
int __openat_2(int dirfd, const char* path, int flags) {
  if (refused(path, flags)) return -1;
  static auto next = real<int (*)(int, const char*, int)>("__openat_2");
  return opened(next(dirfd, path, flags), flags, dirfd, path);
}
int __openat64_2(int dirfd, const char* path, int flags) {
  if (refused(path, flags)) return -1;
  static auto next = real<int (*)(int, const char*, int)>("__openat64_2");
  return opened(next(dirfd, path, flags), flags, dirfd, path);
}

int creat(const char* path, mode_t mode) {
  static auto next = real<int (*)(const char*, mode_t)>("creat");
  return opened(next(path, mode), O_WRONLY | O_CREAT | O_TRUNC, AT_FDCWD, path);
}
int creat64(const char* path, mode_t mode) {
  static auto next = real<int (*)(const char*, mode_t)>("creat64");
  return opened(next(path, mode), O_WRONLY | O_CREAT | O_TRUNC, AT_FDCWD, path);
}

int mkstemp(char* pattern) {
  static auto next = real<int (*)(char*)>("mkstemp");
  return temporary(next(pattern), pattern, 0);
}
int mkstemp64(char* pattern) {
  static auto next = real<int (*)(char*)>("mkstemp64");
  return temporary(next(pattern), pattern, 0);
}
int mkostemp(char* pattern, int flags) {
  static auto next = real<int (*)(char*, int)>("mkostemp");
  return temporary(next(pattern, flags), pattern, flags);
}
int mkostemp64(char* pattern, int flags) {
  static auto next = real<int (*)(char*, int)>("mkostemp64");
  return temporary(next(pattern, flags), pattern, flags);
}

// Writes.
ssize_t write(int fd, const void* bytes, size_t count) {
  ssize_t n = realWrite()(fd, bytes, count);
  return written(fd, bytes, n, startOfWrite(fd, n));
}
ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset) {
  static auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return written(fd, bytes, next(fd, bytes, count, offset), offset);
}
ssize_t pwrite64(int fd, const void* bytes, size_t count, off64_t offset) {
  static auto next = real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  return written(fd, bytes, next(fd, bytes, count, offset), offset);
}

// A copy inside the kernel is recorded as the write of the bytes it copied,
// read back from the file they went to.
ssize_t copy_file_range(int in, off64_t* inOffset, int out, off64_t* outOffset, size_t count, unsigned flags) {
  static auto next = real<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned)>("copy_file_range");
  const off64_t at = outOffset != nullptr ? *outOffset : ::lseek64(out, 0, SEEK_CUR);
  const ssize_t n = next(in, inOffset, out, outOffset, count, flags);
  if (n <= 0) return n;
  const int saved = errno;
  void* bytes = std::malloc(static_cast<size_t>(n));
  static auto pread = real<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
  if (bytes != nullptr && pread(out, bytes, static_cast<size_t>(n), at) == n) written(out, bytes, n, at);
  std::free(bytes);
  errno = saved;
  return n;
}

int ftruncate(int fd, off_t length) {
  static auto next = real<int (*)(int, off_t)>("ftruncate");
  int result = next(fd, length);
  if (result == 0) record(nullptr, 0, "truncate %d %lld\n", fd, static_cast<long long>(length));
  return result;
}
int ftruncate64(int fd, off64_t length) {
  static auto next = real<int (*)(int, off64_t)>("ftruncate64");
  int result = next(fd, length);
  if (result == 0) record(nullptr, 0, "truncate %d %lld\n", fd, static_cast<long long>(length));
  return result;
}

// Syncs.
int fsync(int fd) {
  static auto next = real<int (*)(int)>("fsync");
  return synced(next(fd), "fsync", fd);
}
int fdatasync(int fd) {
  static auto next = real<int (*)(int)>("fdatasync");
  return synced(next(fd), "fdatasync", fd);
}
int syncfs(int fd) {
  static auto next = real<int (*)(int)>("syncfs");
  return synced(next(fd), "syncfs", fd);
}
int sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags) {
  static auto next = real<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
  int result = next(fd, offset, count, flags);
  if (result == 0) {
    record(nullptr, 0, "sync_file_range %d %lld %lld %u\n", fd, static_cast<long long>(offset),
           static_cast<long long>(count), flags);
  }
  return result;
}
void sync() {
  static auto next = real<void (*)()>("sync");
  next();
  record(nullptr, 0, "sync\n");
}

// Names.
int link(const char* oldPath, const char* newPath) {
  static auto next = real<int (*)(const char*, const char*)>("link");
  return linked(next(oldPath, newPath), AT_FDCWD, oldPath, AT_FDCWD, newPath, 0);
}
int linkat(int oldDirfd, const char* oldPath, int newDirfd, const char* newPath, int flags) {
  static auto next = real<int (*)(int, const char*, int, const char*, int)>("linkat");
  static const bool noEmptyPath = ::getenv("KESLO_RECORD_NO_EMPTY_PATH") != nullptr;
  if (noEmptyPath && (flags & AT_EMPTY_PATH) != 0) {
    errno = ENOENT;
    return -1;
  }
  return linked(next(oldDirfd, oldPath, newDirfd, newPath, flags), oldDirfd, oldPath, newDirfd, newPath, flags);
}
int rename(const char* oldPath, const char* newPath) {
  static auto next = real<int (*)(const char*, const char*)>("rename");
  return renamed(next(oldPath, newPath), AT_FDCWD, oldPath, AT_FDCWD, newPath, 0);
}
int renameat(int oldDirfd, const char* oldPath, int newDirfd, const char* newPath) {
  static auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
  return renamed(next(oldDirfd, oldPath, newDirfd, newPath), oldDirfd, oldPath, newDirfd, newPath, 0);
}
int renameat2(int oldDirfd, const char* oldPath, int newDirfd, const char* newPath, unsigned flags) {
  static auto next = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return renamed(next(oldDirfd, oldPath, newDirfd, newPath, flags), oldDirfd, oldPath, newDirfd, newPath, flags);
}
int unlink(const char* path) {
  static auto next = real<int (*)(const char*)>("unlink");
  return unlinked(next(path), AT_FDCWD, path, 0);
}
int unlinkat(int dirfd, const char* path, int flags) {
  static auto next = real<int (*)(int, const char*, int)>("unlinkat");
  return unlinked(next(dirfd, path, flags), dirfd, path, flags);
}

// Descriptors.
int close(int fd) {
  static auto next = real<int (*)(int)>("close");
  // On Linux the descriptor is gone whatever close returns.
  int result = next(fd);
  record(nullptr, 0, "close %d\n", fd);
  return result;
}
int dup(int fd) {
  static auto next = real<int (*)(int)>("dup");
  return duplicated(next(fd), fd);
}
int dup2(int fd, int newFd) {
  static auto next = real<int (*)(int, int)>("dup2");
  return duplicated(next(fd, newFd), fd);
}
int dup3(int fd, int newFd, int flags) {
  static auto next = real<int (*)(int, int, int)>("dup3");
  return duplicated(next(fd, newFd, flags), fd);
}

}  // extern "C"
