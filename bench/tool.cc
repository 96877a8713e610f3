// keslo_bench_tool: the pieces of bench/run that a shell does slowly or not
// at all.
//
//   archive OUT COUNT SIZE    writes a keslo archive holding COUNT files
//                             file-0000000.data... (17-byte names) of SIZE
//                             bytes, oldest first, without creating them or
//                             running keslo COUNT times
//   tar OUT COUNT SIZE        writes a POSIX ustar archive holding the same
//                             files in the same order, without creating them
//   data INDEX SIZE           prints the contents of file number INDEX
//   wrap OUT NAME FILE        writes a keslo archive whose one entry, NAME,
//                             holds the bytes of FILE
//   pattern OUT SIZE          writes a file of SIZE bytes that never repeats a
//                             page, so nothing can be stored sparse or shared
//   crafted OUT KIND COUNT APART
//                             writes an archive whose one entry, "big", holds
//                             COUNT descriptors, each valid at its place in
//                             the archive, with NULs between them (a sparse
//                             file), and after it what an append cut off
//                             before its descriptor leaves. Their places are
//                             the first, at least APART bytes apart, that a
//                             fixed hash, the high half of the position
//                             times 2^64 / golden ratio, puts into 1024
//                             neighbouring slots of every table of up to 2^20
//                             slots. With KIND chained, the data of each runs
//                             to the next one and the last one's into 264
//                             bytes of 0xFF; with spread, each has 1 byte of
//                             data followed by 264 bytes of 0xFF
//   words OUT KIND SIZE       writes an archive whose one entry, "big", of
//                             SIZE bytes, holds with KIND crafted at every
//                             other 4-byte word its own position in the
//                             archive + 4, as an offset field that checks
//                             out, and 0xFF in the words between; with plain,
//                             bytes as `pattern` writes them; then the same
//                             cut-off append
//   walk ARCHIVE COUNT        the floor under `keslo list`: walks the
//                             descriptors of ARCHIVE reading 256 KiB chunks
//                             with pread and does nothing else (no index, no
//                             names, prints nothing); fails unless it found
//                             COUNT entries ending exactly at the end of file
//   floor ARCHIVE             the floor under `keslo list` in its bounded
//                             memory: the walk, keeping where each run of
//                             descriptors within 256 KiB starts, then each
//                             run read again with one pread, newest first,
//                             and its names printed through a 256 KiB buffer:
//                             the bytes keslo list prints into a pipe
//   time STEP [--then STEP]...
//                             runs the steps one after the other, stopping at
//                             the first that fails, and prints the sum of
//                             their wall times in microseconds, the largest
//                             peak resident memory among them in KiB (as the
//                             kernel accounted it, read with wait4) and the
//                             first nonzero exit status, or 0. A step is
//     [-C DIR] [-o FILE | -a FILE] [-v BYTES] [-t] [-T] COMMAND ARGS...
//                             COMMAND run in DIR with standard output on FILE
//                             (truncated by -o, appended to by -a, /dev/null
//                             otherwise; named from where the tool runs),
//                             with -v, its address space limited to BYTES
//                             (RLIMIT_AS, set before the exec), and with -t,
//                             its standard error on a pseudo-terminal of 80
//                             columns, whose other side the tool reads and
//                             throws away while the command runs (standard
//                             error is inherited otherwise); with -T, its
//                             standard output on such a terminal (the same
//                             one with -t), in its default modes, as in a
//                             terminal window, and what the terminal shows
//                             written by the tool to FILE
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/format.h"
#include "message/messages.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::perror(what.c_str());
  std::exit(2);
}

