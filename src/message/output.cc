#include "message/output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>

namespace keslo {
namespace {

// Large enough that listing a big archive costs few write calls.
constexpr std::size_t kBufferSize = std::size_t{256} * 1024;
// Room for a number in decimal.
constexpr std::size_t kDigitsSize = 24;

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

// Writes `text` with its %s and %d filled in at `to`, which has room for
// them all (print works out how much); returns the length written.
std::size_t expandAt(char* to, std::string_view text, std::string_view name, std::uint64_t number) {
  char* at = to;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%' || i + 1 == text.size() || (text[i + 1] != 's' && text[i + 1] != 'd')) {
      *at++ = text[i];
    } else if (text[++i] == 's') {
      at = std::copy(name.begin(), name.end(), at);
    } else {
      at = std::to_chars(at, at + kDigitsSize, number).ptr;
    }
  }
  return static_cast<std::size_t>(at - to);
}

}  // namespace

void print(std::string_view text, std::string_view name, std::uint64_t number) {
  Output& out = output();
  const auto fields = static_cast<std::size_t>(std::count(text.begin(), text.end(), '%'));
  const std::size_t bound = text.size() + fields * std::max(name.size(), kDigitsSize);
  if (out.capture != nullptr) {
    const std::size_t start = out.capture->size();
    out.capture->resize(start + bound);
    out.capture->resize(start + expandAt(out.capture->data() + start, text, name, number));
    return;
  }
  if (bound > kBufferSize - out.used) drain(out);
  if (bound <= kBufferSize) {
    out.used += expandAt(out.buffer + out.used, text, name, number);
    return;
  }
  // Only a name of hundreds of kilobytes, given on the command line, gets
  // here: it goes out without passing through the buffer.
  std::string whole(bound, '\0');
  whole.resize(expandAt(whole.data(), text, name, number));
  writeOut(out, whole.data(), whole.size());
}

bool flushOutput() {
  Output& out = output();
  drain(out);
  return !out.failed;
}

void markOutputFailed() { output().failed = true; }

void refuseOutputInto(const char* path) {
  struct stat file {};
  struct stat out {};
  if (::stat(path, &file) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == file.st_dev &&
      out.st_ino == file.st_ino) {
    markOutputFailed();
  }
}

void captureOutput(std::string* sink) {
  Output& out = output();
  drain(out);
  out.capture = sink;
}

}  // namespace keslo
