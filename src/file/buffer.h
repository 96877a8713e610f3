// Heap buffers for bulk data: the index blocks and a whole entry read for
// extraction.
#pragma once

#include <cstddef>
#include <memory>

namespace keslo {

struct BufferDeleter {
  void operator()(unsigned char* bytes) const;
};
using Buffer = std::unique_ptr<unsigned char[], BufferDeleter>;

// Uninitialised memory of at least `size` bytes, aligned for any object, or
// nullptr when there is not enough memory. From 2 MiB up the buffer is
// whole huge pages where the system offers them, so that filling it takes
// one page fault per 2 MiB instead of one per 4 KiB.
[[nodiscard]] Buffer allocateBuffer(std::size_t size);

}  // namespace keslo