// The name of file number `index`, 17 bytes for every index below 10,000,000:
// long enough that the names are a real part of what a listing holds.
std::string entryName(std::uint64_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "file-%07llu.data", static_cast<unsigned long long>(index));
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
  // How many bytes have been put so far.
  [[nodiscard]] std::uint64_t size() const { return flushed_ + buffer_.size(); }

 private:
  static constexpr std::size_t kFlushAt = 8 << 20;
  void flush() {
    if (::write(fd_, buffer_.data(), buffer_.size()) != static_cast<ssize_t>(buffer_.size())) fail(path_);
    flushed_ += buffer_.size();
    buffer_.clear();
  }
  std::string path_;
  int fd_;
  std::string buffer_;
  std::uint64_t flushed_ = 0;
};

void putHeader(Writer& archive) {
  unsigned char bytes[keslo::kHeaderSize];
  keslo::encodeHeader(keslo::ArchiveHeader{keslo::kMagic, keslo::kVersion}, bytes);
  archive.put(bytes, keslo::kHeaderSize);
}

void putInfo(Writer& archive, std::string_view name, std::uint64_t size) {
  keslo::FileInfo info;
  std::memcpy(info.name, name.data(), name.size());
  info.size = static_cast<std::uint32_t>(size);
  info.offset = static_cast<std::uint32_t>(archive.size() + keslo::kInfoSize);
  unsigned char bytes[keslo::kInfoSize];
  keslo::encodeInfo(info, bytes);
  archive.put(bytes, keslo::kInfoSize);
}

void makeArchive(const std::string& out, std::uint64_t count, std::size_t size) {
  if (keslo::kFirstEntryPosition + count * (keslo::kInfoSize + size) >= keslo::kPositionLimit) {
    std::fprintf(stderr, "archive: %llu entries of %zu bytes do not fit in an archive\n",
                 static_cast<unsigned long long>(count), size);
    std::exit(2);
  }
  Writer archive(out);
  putHeader(archive);
  for (std::uint64_t i = 0; i < count; ++i) {
    putInfo(archive, entryName(i), size);
    std::string data = entryData(i, size);
    archive.put(data.data(), data.size());
  }
  archive.close();
}

// The ustar layout: 512-byte blocks, each member a header block and then
// its data padded to whole blocks, the archive closed by two zero blocks.
// GNU tar writes in records of 20 blocks and pads the last one with zeros;
// so does this. The result is byte for byte what GNU tar 1.34 writes for the
// same files with --format=ustar, owner and group 0 and the same time.
constexpr std::size_t kTarBlock = 512;
constexpr std::size_t kTarRecord = 20 * kTarBlock;
// Every member has the same owner (root), mode and time, so two runs write
// the same archive.
constexpr std::uint64_t kTarMode = 0644;
constexpr std::uint64_t kTarTime = 1700000000;  // 2023-11-14

// An unsigned number as a NUL-terminated octal field of `width` bytes,
// zero-filled on the left.
void putOctal(char* field, std::size_t width, std::uint64_t value) {
  field[width - 1] = '\0';
  for (std::size_t i = width - 1; i-- > 0; value >>= 3U) field[i] = static_cast<char>('0' + (value & 7U));
  if (value != 0) {
    std::fprintf(stderr, "tar: a number does not fit in a field of %zu bytes\n", width);
    std::exit(2);
  }
}

// The header of a regular file: name 0-99, mode 100, uid 108, gid 116, size
// 124, mtime 136, checksum 148, type flag 156, magic "ustar\0" 257, version
// "00" 263, device numbers 329 and 337 (zero, as GNU tar writes them for a
// regular file). The checksum is the sum of the header's bytes with its own
// field counted as eight spaces, written as six octal digits, a NUL and a
// space.
void encodeTarHeader(std::string_view name, std::uint64_t size, char* block) {
  std::memset(block, 0, kTarBlock);
  std::memcpy(block, name.data(), std::min<std::size_t>(name.size(), 100));
  putOctal(block + 100, 8, kTarMode);
  putOctal(block + 108, 8, 0);
  putOctal(block + 116, 8, 0);
  putOctal(block + 124, 12, size);
  putOctal(block + 136, 12, kTarTime);
  block[156] = '0';
  std::memcpy(block + 257, "ustar", 6);
  std::memcpy(block + 263, "00", 2);
  putOctal(block + 329, 8, 0);
  putOctal(block + 337, 8, 0);
  std::memset(block + 148, ' ', 8);
  unsigned sum = 0;
  for (std::size_t i = 0; i < kTarBlock; ++i) sum += static_cast<unsigned char>(block[i]);
  putOctal(block + 148, 7, sum);
}

