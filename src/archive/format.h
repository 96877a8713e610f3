// The layout of archive.bin.
//
//   position 0        ArchiveHeader, 4 bytes
//   position 4        FileInfo of the oldest entry, 264 bytes
//   position 268      its data, `size` bytes, stored unchanged
//   268 + size        FileInfo of the next entry, then its data, and so on;
//                     the file ends right after the newest entry's data.
//
// ArchiveHeader:
//   0  2 bytes  magic    "XQ" (0x58 0x51), read as little-endian 0x5158
//   2  2 bytes  version  1, little-endian
//
// FileInfo:
//   0    256 bytes  name    the path as typed when the file was added, then a
//                           NUL; every byte after the NUL is zero
//   256  4 bytes    size    number of data bytes after the descriptor, LE
//   260  4 bytes    offset  absolute position of the first data byte, always
//                           the descriptor's own position + 264, LE
//
// Loading walks the entries by `size` alone, from position 4 until the walk
// reaches the end of the file; extracting reads `size` bytes at `offset`;
// appending writes the next descriptor at `offset` + `size` of the newest
// entry. Nothing is compressed or checksummed, and entries are never removed.
// Every position and size fits in 32 bits, so an archive stays below 4 GiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace keslo {

inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::size_t kNameSize = 256;
inline constexpr std::size_t kInfoSize = 264;
inline constexpr std::uint16_t kMagic = 0x5158;  // "XQ"
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::uint64_t kFirstEntryPosition = kHeaderSize;
// No size or position in the archive may reach this.
inline constexpr std::uint64_t kPositionLimit = std::uint64_t{1} << 32;

struct ArchiveHeader {
  std::uint16_t magic = 0;
  std::uint16_t version = 0;
};

struct FileInfo {
  char name[kNameSize] = {};
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
};

static_assert(kHeaderSize == 2 * sizeof(std::uint16_t));
static_assert(kInfoSize == kNameSize + 2 * sizeof(std::uint32_t));
static_assert(sizeof(FileInfo) == kInfoSize, "a FileInfo is the 264 bytes of its descriptor");

void encodeHeader(const ArchiveHeader& header, unsigned char* out);
[[nodiscard]] ArchiveHeader decodeHeader(const unsigned char* in);
void encodeInfo(const FileInfo& info, unsigned char* out);
[[nodiscard]] FileInfo decodeInfo(const unsigned char* in);

// A little-endian 32-bit field, read in place; the compilers make the four
// loads one where the system is little-endian.
[[nodiscard]] inline std::uint32_t getU32(const unsigned char* in) {
  return std::uint32_t{in[0]} | (std::uint32_t{in[1]} << 8U) | (std::uint32_t{in[2]} << 16U) |
         (std::uint32_t{in[3]} << 24U);
}

// The fields of an encoded descriptor, read in place: loading a large
// archive decodes no more of each descriptor than it uses. Inline, as the
// walk and the listing ask them of every descriptor.
[[nodiscard]] inline std::uint32_t storedSize(const unsigned char* descriptor) {
  return getU32(descriptor + kNameSize);
}
[[nodiscard]] inline std::uint32_t storedOffset(const unsigned char* descriptor) {
  return getU32(descriptor + kNameSize + 4);
}

// The stored name: the bytes before the first NUL, or all 256 bytes of a
// field that has none (an archive not written by keslo).
[[nodiscard]] inline std::string_view storedName(const unsigned char* descriptor) {
  const auto* name = reinterpret_cast<const char*>(descriptor);
  const void* nul = std::memchr(name, '\0', kNameSize);
  return {name, nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - name) : kNameSize};
}
[[nodiscard]] std::string_view storedName(const FileInfo& info);

// A name of at most a whole name field, copied with a NUL after it for the
// calls that take a C string. It needs no heap, which may have no room left
// when a run has to say that memory ran out.
class NameCopy {
 public:
  // Copies the first kNameSize bytes of `name`; every name keslo stores or
  // finds stored fits.
  explicit NameCopy(std::string_view name) : size_(name.size() < kNameSize ? name.size() : kNameSize) {
    std::memcpy(bytes_, name.data(), size_);
    bytes_[size_] = '\0';
  }
  NameCopy(const char* begin, const char* end)
      : NameCopy(std::string_view(begin, static_cast<std::size_t>(end - begin))) {}

  [[nodiscard]] const char* c_str() const { return bytes_; }
  [[nodiscard]] std::string_view view() const { return {bytes_, size_}; }

 private:
  char bytes_[kNameSize + 1];
  std::size_t size_;
};

// Whether the stored name `stored` is `name`: byte for byte, but that where
// a backslash separates the components of a path (Windows, file.h) either
// of backslash and slash stands for the other.
[[nodiscard]] bool isSameName(std::string_view stored, std::string_view name);

// Whether storedName(descriptor) is `name` as isSameName takes it, reading
// no more of the field than the comparison needs: loading may compare every
// descriptor of the archive.
[[nodiscard]] bool isStoredName(const unsigned char* descriptor, std::string_view name);
[[nodiscard]] bool isStoredName(const FileInfo& info, std::string_view name);

// Whether the `count` bytes at `bytes` (at most a descriptor's 264) could
// begin a descriptor that keslo wrote at `position`: a name that does not
// start with NUL and, within its field, has only NULs after its first NUL
// (and one there, once the field is complete); a size above 0 whose data
// stays below 4 GiB; and the offset position + 264. An append cut off while
// writing a descriptor leaves such bytes, and nothing else.
[[nodiscard]] bool couldBeWrittenAt(const unsigned char* bytes, std::size_t count, std::uint64_t position);

// The file is read and written by the disk in sectors; a power cut can keep
// some of the sectors that a write covered and lose the others.
inline constexpr std::size_t kSectorSize = 512;

// Whether the `count` bytes at `bytes`, read at `position` of an archive of
// `length` bytes where the walk expects a descriptor (count is 264, or less
// where the file ends sooner), are what an append that did not finish
// leaves: each sector's share of them either all NUL or exactly what keslo
// writes there for an entry whose data runs to the end of the file, and at
// least one sector's share missing (NUL where keslo writes other bytes).
// keslo syncs the data of an entry before it writes the descriptor, so a
// power cut before that second write, or during it, leaves just this: NULs,
// or only some sectors of the descriptor.
[[nodiscard]] bool isUncommittedDescriptor(const unsigned char* bytes, std::size_t count, std::uint64_t position,
                                           std::uint64_t length);

// What isUncommittedDescriptor answers at once for nearly every descriptor
// of an archive, inline for the walk, which asks it of each: false for a
// whole one that starts with a name, which is its first sector's share
// and is not NUL, and whose second sector's share, if the descriptor
// reaches into a second sector, shows a byte other than NUL in the offset
// field: neither share is missing then. True where the whole question must
// be asked.
[[nodiscard]] inline bool mayBeUncommitted(const unsigned char* bytes, std::size_t count, std::uint64_t position) {
  if (count != kInfoSize || bytes[0] == 0) return true;
  const std::size_t firstShare = kSectorSize - static_cast<std::size_t>(position % kSectorSize);
  if (firstShare >= kInfoSize) return false;
  for (std::size_t i = firstShare > kNameSize + 4 ? firstShare : kNameSize + 4; i < kInfoSize; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace keslo
