#include "file/buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace keslo {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} * 1024 * 1024;

}  // namespace

void BufferDeleter::operator()(unsigned char* bytes) const { std::free(bytes); }

Buffer allocateBuffer(std::size_t size) {
  if (size < kHugePage) return Buffer(static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size)));
  if (size > SIZE_MAX - kHugePage) return nullptr;
  const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  Buffer buffer(static_cast<unsigned char*>(std::aligned_alloc(kHugePage, rounded)));
  // Only advice: where huge pages are off, the buffer is ordinary memory.
  if (buffer) (void)::madvise(buffer.get(), rounded, MADV_HUGEPAGE);
  return buffer;
}

}  // namespace keslo
