// Preloaded into keslo by the tests to stand for a network file system
// that answers stat from what it keeps of a name (cifs keeps a name and its
// attributes for a second or more, whatever another client did meanwhile):
// a stat of "archive.bin" gives the file that its last open found, however
// the name has changed since. Only an open sees what the name holds now.

// Both the plain and the 64-bit calls are defined here, each under its own
// name, which 64-bit offsets would turn into one.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {

struct stat64 kept {};
bool keeps = false;

bool isArchive(const char* path) { return std::strcmp(path, "archive.bin") == 0; }

template <typename Call>
Call real(const char* symbol) {
  return reinterpret_cast<Call>(::dlsym(RTLD_NEXT, symbol));
}

using Open = int (*)(const char*, int, ...);

int openAs(const char* symbol, const char* path, int flags, std::va_list arguments) {
  // A mode comes only with O_CREAT or O_TMPFILE.
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    mode = static_cast<mode_t>(va_arg(arguments, unsigned));
  }
  const Open call = real<Open>(symbol);
  if (call == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const int fd = call(path, flags, mode);
  if (fd >= 0 && isArchive(path)) {
    const int error = errno;
    keeps = ::fstat64(fd, &kept) == 0;
    errno = error;
  }
  return fd;
}

// The kept answer for archive.bin, where there is one.
template <typename Status>
bool answered(const char* path, Status* status) {
  if (!keeps || !isArchive(path)) return false;
  std::memset(status, 0, sizeof *status);
  status->st_dev = kept.st_dev;
  status->st_ino = kept.st_ino;
  status->st_mode = kept.st_mode;
  status->st_nlink = kept.st_nlink;
  status->st_size = kept.st_size;
  return true;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  std::va_list arguments;
  va_start(arguments, flags);
  const int fd = openAs("open", path, flags, arguments);
  va_end(arguments);
  return fd;
}

int open64(const char* path, int flags, ...) {
  std::va_list arguments;
  va_start(arguments, flags);
  const int fd = openAs("open64", path, flags, arguments);
  va_end(arguments);
  return fd;
}

int stat(const char* path, struct stat* status) {
  if (answered(path, status)) return 0;
  const auto call = real<int (*)(const char*, struct stat*)>("stat");
  return call == nullptr ? -1 : call(path, status);
}

int stat64(const char* path, struct stat64* status) {
  if (answered(path, status)) return 0;
  const auto call = real<int (*)(const char*, struct stat64*)>("stat64");
  return call == nullptr ? -1 : call(path, status);
}

// What stat calls in a C library before glibc 2.33.
int __xstat(int version, const char* path, struct stat* status) {
  if (answered(path, status)) return 0;
  const auto call = real<int (*)(int, const char*, struct stat*)>("__xstat");
  return call == nullptr ? -1 : call(version, path, status);
}

int __xstat64(int version, const char* path, struct stat64* status) {
  if (answered(path, status)) return 0;
  const auto call = real<int (*)(int, const char*, struct stat64*)>("__xstat64");
  return call == nullptr ? -1 : call(version, path, status);
}

}  // extern "C"
