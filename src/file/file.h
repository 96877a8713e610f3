// Files as keslo uses them: one owner per open descriptor, and reads and
// writes that finish what a single system call leaves short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace keslo {

// Owns one open file descriptor. close() reports whether the kernel accepted
// the close; write paths check it. The destructor only closes what is left.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool isOpen() const { return fd_ >= 0; }
  [[nodiscard]] bool close();

 private:
  int fd_ = -1;
};

// The length of an open file, found by seeking to its end; the file position
// is left where it was. Nothing for a descriptor that cannot seek (a pipe).
[[nodiscard]] std::optional<std::uint64_t> getFileSize(int fd);

// Reads `size` bytes at the file position or, for readAt, at `offset`.
// Returns how many bytes arrived: fewer than `size` only at the end of the
// file or on an error.
[[nodiscard]] std::size_t readFull(int fd, void* buffer, std::size_t size);
[[nodiscard]] std::size_t readAt(int fd, void* buffer, std::size_t size, std::uint64_t offset);

// Writes all `size` bytes at the file position or, for writeAt, at
// `offset`. Returns how many bytes were written: fewer than `size` only when
// a write failed (disk full, file size limit, I/O error).
[[nodiscard]] std::size_t writeFull(int fd, const void* buffer, std::size_t size);
[[nodiscard]] std::size_t writeAt(int fd, const void* buffer, std::size_t size, std::uint64_t offset);

}  // namespace keslo
