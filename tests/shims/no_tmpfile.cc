// Preloaded into keslo by the tests to stand for a file system that makes no
// file without a name (O_TMPFILE: vfat, exFAT, NFS, most FUSE mounts): every
// open that asks for one fails with EOPNOTSUPP, as such a file system
// answers; any other open goes to the C library.

// Both open and open64 are defined here, each under its own name, which
// 64-bit offsets would turn into one.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

namespace {

#ifdef O_TMPFILE
constexpr int kUnnamed = O_TMPFILE;
#else
constexpr int kUnnamed = 0;
#endif

using Open = int (*)(const char*, int, ...);
using OpenAt = int (*)(int, const char*, int, ...);

bool takesMode(int flags) { return (flags & O_CREAT) != 0 || (kUnnamed != 0 && (flags & kUnnamed) == kUnnamed); }

bool refused(int flags) {
  if (kUnnamed == 0 || (flags & kUnnamed) != kUnnamed) return false;
  errno = EOPNOTSUPP;
  return true;
}

int passOn(const char* symbol, const char* path, int flags, mode_t mode) {
  auto real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, symbol));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(path, flags, mode);
}

int passOnAt(const char* symbol, int dirfd, const char* path, int flags, mode_t mode) {
  auto real = reinterpret_cast<OpenAt>(::dlsym(RTLD_NEXT, symbol));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(dirfd, path, flags, mode);
}

}  // namespace

extern "C" {

// The mode is there only with O_CREAT or O_TMPFILE.
int open(const char* path, int flags, ...) {
  std::va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = takesMode(flags) ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
  va_end(arguments);
  return refused(flags) ? -1 : passOn("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  std::va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = takesMode(flags) ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
  va_end(arguments);
  return refused(flags) ? -1 : passOn("open64", path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  std::va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = takesMode(flags) ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
  va_end(arguments);
  return refused(flags) ? -1 : passOnAt("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  std::va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = takesMode(flags) ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
  va_end(arguments);
  return refused(flags) ? -1 : passOnAt("openat64", dirfd, path, flags, mode);
}

}  // extern "C"
