#include "archive/format.h"

#include <algorithm>
#include <cstring>

#include "file/file.h"

namespace keslo {
namespace {

void putU16(unsigned char* out, std::uint16_t value) {
  out[0] = static_cast<unsigned char>(value & 0xFFU);
  out[1] = static_cast<unsigned char>(value >> 8U);
}

void putU32(unsigned char* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>((value >> (8U * i)) & 0xFFU);
}

std::uint16_t getU16(const unsigned char* in) { return static_cast<std::uint16_t>(in[0] | (in[1] << 8U)); }

}  // namespace

void encodeHeader(const ArchiveHeader& header, unsigned char* out) {
  putU16(out, header.magic);
  putU16(out + 2, header.version);
}

ArchiveHeader decodeHeader(const unsigned char* in) { return ArchiveHeader{getU16(in), getU16(in + 2)}; }

void encodeInfo(const FileInfo& info, unsigned char* out) {
  std::memcpy(out, info.name, kNameSize);
  putU32(out + kNameSize, info.size);
  putU32(out + kNameSize + 4, info.offset);
}

FileInfo decodeInfo(const unsigned char* in) {
  FileInfo info;
  std::memcpy(info.name, in, kNameSize);
  info.size = getU32(in + kNameSize);
  info.offset = getU32(in + kNameSize + 4);
  return info;
}

std::string_view storedName(const FileInfo& info) {
  return storedName(reinterpret_cast<const unsigned char*>(info.name));
}

bool couldBeWrittenAt(const unsigned char* bytes, std::size_t count, std::uint64_t position) {
  if (count == 0 || count > kInfoSize || bytes[0] == '\0') return false;
  // keslo writes no descriptor where not even one byte of data would end
  // below 4 GiB, whatever the fragment holds.
  const std::uint64_t dataStart = position + kInfoSize;
  if (dataStart + 1 >= kPositionLimit) return false;
  // A whole name field ends in NUL: the one test that most bytes fail,
  // before the field is searched.
  if (count >= kNameSize && bytes[kNameSize - 1] != '\0') return false;
  const std::size_t nameBytes = count < kNameSize ? count : kNameSize;
  const void* nul = std::memchr(bytes, '\0', nameBytes);
  if (nul == nullptr) return count < kNameSize;
  for (const auto* byte = static_cast<const unsigned char*>(nul); byte < bytes + nameBytes; ++byte) {
    if (*byte != 0) return false;
  }
  if (count >= kNameSize + 4) {
    const std::uint32_t size = getU32(bytes + kNameSize);
    if (size == 0 || dataStart + size >= kPositionLimit) return false;
  }
  unsigned char offset[4];
  putU32(offset, static_cast<std::uint32_t>(dataStart));
  for (std::size_t i = kNameSize + 4; i < count; ++i) {
    if (bytes[i] != offset[i - kNameSize - 4]) return false;
  }
  return true;
}

bool isUncommittedDescriptor(const unsigned char* bytes, std::size_t count, std::uint64_t position,
                             std::uint64_t length) {
  if (count == 0 || count > kInfoSize) return false;
  if (!mayBeUncommitted(bytes, count, position)) return false;
  // The size and offset keslo would have written here; a descriptor is only
  // ever written whole in front of at least one byte of data.
  const std::uint64_t dataStart = position + kInfoSize;
  const bool expected = length > dataStart && length < kPositionLimit && count == kInfoSize;
  unsigned char fields[8] = {};
  if (expected) {
    putU32(fields, static_cast<std::uint32_t>(length - dataStart));
    putU32(fields + 4, static_cast<std::uint32_t>(dataStart));
  }
  bool missing = false;
  for (std::size_t start = 0; start < count;) {
    const std::uint64_t sectorEnd = (position + start) / kSectorSize * kSectorSize + kSectorSize;
    const auto end = static_cast<std::size_t>(std::min<std::uint64_t>(count, sectorEnd - position));
    const bool allNul = std::all_of(bytes + start, bytes + end, [](unsigned char byte) { return byte == 0; });
    // This sector's share of a name that does not start with NUL and has
    // only NULs after its first one, and of the two fields.
    bool matches = expected && (start > 0 || bytes[0] != 0);
    bool afterNul = false;
    for (std::size_t i = start; matches && i < end; ++i) {
      if (i + 1 == kNameSize) {
        matches = bytes[i] == 0;  // a name of 255 bytes at most, then its NUL
      } else if (i < kNameSize) {
        matches = !afterNul || bytes[i] == 0;
        afterNul = afterNul || bytes[i] == 0;
      } else {
        matches = bytes[i] == fields[i - kNameSize];
      }
    }
    if (!allNul && !matches) return false;
    missing = missing || !matches;
    start = end;
  }
  return missing;
}

namespace {

// Whether the `size` bytes at `stored` and at `typed` are one path where a
// backslash separates components as a slash does.
bool sameWithEitherSeparator(const char* stored, const char* typed, std::size_t size) {
  const auto separator = [](char c) { return c == '/' || c == '\\'; };
  for (std::size_t i = 0; i < size; ++i) {
    if (stored[i] != typed[i] && !(separator(stored[i]) && separator(typed[i]))) return false;
  }
  return true;
}

}  // namespace

bool isSameName(std::string_view stored, std::string_view name) {
  if (stored.size() != name.size()) return false;
  return stored == name || (kBackslashSeparates && sameWithEitherSeparator(stored.data(), name.data(), name.size()));
}

bool isStoredName(const unsigned char* descriptor, std::string_view name) {
  // An empty name (whose data may be null, which memcmp and memchr must not
  // be given) is a field that starts with its NUL.
  if (name.empty()) return descriptor[0] == '\0';
  const char* stored = reinterpret_cast<const char*>(descriptor);
  if (name.size() > kNameSize) return false;
  if (std::memcmp(stored, name.data(), name.size()) != 0 &&
      !(kBackslashSeparates && sameWithEitherSeparator(stored, name.data(), name.size()))) {
    return false;
  }
  if (name.size() < kNameSize && stored[name.size()] != '\0') return false;
  // The stored name ends at its first NUL, so a name holding one never matches.
  return std::memchr(name.data(), '\0', name.size()) == nullptr;
}

bool isStoredName(const FileInfo& info, std::string_view name) {
  return isStoredName(reinterpret_cast<const unsigned char*>(info.name), name);
}

}  // namespace keslo
