#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "command/command.h"
#include "file/buffer.h"
#include "message/messages.h"
#include "message/output.h"

namespace keslo {
namespace {

// The entry is written out in pieces of this size. Given one write of a
// whole large entry, the kernel builds the file's page cache from its largest
// pages, and on a virtual machine that hands free memory back to its host
// those are the slowest to get: a single 256 MiB write took up to four times
// as long as the same bytes in pieces of 512 KiB.
constexpr std::size_t kWritePiece = std::size_t{512} * 1024;

bool writePieces(int fd, const unsigned char* bytes, std::size_t size) {
  for (std::size_t done = 0; done < size; done += kWritePiece) {
    std::size_t piece = std::min(kWritePiece, size - done);
    if (writeFull(fd, bytes + done, piece) != piece) return false;
  }
  return true;
}

// Opens `path` for writing as the stored file's new contents: created, or
// emptied if it exists. The archive itself is refused before anything in it
// is touched, whatever name leads to it. A file that is already empty is not
// truncated: on ext4 a truncation to zero makes the close wait for the whole
// new contents to be allocated and sent towards the disk.
Fd openOutput(const std::string& path, const Archive& archive) {
  Fd output(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!output.isOpen()) return output;
  struct stat status {};
  struct stat stored {};
  if (::fstat(output.get(), &status) != 0 || ::fstat(archive.fp.get(), &stored) != 0 ||
      (status.st_dev == stored.st_dev && status.st_ino == stored.st_ino) ||
      (S_ISREG(status.st_mode) && status.st_size > 0 && ::ftruncate(output.get(), 0) != 0)) {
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
  Buffer buffer = allocateBuffer(size);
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
  bool wrote = writePieces(output.get(), buffer.get(), size);
  if (!output.close() || !wrote) {
    print(message::kFileWriteFailed, name);
    return -1;
  }
  print(message::kExtractSucceeded, name, size);
  return 0;
}

}  // namespace keslo
