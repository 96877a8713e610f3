// Heap memory for keslo: the buffers in which append and extract copy an
// entry, and the arrays that hold the index.
//
// All of it comes from malloc and none from the C++ allocator. Running out
// of memory there throws, and the exception needs memory of its own: under a
// tight address-space limit there is none, and the run would abort in the
// C++ runtime (std::terminate), writing to standard error, instead of saying
// that memory ran out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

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

// An array of plain values that grows at its end. Growing says false when
// memory runs out, and then leaves the array as it was.
template <typename T>
class GrowingArray {
  static_assert(std::is_trivially_copyable_v<T>, "elements are moved with realloc");

 public:
  GrowingArray() = default;
  GrowingArray(const GrowingArray&) = delete;
  GrowingArray& operator=(const GrowingArray&) = delete;
  ~GrowingArray() { std::free(items_); }

  // Room for `count` elements in all, so that growing up to that many never
  // moves them. False if there is not that much memory.
  [[nodiscard]] bool reserve(std::uint64_t count) { return count <= capacity_ || resize(count); }

  // Adds `count` elements at the end, copied from `items`.
  [[nodiscard]] bool append(const T* items, std::size_t count) {
    if (count > capacity_ - size_ && !grow(count)) return false;
    if (count > 0) std::memcpy(items_ + size_, items, count * sizeof(T));
    size_ += count;
    return true;
  }
  [[nodiscard]] bool add(const T& item) { return append(&item, 1); }

  // Drops the elements from position `count` on.
  void truncate(std::size_t count) { size_ = count < size_ ? count : size_; }

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] const T* data() const { return items_; }
  [[nodiscard]] const T& operator[](std::size_t i) const { return items_[i]; }
  [[nodiscard]] const T& back() const { return items_[size_ - 1]; }
  [[nodiscard]] T& back() { return items_[size_ - 1]; }

 private:
  // Room for `more` elements after the last: twice the room there is, or
  // just enough where twice cannot be had.
  bool grow(std::size_t more) {
    const std::uint64_t needed = std::uint64_t{size_} + more;
    const std::uint64_t doubled = std::uint64_t{capacity_} * 2;
    return (doubled > needed && resize(doubled)) || resize(needed < 16 ? 16 : needed);
  }
  bool resize(std::uint64_t count) {
    // A count whose bytes do not fit in a size_t (a 32-bit system) cannot be had.
    if (count > SIZE_MAX / sizeof(T)) return false;
    void* moved = std::realloc(items_, static_cast<std::size_t>(count) * sizeof(T));
    if (moved == nullptr) return false;
    items_ = static_cast<T*>(moved);
    capacity_ = static_cast<std::size_t>(count);
    return true;
  }

  T* items_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace keslo
