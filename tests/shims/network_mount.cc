// Preloaded into keslo by the tests to stand for a network file system
// under the current directory: fstatfs gives every file system the type
// KESLO_FS_TYPE (a number, 0x6969 for NFS), and an open of
// /proc/self/mountinfo opens the file KESLO_MOUNTINFO instead, which the
// test writes with the options of the mount it stands for.

// Both the plain and the 64-bit calls are defined here, each under its own
// name, which 64-bit offsets would turn into one.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

template <typename Call>
Call real(const char* symbol) {
  return reinterpret_cast<Call>(::dlsym(RTLD_NEXT, symbol));
}

template <typename Status>
int withType(int result, Status* status) {
  const char* type = std::getenv("KESLO_FS_TYPE");
  if (result == 0 && type != nullptr)
    status->f_type = static_cast<decltype(status->f_type)>(std::strtoul(type, nullptr, 0));
  return result;
}

const char* openedInstead(const char* path) {
  const char* mountInfo = std::getenv("KESLO_MOUNTINFO");
  return mountInfo != nullptr && std::strcmp(path, "/proc/self/mountinfo") == 0 ? mountInfo : path;
}

using Open = int (*)(const char*, int, ...);

int openAs(const char* symbol, const char* path, int flags, std::va_list arguments) {
  // A mode comes only with O_CREAT or O_TMPFILE.
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
    mode = static_cast<mode_t>(va_arg(arguments, unsigned));
  const Open call = real<Open>(symbol);
  if (call == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return call(openedInstead(path), flags, mode);
}

}  // namespace

extern "C" {

int fstatfs(int fd, struct statfs* status) {
  const auto call = real<int (*)(int, struct statfs*)>("fstatfs");
  return call == nullptr ? -1 : withType(call(fd, status), status);
}

int fstatfs64(int fd, struct statfs64* status) {
  const auto call = real<int (*)(int, struct statfs64*)>("fstatfs64");
  return call == nullptr ? -1 : withType(call(fd, status), status);
}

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

}  // extern "C"
