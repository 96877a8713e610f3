// Heap buffers for bulk data: the pieces in which append and extract copy
// an entry.
#pragma once

#include <cstddef>
#include <memory>

namespace keslo {

// Buffers start on a page boundary: a read into memory that does not was
// measured here at up to three times slower.
inline constexpr std::size_t kBufferAlignment = 4096;

struct BufferDeleter {
  void operator()(unsigned char* bytes) const;
};
using Buffer = std::unique_ptr<unsigned char[], BufferDeleter>;

// Uninitialised memory of at least `size` bytes, page-aligned, or nullptr
// when there is not enough memory.
[[nodiscard]] Buffer allocateBuffer(std::size_t size);

}  // namespace keslo