void makeTar(const std::string& out, std::uint64_t count, std::size_t size) {
  Writer tar(out);
  char block[kTarBlock];
  const std::string zeros(kTarRecord, '\0');
  for (std::uint64_t i = 0; i < count; ++i) {
    encodeTarHeader(entryName(i), size, block);
    tar.put(block, kTarBlock);
    std::string data = entryData(i, size);
    tar.put(data.data(), data.size());
    tar.put(zeros.data(), (kTarBlock - size % kTarBlock) % kTarBlock);
  }
  tar.put(zeros.data(), 2 * kTarBlock);
  tar.put(zeros.data(), (kTarRecord - tar.size() % kTarRecord) % kTarRecord);
  tar.close();
}

void printData(std::uint64_t index, std::size_t size) {
  std::string data = entryData(index, size);
  if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() || std::fflush(stdout) != 0) fail("stdout");
}

void wrapFile(const std::string& out, const std::string& name, const std::string& path) {
  int source = ::open(path.c_str(), O_RDONLY);
  struct stat status {};
  if (source < 0 || ::fstat(source, &status) != 0) fail(path);
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (name.empty() || name.size() >= keslo::kNameSize ||
      keslo::kFirstEntryPosition + keslo::kInfoSize + size >= keslo::kPositionLimit) {
    std::fprintf(stderr, "wrap: %s cannot be stored as %s\n", path.c_str(), name.c_str());
    std::exit(2);
  }
  Writer archive(out);
  putHeader(archive);
  putInfo(archive, name, size);
  std::vector<char> chunk(std::size_t{8} << 20);
  std::uint64_t copied = 0;
  for (ssize_t got; (got = ::read(source, chunk.data(), chunk.size())) != 0;
       copied += static_cast<std::uint64_t>(got)) {
    if (got < 0) fail(path);
    archive.put(chunk.data(), static_cast<std::size_t>(got));
  }
  if (copied != size) {
    std::fprintf(stderr, "wrap: %s changed while it was copied\n", path.c_str());
    std::exit(2);
  }
  ::close(source);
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

// Writes `size` bytes at `position` of `fd`, or fails.
void putAt(int fd, const std::string& path, const void* bytes, std::size_t size, std::uint64_t position) {
  if (::pwrite(fd, bytes, size, static_cast<off_t>(position)) != static_cast<ssize_t>(size)) fail(path);
}

// The descriptor keslo would write at `position` for `size` bytes of data.
void putDescriptorAt(int fd, const std::string& path, std::string_view name, std::uint64_t size,
                     std::uint64_t position) {
  keslo::FileInfo info;
  std::memcpy(info.name, name.data(), name.size());
  info.size = static_cast<std::uint32_t>(size);
  info.offset = static_cast<std::uint32_t>(position + keslo::kInfoSize);
  unsigned char bytes[keslo::kInfoSize];
  keslo::encodeInfo(info, bytes);
  putAt(fd, path, bytes, keslo::kInfoSize, position);
}

// The header and the descriptor of the one entry, "big", whose data ends at
// `dataEnd`, then NULs where the next descriptor goes and a byte of its data.
int startCutOffArchive(const std::string& out, std::uint64_t dataEnd) {
  const std::uint64_t length = dataEnd + keslo::kInfoSize + 1;
  if (length + keslo::kInfoSize + 1024 >= keslo::kPositionLimit) {
    std::fprintf(stderr, "crafted: the archive would leave no room for the append\n");
    std::exit(2);
  }
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(length)) != 0) fail(out);
  unsigned char header[keslo::kHeaderSize];
  keslo::encodeHeader(keslo::ArchiveHeader{keslo::kMagic, keslo::kVersion}, header);
  putAt(fd, out, header, keslo::kHeaderSize, 0);
  putDescriptorAt(fd, out, "big", dataEnd - keslo::kFirstEntryPosition - keslo::kInfoSize, keslo::kFirstEntryPosition);
  putAt(fd, out, "z", 1, length - 1);
  return fd;
}

