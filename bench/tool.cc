// keslo_bench_tool: the pieces of bench/run that a shell does slowly or not
// at all.
//
//   files DIR COUNT SIZE      writes COUNT files DIR/f0000000... of SIZE bytes
//   archive OUT COUNT SIZE    writes a keslo archive holding those same files,
//                             oldest first, without running keslo COUNT times
//   pattern OUT SIZE          writes a file of SIZE bytes that never repeats a
//                             page, so nothing can be stored sparse or shared
//   time [-C DIR] [-o FILE | -a FILE] COMMAND ARGS...
//                             runs COMMAND in DIR with standard output on
//                             FILE (truncated by -o, appended to by -a,
//                             /dev/null otherwise; named from where the tool
//                             runs) and prints its wall time in
//                             microseconds, its peak resident memory in KiB
//                             (as the kernel accounted it) and its exit status
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "archive/format.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::perror(what.c_str());
  std::exit(2);
}

std::string entryName(std::uint64_t index) {
  char name[16];
  std::snprintf(name, sizeof name, "f%07llu", static_cast<unsigned long long>(index));
  return name;
}

// The contents of file number `index`: its name and a counter, as text.
std::string entryData(std::uint64_t index, std::size_t size) {
  std::string data;
  while (data.size() < size) data += entryName(index) + " line " + std::to_string(data.size()) + "\n";
  data.resize(size);
  return data;
}

// Writes through one large buffer, checking every write.
class Writer {
 public:
  explicit Writer(const std::string& path)
      : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666)) {
    if (fd_ < 0) fail(path);
  }
  void put(const void* bytes, std::size_t size) {
    if (buffer_.size() + size > kFlushAt) flush();
    buffer_.append(static_cast<const char*>(bytes), size);
  }
  void close() {
    flush();
    if (::close(fd_) != 0) fail(path_);
  }

 private:
  static constexpr std::size_t kFlushAt = 8 << 20;
  void flush() {
    if (::write(fd_, buffer_.data(), buffer_.size()) != static_cast<ssize_t>(buffer_.size())) fail(path_);
    buffer_.clear();
  }
  std::string path_;
  int fd_;
  std::string buffer_;
};

void makeFiles(const std::string& dir, std::uint64_t count, std::size_t size) {
  for (std::uint64_t i = 0; i < count; ++i) {
    Writer file(dir + "/" + entryName(i));
    std::string data = entryData(i, size);
    file.put(data.data(), data.size());
    file.close();
  }
}

void makeArchive(const std::string& out, std::uint64_t count, std::size_t size) {
  Writer archive(out);
  unsigned char bytes[keslo::kInfoSize];
  keslo::encodeHeader(keslo::ArchiveHeader{keslo::kMagic, keslo::kVersion}, bytes);
  archive.put(bytes, keslo::kHeaderSize);
  std::uint64_t position = keslo::kFirstEntryPosition;
  for (std::uint64_t i = 0; i < count; ++i) {
    keslo::FileInfo info;
    std::string name = entryName(i);
    std::memcpy(info.name, name.data(), name.size());
    info.size = static_cast<std::uint32_t>(size);
    info.offset = static_cast<std::uint32_t>(position + keslo::kInfoSize);
    keslo::encodeInfo(info, bytes);
    archive.put(bytes, keslo::kInfoSize);
    std::string data = entryData(i, size);
    archive.put(data.data(), data.size());
    position += keslo::kInfoSize + size;
  }
  archive.close();
}

void makePattern(const std::string& out, std::uint64_t size) {
  Writer file(out);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (std::uint64_t done = 0; done < size;) {
    for (std::uint64_t& word : block) {
      state ^= state << 13U;
      state ^= state >> 7U;
      state ^= state << 17U;
      word = state;
    }
    std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, block.size() * 8));
    file.put(block.data(), part);
    done += part;
  }
  file.close();
}

int timeCommand(int argc, char** argv) {
  const char* dir = nullptr;
  const char* output = "/dev/null";
  int outputFlags = O_WRONLY;
  int i = 0;
  for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
    std::string_view option = argv[i];
    if (option == "-C") {
      dir = argv[i + 1];
    } else if (option == "-o" || option == "-a") {
      output = argv[i + 1];
      outputFlags = O_WRONLY | O_CREAT | (option == "-o" ? O_TRUNC : O_APPEND);
    } else {
      break;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "time: no command\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    int fd = ::open(output, outputFlags, 0666);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) fail(output);
    ::close(fd);
    if (dir != nullptr && ::chdir(dir) != 0) fail(dir);
    ::execvp(argv[i], argv + i);
    fail(argv[i]);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(child, &status, 0, &usage) != child) fail("wait4");
  auto elapsed = std::chrono::steady_clock::now() - start;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%lld %ld %d\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()),
              usage.ru_maxrss, code);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "files" && argc == 5) {
    makeFiles(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
  } else if (command == "archive" && argc == 5) {
    makeArchive(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
  } else if (command == "pattern" && argc == 4) {
    makePattern(argv[2], std::strtoull(argv[3], nullptr, 10));
  } else if (command == "time" && argc > 2) {
    return timeCommand(argc - 2, argv + 2);
  } else {
    std::fprintf(stderr, "usage: keslo_bench_tool files|archive|pattern|time ...\n");
    return 2;
  }
  return 0;
}
