#include "file/file.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace keslo {
namespace {

// Largest transfer asked of one system call; Linux moves at most a little
// under 2 GiB per call anyway, and a loop finishes the rest.
constexpr std::size_t kMaxTransfer = 1U << 30;

// Repeats `step` (one read or write of at most the given count at the given
// offset into the buffer) until `size` bytes are done, it reports the end
// (0), or it fails with anything but EINTR.
template <typename Step>
std::size_t transfer(std::size_t size, Step step) {
  std::size_t done = 0;
  while (done < size) {
    std::size_t chunk = size - done < kMaxTransfer ? size - done : kMaxTransfer;
    ssize_t n = step(done, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

bool Fd::close() {
  if (fd_ < 0) return true;
  int fd = fd_;
  fd_ = -1;
  // On Linux the descriptor is gone even when close fails, so never retry.
  return ::close(fd) == 0;
}

std::optional<std::uint64_t> getFileSize(int fd) {
  off_t here = ::lseek(fd, 0, SEEK_CUR);
  if (here < 0) return std::nullopt;
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (::lseek(fd, here, SEEK_SET) < 0 || end < 0) return std::nullopt;
  return static_cast<std::uint64_t>(end);
}

std::size_t readFull(int fd, void* buffer, std::size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  return transfer(size, [&](std::size_t done, std::size_t chunk) { return ::read(fd, bytes + done, chunk); });
}

std::size_t readAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* bytes = static_cast<char*>(buffer);
  return transfer(size, [&](std::size_t done, std::size_t chunk) {
    return ::pread(fd, bytes + done, chunk, static_cast<off_t>(offset + done));
  });
}

std::size_t writeFull(int fd, const void* buffer, std::size_t size) {
  const auto* bytes = static_cast<const char*>(buffer);
  return transfer(size, [&](std::size_t done, std::size_t chunk) { return ::write(fd, bytes + done, chunk); });
}

std::size_t writeAt(int fd, const void* buffer, std::size_t size, std::uint64_t offset) {
  const auto* bytes = static_cast<const char*>(buffer);
  return transfer(size, [&](std::size_t done, std::size_t chunk) {
    return ::pwrite(fd, bytes + done, chunk, static_cast<off_t>(offset + done));
  });
}

}  // namespace keslo
