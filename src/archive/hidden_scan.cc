// The search for entries that a walk jumped over: it decides whether the
// bytes after the last descriptor a walk read, which the walk would take for
// a torn tail, hide a descriptor that keslo wrote and an entry stored after
// it, so that what looks torn is damage instead and is never cut off.
#include "archive/hidden_scan.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "archive/dead_ends.h"
#include "archive/format.h"
#include "file/buffer.h"
#include "file/file.h"

namespace keslo {
namespace {

// The positions that the search for descriptors passes over at a time.
constexpr std::size_t kScanBlock = 64;

// Whether, at any of the kScanBlock positions from `bytes`, the lowest byte
// of the offset field is that of the value it must hold there, `expected`
// at the first of them and one more at each next one.
inline bool lowByteMatches(const unsigned char* bytes, std::uint32_t expected) {
  const unsigned char* low = bytes + kNameSize + 4;
  const auto base = static_cast<unsigned char>(expected & 0xFFU);
  unsigned char any = 0;
  for (std::size_t k = 0; k < kScanBlock; ++k) {
    any |= static_cast<unsigned char>(low[k] == static_cast<unsigned char>(base + k));
  }
  return any != 0;
}

// Follows the walk from `position`, the end of the data of an entry that
// the scan found, as the load does: Scan::descriptorFound if it ends the way
// an archive of entries keslo wrote can end (where the file does, or in
// one of the shapes of a torn tail), each descriptor on the way checking
// out; Scan::clear if it runs into anything else, or into a descriptor that
// `dead` holds, every descriptor on the way then added to it;
// Scan::outOfMemory if `dead` had no room for one.
Scan followHiddenWalk(int fd, std::uint64_t position, std::uint64_t length, DeadEnds& dead) {
  unsigned char bytes[kInfoSize];
  while (position < length) {
    if (dead.contains(static_cast<std::uint32_t>(position))) return Scan::clear;
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kInfoSize, length - position));
    if (readAt(fd, bytes, count, position) != count) return Scan::readFailed;
    if (isUncommittedDescriptor(bytes, count, position, length)) return Scan::descriptorFound;
    if (count < kInfoSize) return couldBeWrittenAt(bytes, count, position) ? Scan::descriptorFound : Scan::clear;
    if (storedOffset(bytes) != position + kInfoSize || !couldBeWrittenAt(bytes, kInfoSize, position)) {
      return Scan::clear;
    }
    // Were this walk to end in an entry, the search would end with it; so
    // every descriptor it passes is a dead end unless it says otherwise.
    if (!dead.add(static_cast<std::uint32_t>(position))) return Scan::outOfMemory;
    position += kInfoSize + storedSize(bytes);
    // A whole descriptor whose data the end of the file cuts off.
    if (position > length) return Scan::descriptorFound;
  }
  return Scan::descriptorFound;
}

// Whether the descriptor at `bytes`, read at `position`, whose offset field
// holds the position it must, starts an entry that the walk jumped over, as
// scanForDescriptor asks; Scan::clear if not.
Scan tryHiddenEntry(int fd, const unsigned char* bytes, std::uint64_t position, std::uint64_t length,
                    std::optional<std::uint64_t> torn, DeadEnds& dead) {
  if (torn && position + kInfoSize > *torn && position < *torn + kInfoSize) return Scan::clear;
  const std::uint64_t dataEnd = position + kInfoSize + storedSize(bytes);
  if (!couldBeWrittenAt(bytes, kInfoSize, position) || dataEnd > length) return Scan::clear;
  // A descriptor that an earlier walk passed leads where that walk did. The
  // table is asked last, only for what checks out.
  if (dead.contains(static_cast<std::uint32_t>(position))) return Scan::clear;
  return followHiddenWalk(fd, dataEnd, length, dead);
}

// The bytes of a window that is tried with the next read too.
constexpr std::size_t kOverlap = kInfoSize - 1;
// What the scan reads at a time: the chunk, but for the page in front of
// each read, which takes the last read's overlap.
constexpr std::size_t kScanRead = kLoadChunkSize - kBufferAlignment;
static_assert(kOverlap <= kBufferAlignment && kScanRead % kBufferAlignment == 0);

// Whether the offset fields of the kScanBlock windows from `bytes` are all
// NUL, as in a hole of the file: 0 is no position + 264 of a place where
// a descriptor fits, so none of them can check out. Eight words at a time.
inline bool offsetFieldsAreNul(const unsigned char* bytes) {
  const unsigned char* fields = bytes + kNameSize + 4;
  std::uint64_t any = 0;
  for (std::size_t k = 0; k < kScanBlock; k += sizeof any) {
    std::uint64_t word = 0;
    std::memcpy(&word, fields + k, sizeof word);
    any |= word;
  }
  std::uint32_t last = 0;  // the last window's field ends 3 bytes further
  std::memcpy(&last, fields + kScanBlock - 1, sizeof last);
  return (any | last) == 0;
}

