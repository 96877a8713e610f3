#include "message/output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>

namespace keslo {
namespace {

// Large enough that listing a big archive costs few write calls.
constexpr std::size_t kBufferSize = std::size_t{256} * 1024;

struct Output {
  char buffer[kBufferSize];
  std::size_t used = 0;
  bool failed = false;
  std::string* capture = nullptr;
};

Output& output() {
  static Output instance;
  return instance;
}

void writeOut(Output& out, const char* data, std::size_t size) {
  while (size > 0 && !out.failed) {
    ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.failed = true;
      break;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void drain(Output& out) {
  writeOut(out, out.buffer, out.used);
  out.used = 0;
}

void emit(Output& out, std::string_view bytes) {
  if (out.capture != nullptr) {
    out.capture->append(bytes);
    return;
  }
  if (bytes.size() > kBufferSize - out.used) drain(out);
  if (bytes.size() > kBufferSize) {
    writeOut(out, bytes.data(), bytes.size());
    return;
  }
  std::memcpy(out.buffer + out.used, bytes.data(), bytes.size());
  out.used += bytes.size();
}

}  // namespace

void print(std::string_view text, std::string_view name, std::uint64_t number) {
  Output& out = output();
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%' || (text[i + 1] != 's' && text[i + 1] != 'd')) continue;
    emit(out, text.substr(start, i - start));
    if (text[i + 1] == 's') {
      emit(out, name);
    } else {
      char digits[24];
      auto result = std::to_chars(digits, digits + sizeof digits, number);
      emit(out, std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
    }
    start = i + 2;
    ++i;
  }
  emit(out, text.substr(start));
}

bool flushOutput() {
  Output& out = output();
  drain(out);
  return !out.failed;
}

void markOutputFailed() { output().failed = true; }

namespace {

void refuseOutputIntoFile(const struct stat& file) {
  struct stat out {};
  if (::fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == file.st_dev && out.st_ino == file.st_ino) markOutputFailed();
}

}  // namespace

void refuseOutputInto(int fd) {
  struct stat file {};
  if (::fstat(fd, &file) == 0) refuseOutputIntoFile(file);
}

void refuseOutputInto(const char* path) {
  struct stat file {};
  if (::stat(path, &file) == 0) refuseOutputIntoFile(file);
}

void captureOutput(std::string* sink) {
  Output& out = output();
  drain(out);
  out.capture = sink;
}

}  // namespace keslo
