// Whether a network file system keeps keslo's lock on this machine (see
// mount_locks.h): the reading of /proc/self/mountinfo, and on Linux the
// question asked of the file system that holds an open file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "file/buffer.h"
#include "file/file.h"
#include "file/mount_locks.h"
#include "keslo_config.h"

#if KESLO_HAVE_FSTATFS
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif

namespace keslo {
namespace {

// `length` characters of `text` from `start` on, both within it: substr,
// but without its check, which could throw, and keslo never throws.
std::string_view slice(std::string_view text, std::size_t start, std::size_t length) {
  return {text.data() + start, length};
}

// The next field of `line` from `at` on, fields being separated by spaces
// (a space inside a field is written \040); empty at the end of the line.
std::string_view nextField(std::string_view line, std::size_t& at) {
  while (at < line.size() && line[at] == ' ') ++at;
  const std::size_t start = at;
  while (at < line.size() && line[at] != ' ') ++at;
  return slice(line, start, at - start);
}

// Whether the comma-separated `options` hold `option` itself.
bool hasOption(std::string_view options, std::string_view option) {
  while (!options.empty()) {
    const std::size_t comma = options.find(',');
    if (slice(options, 0, std::min(comma, options.size())) == option) return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

// Whether `device` ("8:1") names the device `major`:`minor`.
bool isDevice(std::string_view device, std::uint64_t major, std::uint64_t minor) {
  const std::size_t colon = device.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint64_t numbers[2] = {};
  const std::string_view parts[2] = {slice(device, 0, colon), slice(device, colon + 1, device.size() - colon - 1)};
  for (int i = 0; i < 2; ++i) {
    const char* end = parts[i].data() + parts[i].size();
    const auto [stop, error] = std::from_chars(parts[i].data(), end, numbers[i]);
    if (parts[i].empty() || error != std::errc() || stop != end) return false;
  }
  return numbers[0] == major && numbers[1] == minor;
}

// Whether one line of mountinfo is of that device and keeps `call`'s locks
// here. A line reads: mount id, parent id, major:minor, root, mount point,
// the mount's options, optional fields ended by "-", then the file system's
// type, its source and the options of the file system itself, where NFS and
// cifs show theirs.
bool lineKeepsLocksHere(std::string_view line, std::uint64_t major, std::uint64_t minor, LockCall call) {
  std::size_t at = 0;
  std::string_view fields[6];
  for (std::string_view& field : fields) field = nextField(line, at);
  if (!isDevice(fields[2], major, minor)) return false;
  for (std::string_view field = nextField(line, at); field != "-"; field = nextField(line, at)) {
    if (field.empty()) return false;
  }
  const std::string_view type = nextField(line, at);
  (void)nextField(line, at);
  const std::string_view options = nextField(line, at);
  if (type == "nfs" || type == "nfs4") {
    // nolock keeps both locks on the client (and shows local_lock=all too);
    // local_lock says which one it keeps: flock, posix or all.
    return hasOption(options, "nolock") || hasOption(options, "local_lock=all") ||
           hasOption(options, call == LockCall::flock ? "local_lock=flock" : "local_lock=posix");
  }
  // smb3 is the name cifs goes by when it is mounted as such; nobrl sends
  // no byte-range lock to the server, and flock is one there.
  if (type == "cifs" || type == "smb3") return hasOption(options, "nobrl");
  return false;
}

}  // namespace

bool mountKeepsLocksHere(std::string_view mountInfo, std::uint64_t major, std::uint64_t minor, LockCall call) {
  while (!mountInfo.empty()) {
    const std::size_t end = mountInfo.find('\n');
    // Any line of the device that keeps them here decides: each shows the
    // same file system, mounted at more than one place.
    if (lineKeepsLocksHere(slice(mountInfo, 0, std::min(end, mountInfo.size())), major, minor, call)) return true;
    if (end == std::string_view::npos) break;
    mountInfo.remove_prefix(end + 1);
  }
  return false;
}

#if KESLO_HAVE_FSTATFS

namespace {

// The magic numbers fstatfs gives NFS (every version) and cifs (SMB 1, and
// SMB 2 and 3).
constexpr unsigned long kNfsMagic = 0x6969;
constexpr unsigned long kCifsMagic = 0xFF534D42;
constexpr unsigned long kSmb2Magic = 0xFE534D42;

// The whole of /proc/self/mountinfo into `text`; false where it cannot be
// read (no /proc, no memory).
bool readMountInfo(GrowingArray<char>& text) {
  Fd file(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!file.isOpen()) return false;
  char block[4096];
  for (;;) {
    const ssize_t got = ::read(file.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (!text.append(block, static_cast<std::size_t>(got))) return false;
  }
}

// The type of the file system that holds `fd`, or 0.
unsigned long fileSystemType(int fd) {
  struct statfs system {};
  if (::fstatfs(fd, &system) != 0) return 0;
  // The type's width and sign differ between C libraries and systems.
  return static_cast<unsigned long>(system.f_type) & 0xFFFFFFFFUL;
}

}  // namespace

bool onSmbClient(int fd) {
  const unsigned long type = fileSystemType(fd);
  return type == kCifsMagic || type == kSmb2Magic;
}

bool locksStayHere(int fd, LockCall call) {
  const unsigned long type = fileSystemType(fd);
  if (type != kNfsMagic && type != kCifsMagic && type != kSmb2Magic) return false;
  struct stat status {};
  GrowingArray<char> text;
  if (::fstat(fd, &status) != 0 || !readMountInfo(text)) return false;
  return mountKeepsLocksHere(std::string_view(text.data(), text.size()), major(status.st_dev), minor(status.st_dev),
                             call);
}

#else

// The system says nothing of how a file system was mounted that keslo could
// read: the lock is taken as the file system gives it, and a name as stat
// and open give it.
bool onSmbClient(int /*fd*/) { return false; }

bool locksStayHere(int /*fd*/, LockCall /*call*/) { return false; }

#endif

}  // namespace keslo
