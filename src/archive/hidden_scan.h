// The search for entries that a walk jumped over (hidden_scan.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace keslo {

// Loading reads the archive in chunks of this size and walks the descriptors
// inside each, so that a list of small entries costs one read per chunk; the
// search reads through the same chunk.
inline constexpr std::size_t kLoadChunkSize = std::size_t{256} * 1024;

enum class Scan { clear, descriptorFound, readFailed, outOfMemory };

// Looks through the bytes in [from, length) of the archive open at `fd` for
// an entry that the walk jumped over (see hidden_scan.cc). Reads through
// `chunk`, kLoadChunkSize bytes. `torn`, where given, is the position of a
// torn descriptor that the last append left.
[[nodiscard]] Scan scanForDescriptor(int fd, std::uint64_t from, std::uint64_t length, unsigned char* chunk,
                                     std::optional<std::uint64_t> torn);

}  // namespace keslo