void makeCrafted(const std::string& out, std::string_view kind, std::uint64_t count, std::uint64_t apart) {
  constexpr std::uint64_t kFirst = keslo::kFirstEntryPosition + keslo::kInfoSize;
  if ((kind != "chained" && kind != "spread") || count == 0 || apart < 2 * keslo::kInfoSize + 1) {
    std::fprintf(stderr, "crafted: KIND is chained or spread, COUNT above 0, APART at least 529\n");
    std::exit(2);
  }
  std::vector<std::uint64_t> places;
  const std::uint64_t room = keslo::kPositionLimit - 4 * keslo::kInfoSize - 1024;
  for (std::uint64_t position = kFirst; places.size() < count && position + apart < room; ++position) {
    if (!places.empty() && position < places.back() + apart) continue;
    if ((((position * 0x9E3779B97F4A7C15ULL) >> 32U) & ((1U << 20U) - 1)) < 1024) places.push_back(position);
  }
  if (places.size() < count) {
    std::fprintf(stderr, "crafted: only %zu places fit\n", places.size());
    std::exit(2);
  }
  const std::string junk(keslo::kInfoSize, '\xFF');
  const std::uint64_t junkAt = places.back() + apart;
  int fd = startCutOffArchive(out, junkAt + junk.size());
  for (std::size_t k = 0; k < places.size(); ++k) {
    if (kind == "chained") {
      const std::uint64_t next = k + 1 < places.size() ? places[k + 1] : junkAt;
      putDescriptorAt(fd, out, "c", next - places[k] - keslo::kInfoSize, places[k]);
    } else {
      putDescriptorAt(fd, out, "c", 1, places[k]);
      putAt(fd, out, junk.data(), junk.size(), places[k] + keslo::kInfoSize + 1);
    }
  }
  putAt(fd, out, junk.data(), junk.size(), junkAt);
  if (::close(fd) != 0) fail(out);
}

void makeWords(const std::string& out, std::string_view kind, std::uint64_t size) {
  constexpr std::uint64_t kFirst = keslo::kFirstEntryPosition + keslo::kInfoSize;
  if (kind != "crafted" && kind != "plain") {
    std::fprintf(stderr, "words: KIND is crafted or plain\n");
    std::exit(2);
  }
  int fd = startCutOffArchive(out, kFirst + size);
  std::vector<unsigned char> block(std::size_t{1} << 20);
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (std::uint64_t done = 0; done < size;) {
    const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, block.size()));
    for (std::size_t i = 0; i < part && kind == "plain"; ++i) {
      if (i % 8 == 0) {
        state ^= state << 13U;
        state ^= state >> 7U;
        state ^= state << 17U;
      }
      block[i] = static_cast<unsigned char>(state >> (8U * (i % 8)));
    }
    for (std::size_t i = 0; i < part && kind == "crafted"; ++i) {
      const std::uint64_t position = kFirst + done + i;
      // Words at positions that are multiples of 8 hold their position + 4.
      const std::uint64_t word = position / 4 * 4;
      const auto value = static_cast<std::uint32_t>(word % 8 == 0 ? word + 4 : 0xFFFFFFFFU);
      block[i] = static_cast<unsigned char>(value >> (8U * (position % 4)));
    }
    putAt(fd, out, block.data(), part, kFirst + done);
    done += part;
  }
  if (::close(fd) != 0) fail(out);
}

