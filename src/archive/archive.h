// The open archive: archive.bin, locked for the run, with an index of its
// entries loaded from the descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "archive/format.h"
#include "file/buffer.h"
#include "file/file.h"

namespace keslo {

inline constexpr const char* kArchiveFileName = "archive.bin";

// One entry of the index: its descriptor exactly as read from the archive.
struct FileNode {
  FileNode* next = nullptr;  // the next older entry
  FileInfo info;
};

// Index nodes are carved out of large blocks, so that loading a large archive
// costs few allocations and writes each node's bytes once; blocks are
// released one by one, never by recursion.
struct NodePool {
  std::vector<Buffer> blocks;
  unsigned char* free = nullptr;  // room for the next node in the newest block
  std::size_t freeCount = 0;      // how many more nodes fit there
};

struct Archive {
  ArchiveHeader header;
  Fd fp;                                    // archive.bin, open for reading and writing, locked
  FileNode fileList;                        // head of the index: fileList.next is the newest entry
  std::uint64_t length = 0;                 // of archive.bin when it was loaded
  std::uint64_t end = kFirstEntryPosition;  // where the walk over the entries stopped
  NodePool nodes;
};

// Opens archive.bin, or creates it with a fresh header when there is none,
// takes an exclusive lock on it (waiting for any other run to finish), checks
// the header and loads the index. On failure prints the reason, if any, and
// returns nullptr; an existing file is never modified.
[[nodiscard]] std::unique_ptr<Archive> initialize();

// Releases the index, closes the archive (dropping the lock) and the Archive.
void finalize(std::unique_ptr<Archive> archive);

// The newest entry stored under exactly `name`, byte for byte, or nullptr.
[[nodiscard]] const FileNode* findEntry(const Archive& archive, std::string_view name);

[[nodiscard]] bool isExist(const Archive& archive, std::string_view name);

}  // namespace keslo
