/*
 * Pairs aligned operator new with the aligned delete that must free it.
 */
#include "file/buffer.h"

#include <new>

namespace keslo {

void BufferDeleter::operator()(unsigned char* bytes) const {
  ::operator delete (bytes, std::align_val_t{kBufferAlignment});
}

Buffer allocateBuffer(std::size_t size) {
  // With nothrow, running out of memory gives null, hence an empty Buffer.
  void* memory = ::operator new (size == 0 ? 1 : size, std::align_val_t{kBufferAlignment}, std::nothrow);
  return Buffer(static_cast<unsigned char*>(memory));
}

}  // namespace keslo