// What `keslo list` cannot do without: read every descriptor and step over
// the data after it, in the chunks keslo reads. Standalone on purpose, so
// that it measures the reads and the walk and nothing of keslo's own.
int walkArchive(const std::string& path, std::uint64_t expected) {
  constexpr std::size_t kChunk = std::size_t{256} * 1024;
  constexpr std::uint64_t kDescriptor = 264;
  int fd = ::open(path.c_str(), O_RDONLY);
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0) fail(path);
  const auto length = static_cast<std::uint64_t>(status.st_size);
  std::vector<unsigned char> chunk(kChunk);
  std::uint64_t chunkStart = 0;
  std::uint64_t chunkEnd = 0;
  std::uint64_t position = 4;
  std::uint64_t count = 0;
  while (position + kDescriptor <= length) {
    if (position + kDescriptor > chunkEnd) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - position));
      const ssize_t got = ::pread(fd, chunk.data(), want, static_cast<off_t>(position));
      if (got < static_cast<ssize_t>(kDescriptor)) fail(path);
      chunkStart = position;
      chunkEnd = position + static_cast<std::uint64_t>(got);
    }
    const unsigned char* size = chunk.data() + (position - chunkStart) + 256;
    position += kDescriptor + (size[0] | std::uint64_t{size[1]} << 8U | std::uint64_t{size[2]} << 16U |
                               std::uint64_t{size[3]} << 24U);
    ++count;
  }
  ::close(fd);
  return position == length && count == expected ? 0 : 1;
}

// The floor under `keslo list` in its bounded memory: the least work of its
// two passes, standalone so that it measures nothing of keslo's own. The
// first pass walks the descriptors as walkArchive does and keeps only where
// each run of descriptors that fits in 256 KiB starts and ends; the second
// reads each run again with one pread, newest run first, and prints its
// names newest first through a 256 KiB buffer, the heading before them:
// the same bytes as keslo prints into a pipe. No check of the archive
// beyond the walk's own ending where the file does.
int listFloor(const std::string& path) {
  constexpr std::size_t kSpan = std::size_t{256} * 1024;
  constexpr std::size_t kDescriptor = 264;
  constexpr std::size_t kNameField = 256;
  struct Run {
    std::uint32_t start;
    std::uint32_t end;
  };
  int fd = ::open(path.c_str(), O_RDONLY);
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0) fail(path);
  const auto length = static_cast<std::uint64_t>(status.st_size);
  std::vector<unsigned char> chunk(kSpan);
  std::vector<Run> runs;
  std::uint64_t chunkStart = 0;
  std::uint64_t chunkEnd = 0;
  std::uint64_t position = 4;
  while (position + kDescriptor <= length) {
    if (position + kDescriptor > chunkEnd) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kSpan, length - position));
      const ssize_t got = ::pread(fd, chunk.data(), want, static_cast<off_t>(position));
      if (got < static_cast<ssize_t>(kDescriptor)) fail(path);
      chunkStart = position;
      chunkEnd = position + static_cast<std::uint64_t>(got);
    }
    const auto start = static_cast<std::uint32_t>(position);
    const auto end = static_cast<std::uint32_t>(position + kDescriptor);
    if (runs.empty() || end - runs.back().start > kSpan) runs.push_back({start, end});
    runs.back().end = end;
    const unsigned char* size = chunk.data() + (position - chunkStart) + kNameField;
    position += kDescriptor + (size[0] | std::uint64_t{size[1]} << 8U | std::uint64_t{size[2]} << 16U |
                               std::uint64_t{size[3]} << 24U);
  }
  if (position != length) return 1;
  std::vector<char> out(kSpan);
  std::size_t used = 0;
  auto flush = [&] {
    if (::write(STDOUT_FILENO, out.data(), used) != static_cast<ssize_t>(used)) fail("stdout");
    used = 0;
  };
  const std::string_view heading = keslo::message::kListHeading.eucKr;
  std::memcpy(out.data(), heading.data(), heading.size());
  used = heading.size();
  std::vector<std::uint32_t> at(kSpan / kDescriptor);
  for (std::size_t j = runs.size(); j-- > 0;) {
    const Run run = runs[j];
    const std::size_t span = run.end - run.start;
    if (::pread(fd, chunk.data(), span, run.start) != static_cast<ssize_t>(span)) fail(path);
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < span; ++count) {
      at[count] = static_cast<std::uint32_t>(offset);
      const unsigned char* size = chunk.data() + offset + kNameField;
      offset += kDescriptor +
                (size[0] | std::size_t{size[1]} << 8U | std::size_t{size[2]} << 16U | std::size_t{size[3]} << 24U);
    }
    while (count-- > 0) {
      const auto* name = reinterpret_cast<const char*>(chunk.data() + at[count]);
      const void* nul = std::memchr(name, '\0', kNameField);
      const std::size_t size =
          nul == nullptr ? kNameField : static_cast<std::size_t>(static_cast<const char*>(nul) - name);
      if (out.size() - used < size + 5) flush();
      std::memcpy(out.data() + used, "    ", 4);
      std::memcpy(out.data() + used + 4, name, size);
      out[used + 4 + size] = '\n';
      used += size + 5;
    }
  }
  flush();
  ::close(fd);
  return 0;
}