// The kScanBlock positions from `bytes` whose offset field holds the value
// it must, `expected` at the first of them and one more at each next one:
// bit k for the k-th.
inline std::uint64_t fieldMatches(const unsigned char* bytes, std::uint32_t expected) {
  static_assert(kScanBlock == 64, "one bit of the result for each position");
  std::uint64_t matches = 0;
  for (std::size_t k = 0; k < kScanBlock; ++k) {
    matches |= static_cast<std::uint64_t>(storedOffset(bytes + k) == expected + static_cast<std::uint32_t>(k)) << k;
  }
  return matches;
}

// Tries the `windows` positions from `start`, whose bytes begin at `bytes`
// (each window's 264 of them there), as scanForDescriptor asks.
Scan tryWindows(int fd, const unsigned char* bytes, std::uint64_t start, std::size_t windows, std::uint64_t length,
                std::optional<std::uint64_t> torn, DeadEnds& dead) {
  // The value an offset field must hold at the first position; it grows by
  // one with the position (and wraps where no descriptor can be, which the
  // full check rejects).
  const auto first = static_cast<std::uint32_t>(start + kInfoSize);
  std::size_t at = 0;
  // Blocks of positions whose offset fields are NUL, or cannot hold their
  // value even in the lowest byte, are passed over in one test each, which
  // the compilers do many bytes at a time; in the others, only the positions
  // whose whole field holds it are tried.
  for (; windows - at >= kScanBlock; at += kScanBlock) {
    const auto expected = first + static_cast<std::uint32_t>(at);
    if (offsetFieldsAreNul(bytes + at) || !lowByteMatches(bytes + at, expected)) continue;
    for (std::uint64_t matches = fieldMatches(bytes + at, expected); matches != 0; matches &= matches - 1) {
      const auto k = static_cast<std::size_t>(std::countr_zero(matches));
      // What couldBeWrittenAt asks first, here where bytes crafted to hold
      // offset fields that check out would ask it of each.
      if (bytes[at + k] == 0 || bytes[at + k + kNameSize - 1] != 0) continue;
      const Scan found = tryHiddenEntry(fd, bytes + at + k, start + at + k, length, torn, dead);
      if (found != Scan::clear) return found;
    }
  }
  for (; at < windows; ++at) {
    if (storedOffset(bytes + at) != first + static_cast<std::uint32_t>(at)) continue;
    const Scan found = tryHiddenEntry(fd, bytes + at, start + at, length, torn, dead);
    if (found != Scan::clear) return found;
  }
  return Scan::clear;
}

}  // namespace

// Looks through the bytes in [from, length) for an entry that the walk
// jumped over (a size field gone wrong) and that must never be cut off as a
// torn tail: a whole descriptor that checks out (its offset its own
// position + 264, and the rest what keslo writes), whose data ends inside
// the file, and from whose end the walk ends where the file does or in a
// torn tail, as the walk over entries keslo wrote does. What an append
// cut off leaves, its torn descriptor read at another alignment among the
// data around it, can check out at a few positions; the size it then holds
// runs past the end of the file, or into the torn entry's own data, where
// the walk goes on only over bytes that check out in their turn or, in
// NULs, would end. `torn`, where given, is the position of a torn
// descriptor that the last append left: no entry the walk jumped over
// starts within 264 bytes of it, since every entry before that append ends
// where it began, so no window there is tried. A file stored to hold
// descriptors valid at its own place in the archive cannot be told from
// entries jumped over, and is refused as damage. Reads through `chunk`,
// kLoadChunkSize bytes, and tries the rest of a descriptor only where the
// offset field holds the position it must. Scan::outOfMemory where the
// positions already followed no longer fit in memory.
Scan scanForDescriptor(int fd, std::uint64_t from, std::uint64_t length, unsigned char* chunk,
                       std::optional<std::uint64_t> torn) {
  if (from >= length || length - from < kInfoSize) return Scan::clear;
  DeadEnds dead;
  // Each read goes to the same place in `chunk`, at a position of the file
  // and of memory that is a multiple of a page, and is the same size, so
  // that the system copies whole pages. The last kOverlap bytes of a read,
  // where windows begin that it does not hold whole, are moved in front of
  // that place, to be tried with the next read.
  unsigned char* const data = chunk + kBufferAlignment;
  std::uint64_t readFrom = from / kBufferAlignment * kBufferAlignment;
  std::uint64_t next = from;  // the first position not tried yet
  while (readFrom < length) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kScanRead, length - readFrom));
    if (readAt(fd, data, want, readFrom) != want) return Scan::readFailed;
    const std::uint64_t end = readFrom + want;
    if (end - next >= kInfoSize) {
      const auto windows = static_cast<std::size_t>(end - next - kOverlap);
      const unsigned char* bytes = data + want - (end - next);
      const Scan found = tryWindows(fd, bytes, next, windows, length, torn, dead);
      if (found != Scan::clear) return found;
      next += windows;
    }
    const auto kept = static_cast<std::size_t>(end - next);
    if (end < length) std::memmove(data - kept, data + want - kept, kept);
    readFrom = end;
  }
  return Scan::clear;
}

}  // namespace keslo
