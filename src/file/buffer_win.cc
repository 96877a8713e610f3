// The Windows side of buffer.h: page-aligned buffers from the C runtime's
// _aligned_malloc, which has no posix_memalign; an aligned block is freed
// apart, with _aligned_free.
#include <malloc.h>

#include "file/buffer.h"

namespace keslo {

void BufferDeleter::operator()(unsigned char* bytes) const { ::_aligned_free(bytes); }

Buffer allocateBuffer(std::size_t size) {
  return Buffer(static_cast<unsigned char*>(::_aligned_malloc(size == 0 ? 1 : size, kBufferAlignment)));
}

}  // namespace keslo
