// The POSIX side of buffer.h: page-aligned buffers from posix_memalign,
// freed with free.
#include <cstdlib>

#include "file/buffer.h"

namespace keslo {

void BufferDeleter::operator()(unsigned char* bytes) const { std::free(bytes); }

Buffer allocateBuffer(std::size_t size) {
  void* memory = nullptr;
  if (::posix_memalign(&memory, kBufferAlignment, size == 0 ? 1 : size) != 0) return Buffer();
  return Buffer(static_cast<unsigned char*>(memory));
}

}  // namespace keslo