// One command of `time`, with where it runs and what it may use.
struct Step {
  const char* dir = nullptr;
  const char* output = "/dev/null";
  int outputFlags = O_WRONLY;
  std::optional<rlim_t> addressSpace;
  bool errorOnTerminal = false;
  bool outputOnTerminal = false;
  std::vector<char*> argv;  // ends with nullptr, for execvp
};

// Splits the arguments of `time` into steps at each "--then"; nothing if a
// step lacks its command or an option its value.
std::optional<std::vector<Step>> parseSteps(int argc, char** argv) {
  std::vector<Step> steps;
  int i = 0;
  while (i < argc) {
    Step step;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
      const std::string_view option = argv[i];
      if (option == "-t" || option == "-T") {
        (option == "-t" ? step.errorOnTerminal : step.outputOnTerminal) = true;
        --i;  // takes no value
      } else if (option == "-C") {
        step.dir = argv[i + 1];
      } else if (option == "-o" || option == "-a") {
        step.output = argv[i + 1];
        step.outputFlags = O_WRONLY | O_CREAT | (option == "-o" ? O_TRUNC : O_APPEND);
      } else if (option == "-v") {
        char* end = nullptr;
        const unsigned long long bytes = std::strtoull(argv[i + 1], &end, 10);
        if (*argv[i + 1] == '\0' || *end != '\0') return std::nullopt;
        step.addressSpace = static_cast<rlim_t>(bytes);
      } else {
        break;
      }
    }
    for (; i < argc && std::string_view(argv[i]) != "--then"; ++i) step.argv.push_back(argv[i]);
    if (step.argv.empty()) return std::nullopt;
    step.argv.push_back(nullptr);
    steps.push_back(std::move(step));
    if (i < argc) ++i;  // the "--then"
    if (i == argc && std::string_view(argv[i - 1]) == "--then") return std::nullopt;
  }
  if (steps.empty()) return std::nullopt;
  return steps;
}

// In the child between fork and exec: says what failed and leaves without
// running the parent's exit handlers.
[[noreturn]] void failInChild(const char* what) {
  std::perror(what);
  ::_exit(127);
}

struct Outcome {
  long long micros = 0;
  long peakKib = 0;
  int status = 0;
};

// A pseudo-terminal of 80 columns: its two sides, or -1 for each where none
// is wanted.
struct Terminal {
  int master = -1;
  int slave = -1;
};

Terminal openTerminal() {
  Terminal terminal;
  terminal.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal.master < 0 || ::grantpt(terminal.master) != 0 || ::unlockpt(terminal.master) != 0) fail("posix_openpt");
  const char* name = ::ptsname(terminal.master);
  terminal.slave = name == nullptr ? -1 : ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal.slave < 0) fail("ptsname");
  const struct winsize size { 24, 80, 0, 0 };
  if (::ioctl(terminal.slave, TIOCSWINSZ, &size) != 0) fail("TIOCSWINSZ");
  return terminal;
}

