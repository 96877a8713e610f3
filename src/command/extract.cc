#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include "command/command.h"
#include "message/messages.h"
#include "message/output.h"

namespace keslo {
namespace {

bool isSameFile(int first, int second) {
  struct stat a {};
  struct stat b {};
  return ::fstat(first, &a) == 0 && ::fstat(second, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens `path` for writing as the stored file's new contents: created, or
// emptied if it exists. The archive itself is refused before anything in it
// is touched, whatever name leads to it.
Fd openOutput(const std::string& path, const Archive& archive) {
  Fd output(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!output.isOpen()) return output;
  struct stat status {};
  if (isSameFile(output.get(), archive.fp.get()) || ::fstat(output.get(), &status) != 0 ||
      (S_ISREG(status.st_mode) && ::ftruncate(output.get(), 0) != 0)) {
    return Fd();
  }
  return output;
}

}  // namespace

int extract(Archive& archive, std::string_view name) {
  const FileNode* node = findEntry(archive, name);
  if (node == nullptr) return -1;
  const std::uint64_t size = node->info.size;
  const std::uint64_t offset = node->info.offset;
  // The whole entry is read before the output is opened, so a damaged entry
  // never creates or truncates the file at its path.
  if (size == 0 || offset + size > archive.length) {
    print(message::kArchiveReadFailed);
    return -1;
  }
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size]);
  if (!buffer) {
    print(message::kOutOfMemory);
    return -1;
  }
  if (readAt(archive.fp.get(), buffer.get(), size, offset) != size) {
    print(message::kArchiveReadFailed);
    return -1;
  }

  const std::string path(name);
  Fd output = openOutput(path, archive);
  if (!output.isOpen()) {
    print(message::kFileOpenFailed, name);
    return -1;
  }
  bool wrote = writeFull(output.get(), buffer.get(), size) == size;
  if (!output.close() || !wrote) {
    print(message::kFileWriteFailed, name);
    return -1;
  }
  print(message::kExtractSucceeded, name, size);
  return 0;
}

}  // namespace keslo
