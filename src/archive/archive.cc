#include "archive/archive.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <optional>

#include "message/messages.h"
#include "message/output.h"

namespace keslo {
namespace {

// Loading reads the archive in chunks of this size and walks the descriptors
// inside each, so that a list of small entries costs one read per chunk.
constexpr std::size_t kLoadChunkSize = std::size_t{256} * 1024;
// Sizes in bytes of the blocks that index nodes come from.
constexpr std::size_t kFirstNodeBlock = std::size_t{16} * 1024;
constexpr std::size_t kLargestNodeBlock = std::size_t{4} * 1024 * 1024;
// Opening races with another run creating the archive at most this often.
constexpr int kOpenAttempts = 3;

enum class Creation { created, alreadyExists, failed };

// Locks the whole archive for this run, waiting while another run holds
// it. On the rare file system without flock the call fails and that run
// goes on without the lock.
void lockArchive(int fd) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

mode_t creationMode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

constexpr ArchiveHeader kNewHeader{kMagic, kVersion};

bool writeNewHeader(int fd) {
  unsigned char bytes[kHeaderSize];
  encodeHeader(kNewHeader, bytes);
  return writeAt(fd, bytes, kHeaderSize, 0) == kHeaderSize;
}

// Creates archive.bin with its header, never over an existing file. The new
// archive is written and locked under a temporary name and then linked (or,
// without hard links, renamed) into place, so no other run can open it
// before its header is there.
Creation createArchive(Fd& archiveFile) {
  char temporaryName[] = "archive.bin.XXXXXX";
  Fd file(::mkostemp(temporaryName, O_CLOEXEC));
  if (!file.isOpen()) return Creation::failed;
  (void)::fchmod(file.get(), creationMode());
  if (!writeNewHeader(file.get())) {
    ::unlink(temporaryName);
    print(message::kHeaderWriteFailed);
    return Creation::failed;
  }
  lockArchive(file.get());
  bool linked = ::link(temporaryName, kArchiveFileName) == 0;
  int error = errno;
  bool renamed = false;
  if (!linked && error != EEXIST) {
    // A file system without hard links may still rename without replacing.
    renamed = ::renameat2(AT_FDCWD, temporaryName, AT_FDCWD, kArchiveFileName, RENAME_NOREPLACE) == 0;
    error = errno;
  }
  if (!renamed) ::unlink(temporaryName);
  if (linked || renamed) {
    archiveFile = std::move(file);
    return Creation::created;
  }
  return error == EEXIST ? Creation::alreadyExists : Creation::failed;
}

// Opens the existing archive.bin for reading and writing, or creates it.
// Leaves the archive open and locked in `archive`, with `header` filled in
// for a new one; `created` tells which.
bool openArchive(Archive& archive, bool& created) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    Fd existing(::open(kArchiveFileName, O_RDWR | O_CLOEXEC));
    if (existing.isOpen()) {
      lockArchive(existing.get());
      archive.fp = std::move(existing);
      created = false;
      return true;
    }
    if (errno != ENOENT) {
      // It exists but cannot be opened for update: leave it as it is.
      print(message::kArchiveOpenFailed);
      return false;
    }
    switch (createArchive(archive.fp)) {
      case Creation::created:
        archive.header = kNewHeader;
        created = true;
        return true;
      case Creation::failed:
        return false;
      case Creation::alreadyExists:
        break;  // another run created it meanwhile, or a dangling link is in the way
    }
  }
  print(message::kArchiveOpenFailed);
  return false;
}