// Reads the terminal's master side until the last slave is closed (EIO),
// writing what it shows to `out` unless that is -1.
void drain(int master, int out) {
  std::vector<char> bytes(std::size_t{64} << 10);
  while (true) {
    const ssize_t got = ::read(master, bytes.data(), bytes.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    if (out >= 0 && ::write(out, bytes.data(), static_cast<std::size_t>(got)) != got) fail("the terminal's copy");
  }
}

Outcome runStep(const Step& step) {
  const bool onTerminal = step.errorOnTerminal || step.outputOnTerminal;
  const Terminal terminal = onTerminal ? openTerminal() : Terminal{};
  // With -T the file gets what the terminal shows, written by the tool.
  const int shown = step.outputOnTerminal ? ::open(step.output, step.outputFlags | O_CLOEXEC, 0666) : -1;
  if (step.outputOnTerminal && shown < 0) fail(step.output);
  auto start = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    if (step.outputOnTerminal) {
      if (::dup2(terminal.slave, STDOUT_FILENO) < 0) failInChild("dup2 of the terminal");
    } else {
      int fd = ::open(step.output, step.outputFlags, 0666);
      if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) failInChild(step.output);
      ::close(fd);
    }
    if (step.errorOnTerminal && ::dup2(terminal.slave, STDERR_FILENO) < 0) failInChild("dup2 of the terminal");
    if (step.dir != nullptr && ::chdir(step.dir) != 0) failInChild(step.dir);
    if (step.addressSpace) {
      const struct rlimit limit { *step.addressSpace, *step.addressSpace };
      if (::setrlimit(RLIMIT_AS, &limit) != 0) failInChild("setrlimit RLIMIT_AS");
    }
    ::execvp(step.argv[0], step.argv.data());
    failInChild(step.argv[0]);
  }
  if (terminal.master >= 0) {
    ::close(terminal.slave);
    drain(terminal.master, shown);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(child, &status, 0, &usage) != child) fail("wait4");
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (terminal.master >= 0) ::close(terminal.master);
  if (shown >= 0 && ::close(shown) != 0) fail(step.output);
  return Outcome{std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count(), usage.ru_maxrss,
                 WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

int timeCommand(int argc, char** argv) {
  std::optional<std::vector<Step>> steps = parseSteps(argc, argv);
  if (!steps) {
    std::fprintf(stderr, "time: a step lacks its command or an option its value\n");
    return 2;
  }
  Outcome total;
  for (const Step& step : *steps) {
    Outcome one = runStep(step);
    total.micros += one.micros;
    total.peakKib = std::max(total.peakKib, one.peakKib);
    total.status = one.status;
    if (one.status != 0) break;
  }
  std::printf("%lld %ld %d\n", total.micros, total.peakKib, total.status);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "archive" && argc == 5) {
    makeArchive(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
  } else if (command == "tar" && argc == 5) {
    makeTar(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
  } else if (command == "data" && argc == 4) {
    printData(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10));
  } else if (command == "wrap" && argc == 5) {
    wrapFile(argv[2], argv[3], argv[4]);
  } else if (command == "pattern" && argc == 4) {
    makePattern(argv[2], std::strtoull(argv[3], nullptr, 10));
  } else if (command == "crafted" && argc == 6) {
    makeCrafted(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), std::strtoull(argv[5], nullptr, 10));
  } else if (command == "words" && argc == 5) {
    makeWords(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
  } else if (command == "walk" && argc == 4) {
    return walkArchive(argv[2], std::strtoull(argv[3], nullptr, 10));
  } else if (command == "floor" && argc == 3) {
    return listFloor(argv[2]);
  } else if (command == "time" && argc > 2) {
    return timeCommand(argc - 2, argv + 2);
  } else {
    std::fprintf(stderr, "usage: keslo_bench_tool archive|tar|data|wrap|pattern|crafted|words|walk|floor|time ...\n");
    return 2;
  }
  return 0;
}