// Room for one more node, not yet constructed; nullptr when memory runs out.
void* newNode(NodePool& pool) {
  if (pool.freeCount == 0) {
    // Blocks double in size, so a small archive allocates little.
    std::size_t doublings = std::min<std::size_t>(pool.blocks.size(), 16);
    std::size_t bytes = std::min(kLargestNodeBlock, kFirstNodeBlock << doublings);
    Buffer block = allocateBuffer(bytes);
    if (!block) return nullptr;
    try {
      pool.blocks.push_back(std::move(block));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    pool.free = pool.blocks.back().get();
    pool.freeCount = bytes / sizeof(FileNode);
  }
  --pool.freeCount;
  void* node = pool.free;
  pool.free += sizeof(FileNode);
  return node;
}

// Walks the descriptors from the first entry to the end of the file, each
// found `size` bytes after the previous descriptor, and puts each at the
// front of the index. Positions are 64-bit, so no size can carry the walk
// back to an earlier descriptor.
bool loadIndex(Archive& archive) {
  std::unique_ptr<unsigned char[]> chunk(new (std::nothrow) unsigned char[kLoadChunkSize]);
  if (!chunk) {
    print(message::kOutOfMemory);
    return false;
  }
  const std::uint64_t length = archive.length;
  std::uint64_t chunkStart = 0;
  std::uint64_t chunkEnd = 0;
  bool skippedLargeEntry = false;
  std::uint64_t position = kFirstEntryPosition;
  while (position < length) {
    if (length - position < kInfoSize) {
      print(message::kArchiveReadFailed);
      return false;
    }
    if (position + kInfoSize > chunkEnd) {
      // After an entry larger than a chunk the next descriptor is read alone:
      // a chunk read there would mostly fetch data nobody needs.
      std::size_t want = skippedLargeEntry
                             ? kInfoSize
                             : static_cast<std::size_t>(std::min<std::uint64_t>(kLoadChunkSize, length - position));
      std::size_t got = readAt(archive.fp.get(), chunk.get(), want, position);
      if (got < kInfoSize) {
        print(message::kArchiveReadFailed);
        return false;
      }
      chunkStart = position;
      chunkEnd = position + got;
    }
    void* memory = newNode(archive.nodes);
    if (memory == nullptr) {
      print(message::kOutOfMemory);
      return false;
    }
    const FileInfo info = decodeInfo(chunk.get() + (position - chunkStart));
    archive.fileList.next = new (memory) FileNode{archive.fileList.next, info};
    position += kInfoSize + info.size;
    skippedLargeEntry = info.size >= kLoadChunkSize;
  }
  archive.end = position;
  return true;
}

bool checkHeader(const ArchiveHeader& header) {
  if (header.magic != kMagic) {
    print(message::kNotAnArchive);
    return false;
  }
  if (header.version != kVersion) {
    print(message::kVersionMismatch);
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<Archive> initialize() {
  std::unique_ptr<Archive> archive(new (std::nothrow) Archive);
  if (!archive) {
    print(message::kOutOfMemory);
    return nullptr;
  }
  bool created = false;
  if (!openArchive(*archive, created)) return nullptr;
  if (!created) {
    unsigned char bytes[kHeaderSize];
    if (readAt(archive->fp.get(), bytes, kHeaderSize, 0) != kHeaderSize) {
      print(message::kHeaderReadFailed);
      return nullptr;
    }
    archive->header = decodeHeader(bytes);
  }
  if (!checkHeader(archive->header)) return nullptr;

  std::optional<std::uint64_t> length = getFileSize(archive->fp.get());
  if (!length || *length >= kPositionLimit) {
    print(message::kArchiveReadFailed);
    return nullptr;
  }
  archive->length = *length;
  if (!loadIndex(*archive)) return nullptr;
  return archive;
}

void finalize(std::unique_ptr<Archive> archive) {
  if (!archive) return;
  archive->fileList.next = nullptr;
  archive->nodes.blocks.clear();
  // Every write to the archive was checked when it was made; closing only
  // releases the descriptor and the lock.
  (void)archive->fp.close();
}

const FileNode* findEntry(const Archive& archive, std::string_view name) {
  for (const FileNode* node = archive.fileList.next; node != nullptr; node = node->next) {
    if (isStoredName(node->info, name)) return node;
  }
  return nullptr;
}

bool isExist(const Archive& archive, std::string_view name) { return findEntry(archive, name) != nullptr; }

}  // namespace keslo
