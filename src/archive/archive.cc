#include "archive/archive.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "archive/dead_ends.h"
#include "file/buffer.h"
#include "message/messages.h"
#include "message/output.h"
#include "message/progress.h"

namespace keslo {
namespace {

// Loading reads the archive in chunks of this size and walks the descriptors
// inside each, so that a list of small entries costs one read per chunk.
constexpr std::size_t kLoadChunkSize = std::size_t{256} * 1024;
// Opening races with another run creating the archive, or with another
// program replacing it, at most this often.
constexpr int kOpenAttempts = 3;

enum class Creation { created, alreadyExists, failed };

constexpr ArchiveHeader kNewHeader{kMagic, kVersion};

// The header, on the disk before anything can find the file.
bool writeNewHeader(int fd) {
  unsigned char bytes[kHeaderSize];
  encodeHeader(kNewHeader, bytes);
  return writeAt(fd, bytes, kHeaderSize, 0) == kHeaderSize && keepDataInBlocks(fd, kHeaderSize) && syncFile(fd);
}

// Writes and syncs the header of a new archive that has no name yet, and
// locks it. False after saying why.
bool prepareNewArchive(int fd, bool update) {
  if (!writeNewHeader(fd)) {
    print(message::kHeaderWriteFailed);
    return false;
  }
  if (!lockFile(fd, true) && update) {
    print(message::kArchiveOpenFailed);
    return false;
  }
  return true;
}

// The new archive has just been named archive.bin: the name must be on the
// disk, with the header behind it, before anything can be promised stored in
// it. The directory's sync alone does not carry the file to the name on
// every file system, so the whole file is synced first, now that it has the
// name. On btrfs a sync of a file that has no name logs nothing of it, and
// the directory's sync may log the new name with the file only as the last
// commit knew it, of 0 bytes and no data. On FAT the size and first cluster
// are kept in the entry of the name, and a rename writes them into the new
// entry only when the file itself is written back, which the directory's
// sync does not do. Without this sync, either can bring the name back
// after a power cut on an empty file.
//
// A file that had a temporary name (`wasNamed`) needs more on FAT: the
// removal of that name is in the directory's own blocks, which neither sync
// writes there, and were it lost while the new name was kept, two names
// would share the header's cluster and the file system's check would cut
// archive.bin to nothing. The whole file system is synced first for it; the
// file's sync after that sends it to the disk itself.
Creation finishCreation(Fd& archiveFile, Fd file, bool wasNamed) {
  archiveFile = std::move(file);
  if ((wasNamed && !syncFileSystem(archiveFile.get())) || !syncWholeFile(archiveFile.get()) ||
      !syncDirectory(".", archiveFile.get())) {
    // The archive is in place and whole, but its name may not outlive a
    // power cut.
    print(message::kHeaderWriteFailed);
    return Creation::failed;
  }
  return Creation::created;
}

// Creates archive.bin with its header, never over an existing file. The new
// archive is written, synced and locked before it gets its name, so no
// other run can open it before its header is there, and after a power cut
// archive.bin either is missing or holds its header. Where the system can,
// the file has no name at all until then, so that a run cut off leaves
// nothing behind; elsewhere it is archive.bin.XXXXXX meanwhile.
Creation createArchive(Fd& archiveFile, bool update) {
  const auto prepare = [](int fd, const void* context) {
    return prepareNewArchive(fd, *static_cast<const bool*>(context));
  };
  NewFile made = createFile(kArchiveFileName, prepare, &update);
  switch (made.outcome) {
    case Created::yes:
      return finishCreation(archiveFile, std::move(made.file), made.hadTemporaryName);
    case Created::nameTaken:
      return Creation::alreadyExists;
    case Created::failed:
      break;
  }
  return Creation::failed;
}

// Opens the existing archive.bin: for reading and writing for an append,
// for reading alone for any other run, so that an archive the user may only
// read (one of another user, on a read-only mount, in a snapshot) can still
// be listed and extracted. Such an open would wait on a FIFO for a writer,
// so it does not wait; and it refuses a directory, as an open for writing
// does (EISDIR). Sets errno when it fails.
Fd openExisting(bool update) {
  if (update) return openFile(kArchiveFileName, OpenFor::update);
  Fd file = openFile(kArchiveFileName, OpenFor::reading);
  if (!file.isOpen()) return file;
  const std::optional<FileStatus> status = fileStatus(file.get());
  if (!status || status->directory || !clearNonBlocking(file.get())) {
    (void)file.close();
    errno = EISDIR;
    return Fd();
  }
  return file;
}

// Waits for the lock on the archive as lockFile does; a wait for another
// run that goes on shows on the terminal.
bool lockArchive(int fd, bool exclusive) {
  if (tryLockFile(fd, exclusive)) return true;
  startLockWait();
  const bool locked = lockFile(fd, exclusive);
  endProgress();
  return locked;
}

// Opens the existing archive.bin as openExisting does, or creates it.
// Leaves the archive open and locked in `archive`, with `header` filled in
// for a new one; `created` tells which.
bool openArchive(Archive& archive, const Access& access, bool& created) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    Fd existing = openExisting(access.update);
    if (existing.isOpen()) {
      // Without its exclusive lock an append could write over another
      // one's entry (a file system that has no locks, or a network one
      // whose locks stay on this client: NFS mounted nolock, cifs nobrl);
      // reading needs the lock only to see whole entries, which a run
      // without it still tells from torn ones.
      if (!lockArchive(existing.get(), access.update) && access.update) {
        print(message::kArchiveOpenFailed);
        return false;
      }
      // Another program may have put a new file in its place (a restore, a
      // sync client writing a copy and renaming it over) while this run
      // waited for the lock: the lock and everything after it must be of
      // the file that the name now holds.
      if (!namesFile(kArchiveFileName, existing.get())) continue;
      archive.fp = std::move(existing);
      created = false;
      return true;
    }
    if (errno != ENOENT) {
      // It exists but cannot be opened (for update, by an append): leave it
      // as it is.
      print(message::kArchiveOpenFailed);
      return false;
    }
    switch (createArchive(archive.fp, access.update)) {
      case Creation::created:
        archive.header = kNewHeader;
        created = true;
        return true;
      case Creation::failed:
        return false;
      case Creation::alreadyExists:
        break;  // another run created it meanwhile, or a dangling link is in the way
    }
  }
  print(message::kArchiveOpenFailed);
  return false;
}

bool addRecord(Index& index, std::string_view name, std::uint32_t size, std::uint32_t offset) {
  if (!index.records.add({static_cast<std::uint32_t>(index.names.size()), size, offset})) return false;
  if (index.names.append(name.data(), name.size())) return true;
  index.records.truncate(index.records.size() - 1);
  return false;
}

void dropNewestRecord(Index& index) {
  index.names.truncate(index.records.back().nameStart);
  index.records.truncate(index.records.size() - 1);
}

enum class Scan { clear, descriptorFound, readFailed, outOfMemory };

// The offset field of the descriptor that would start at `bytes`, read in
// place: storedOffset, but inline, for the scan below that asks it of every
// byte position. The compilers make the four loads one where the system is
// little-endian.
inline std::uint32_t offsetFieldAt(const unsigned char* bytes) {
  const unsigned char* field = bytes + kNameSize + 4;
  return std::uint32_t{field[0]} | (std::uint32_t{field[1]} << 8U) | (std::uint32_t{field[2]} << 16U) |
         (std::uint32_t{field[3]} << 24U);
}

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
    matches |= static_cast<std::uint64_t>(offsetFieldAt(bytes + k) == expected + static_cast<std::uint32_t>(k)) << k;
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
    if (offsetFieldAt(bytes + at) != first + static_cast<std::uint32_t>(at)) continue;
    const Scan found = tryHiddenEntry(fd, bytes + at, start + at, length, torn, dead);
    if (found != Scan::clear) return found;
  }
  return Scan::clear;
}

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

// The walk has ended the way an append that was cut off leaves an archive,
// its complete entries ending at `completeLength`. For an append, which
// will cut there, the tail is damaged instead if the bytes from `dataStart`
// (where the data of the last descriptor the walk read starts) to the end
// hide entries that a size gone wrong made the walk jump over; `torn` as
// for scanForDescriptor. False if they could not be read, or the search ran
// out of memory, after saying so.
bool endTorn(Archive& archive, const Access& access, std::uint64_t completeLength, std::uint64_t dataStart,
             unsigned char* chunk, std::optional<std::uint64_t> torn = std::nullopt) {
  if (access.update) {
    switch (scanForDescriptor(archive.fp.get(), dataStart, archive.length, chunk, torn)) {
      case Scan::clear:
        break;
      case Scan::descriptorFound:
        archive.tail = Tail::damaged;
        return true;
      case Scan::readFailed:
        print(message::kArchiveReadFailed);
        return false;
      case Scan::outOfMemory:
        print(message::kOutOfMemory);
        return false;
    }
  }
  archive.tail = Tail::torn;
  archive.completeLength = completeLength;
  return true;
}

// The name at the start of the `count` bytes of a descriptor that did not
// make it to the file whole, if all of it did.
void keepTornName(Archive& archive, const unsigned char* bytes, std::size_t count) {
  const char* name = reinterpret_cast<const char*>(bytes);
  const void* nul = std::memchr(name, '\0', std::min(count, kNameSize));
  if (archive.tail == Tail::torn && nul != nullptr && name[0] != '\0') {
    archive.tornName.emplace(name, static_cast<const char*>(nul));
  }
}

// The walk has found, where it expects the next descriptor, the `count`
// bytes at `descriptor` that an append leaves when it is cut off before its
// descriptor is whole (isUncommittedDescriptor): the tail is torn there.
// A share of those bytes that holds some of the size or offset, not NUL,
// holds it as keslo wrote it there (isUncommittedDescriptor), which no
// other bytes do but by a chance too small to count: that descriptor is the
// one the last append left.
bool endUncommitted(Archive& archive, const Access& access, std::uint64_t dataStart, std::uint64_t position,
                    const unsigned char* descriptor, std::size_t count, unsigned char* chunk) {
  const bool written = count == kInfoSize && std::any_of(descriptor + kNameSize, descriptor + kInfoSize,
                                                         [](unsigned char byte) { return byte != 0; });
  if (!endTorn(archive, access, position, dataStart, chunk, written ? std::optional(position) : std::nullopt)) {
    return false;
  }
  const std::uint64_t sectorEnd = position / kSectorSize * kSectorSize + kSectorSize;
  keepTornName(archive, descriptor, static_cast<std::size_t>(std::min<std::uint64_t>(count, sectorEnd - position)));
  return true;
}

// The walk has found fewer bytes after the last entry than a descriptor
// takes, `count` of them at `fragment`. If they are what an append that
// wrote its descriptor first and was cut off in it leaves, the tail is torn
// there; anything else is an incomplete descriptor.
bool endInFragment(Archive& archive, const Access& access, std::uint64_t dataStart, std::uint64_t position,
                   const unsigned char* fragment, std::size_t count, unsigned char* chunk) {
  if (!couldBeWrittenAt(fragment, count, position)) {
    print(message::kArchiveReadFailed);
    return false;
  }
  if (!endTorn(archive, access, position, dataStart, chunk)) return false;
  keepTornName(archive, fragment, count);
  return true;
}

// The walk has ended at `position`, in the `count` bytes at `bytes`: what an
// unfinished append leaves (`uncommitted`), or else fewer bytes than a
// descriptor takes. keslo's appends leave that only after an entry whose
// descriptor is whole and checks out, offset and all, or right after the
// header: after any other descriptor the walk stepped by a size gone wrong
// (a bit flipped in an older entry), into the data of later entries, where
// NULs or a fragment are no torn tail, and cutting there would take entries
// that were stored. That is damage.
bool endShort(Archive& archive, const Access& access, std::uint64_t dataStart, std::uint64_t position,
              const unsigned char* bytes, std::size_t count, bool uncommitted, unsigned char* chunk) {
  // The bytes are copied out of `chunk`, which the search for hidden
  // entries reuses.
  unsigned char last[kInfoSize];
  std::memcpy(last, bytes, count);
  // A fragment that no append leaves fails the load after any descriptor,
  // as endInFragment says; only what could be a torn tail is damage here.
  if (!uncommitted && !couldBeWrittenAt(last, count, position)) {
    print(message::kArchiveReadFailed);
    return false;
  }
  // The walk read a descriptor (its data starts past the header) unless it
  // ended at the first entry's place.
  if (dataStart > kFirstEntryPosition) {
    unsigned char newest[kInfoSize];
    const std::uint64_t newestAt = dataStart - kInfoSize;
    if (readAt(archive.fp.get(), newest, kInfoSize, newestAt) != kInfoSize ||
        !couldBeWrittenAt(newest, kInfoSize, newestAt)) {
      archive.tail = Tail::damaged;
      return true;
    }
  }
  return uncommitted ? endUncommitted(archive, access, dataStart, position, last, count, chunk)
                     : endInFragment(archive, access, dataStart, position, last, count, chunk);
}

// The walk has passed the end of the file inside the newest entry's data,
// whose descriptor starts at `newest`. Torn if that descriptor is what
// keslo writes; an append then forgets the entry.
bool endInData(Archive& archive, const Access& access, std::uint64_t newest, unsigned char* chunk) {
  unsigned char descriptor[kInfoSize];
  if (readAt(archive.fp.get(), descriptor, kInfoSize, newest) != kInfoSize ||
      !couldBeWrittenAt(descriptor, kInfoSize, newest)) {
    archive.tail = Tail::damaged;
    return true;
  }
  if (!endTorn(archive, access, newest, newest + kInfoSize, chunk)) return false;
  if (archive.tail != Tail::torn) return true;
  archive.tornName.emplace(storedName(descriptor));
  Index& index = archive.fileList;
  if (access.update && !index.records.empty() && index.records.back().offset == newest + kInfoSize) {
    dropNewestRecord(index);
  }
  return true;
}

// A descriptor the walk has passed, at `position`, in its segment of the
// trail: the open one, or a new one where the open one would span more
// than kSegmentSpan bytes with it. False when memory runs out.
bool addToTrail(Trail& trail, std::uint64_t position) {
  // A whole descriptor lies below the end of the file, so below 4 GiB.
  const auto start = static_cast<std::uint32_t>(position);
  const auto end = static_cast<std::uint32_t>(position + kInfoSize);
  if (trail.segments.empty() || end - trail.segments.back().start > kSegmentSpan) {
    if (!trail.segments.add({start, end, static_cast<std::uint32_t>(trail.count)})) return false;
  }
  trail.segments.back().end = end;
  ++trail.count;
  return true;
}

// Keeps what the walk asks of the whole descriptor at `descriptor`, read at
// `position`: its place in the trail for list, or the entry itself when
// another run asks for its name. False when memory runs out.
bool keepDescriptor(Archive& archive, const Access& access, std::uint64_t position, const unsigned char* descriptor) {
  if (access.wholeIndex) return addToTrail(archive.trail, position);
  if (!isStoredName(descriptor, access.name)) return true;
  const std::uint32_t offset = storedOffset(descriptor);
  return addRecord(archive.fileList, storedName(descriptor), storedSize(descriptor),
                   offset == position + kInfoSize ? offset : kDamagedOffset);
}

// Walks the descriptors from the first entry to the end of the file, each
// found `size` bytes after the previous descriptor, keeping what `access`
// asks for of each (keepDescriptor), and finds how the archive ends. Reads
// through `chunk`, kLoadChunkSize bytes. Positions are 64-bit, so no size
// can carry the walk back to an earlier descriptor. Only the end of the walk
// decides whether the tail is torn: an older entry gone wrong is no reason
// to refuse what an interrupted append left.
bool walkEntries(Archive& archive, const Access& access, unsigned char* chunk) {
  const std::uint64_t length = archive.length;
  std::uint64_t chunkStart = 0;
  std::uint64_t chunkEnd = 0;
  bool skippedLargeEntry = false;
  bool newestChecksOut = true;
  std::uint64_t newest = 0;
  // For list, the newest descriptor as it was read (see Trail), copied
  // before the chunk that holds it is read over, and where the walk ends.
  auto keepNewest = [&] {
    if (access.wholeIndex && newest != 0 && newest >= chunkStart) {
      std::memcpy(archive.trail.newest, chunk + (newest - chunkStart), kInfoSize);
      archive.trail.newestPosition = newest;
    }
  };
  std::uint64_t position = kFirstEntryPosition;
  while (position < length) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kInfoSize, length - position));
    if (position + count > chunkEnd) {
      keepNewest();
      // After an entry larger than a chunk the next descriptor is read alone:
      // a chunk read there would mostly fetch data nobody needs.
      std::size_t want = skippedLargeEntry
                             ? count
                             : static_cast<std::size_t>(std::min<std::uint64_t>(kLoadChunkSize, length - position));
      std::size_t got = readAt(archive.fp.get(), chunk, want, position);
      if (got < count) {
        print(message::kArchiveReadFailed);
        return false;
      }
      chunkStart = position;
      chunkEnd = position + got;
    }
    const unsigned char* descriptor = chunk + (position - chunkStart);
    const std::uint64_t dataStart = newest == 0 ? position : newest + kInfoSize;
    const bool uncommitted = isUncommittedDescriptor(descriptor, count, position, length);
    if (uncommitted || count < kInfoSize) {
      keepNewest();
      return endShort(archive, access, dataStart, position, descriptor, count, uncommitted, chunk);
    }
    newestChecksOut = storedOffset(descriptor) == position + kInfoSize;
    if (!keepDescriptor(archive, access, position, descriptor)) {
      print(message::kOutOfMemory);
      return false;
    }
    newest = position;
    const std::uint32_t size = storedSize(descriptor);
    position += kInfoSize + size;
    skippedLargeEntry = size >= kLoadChunkSize;
  }
  keepNewest();
  if (position > length) return endInData(archive, access, newest, chunk);
  archive.tail = newestChecksOut ? Tail::clean : Tail::damaged;
  archive.completeLength = length;
  return true;
}

// Walks the archive (walkEntries); for list the walk's chunk stays, as the
// window through which the listing reads the entries again.
bool loadIndex(Archive& archive, const Access& access) {
  static_assert(kSegmentSpan <= kLoadChunkSize, "a segment is read again into the walk's chunk");
  Buffer chunk = allocateBuffer(kLoadChunkSize);
  if (!chunk) {
    print(message::kOutOfMemory);
    return false;
  }
  if (!walkEntries(archive, access, chunk.get())) return false;
  if (access.wholeIndex) archive.trail.window = std::move(chunk);
  return true;
}

// Reads segment `j` of the trail again into its window, with the position
// of each of its descriptors but the newest descriptor of all, which the
// trail holds itself; false if it cannot be read or no longer leads where
// the walk went, to the next segment or to the newest descriptor.
bool loadSegment(const Archive& archive, std::size_t j) {
  const Trail& trail = archive.trail;
  const Trail::Segment& segment = trail.segments[j];
  const bool last = j + 1 == trail.segments.size();
  const std::uint64_t next = last ? trail.newestPosition : trail.segments[j + 1].start;
  const std::size_t entries = (last ? trail.count - 1 : trail.segments[j + 1].first) - segment.first;
  const std::uint64_t end = last ? trail.newestPosition : segment.end;
  const std::uint64_t start = segment.start;
  trail.loaded = SIZE_MAX;
  if (end > start &&
      readAt(archive.fp.get(), trail.window.get(), static_cast<std::size_t>(end - start), start) != end - start) {
    return false;
  }
  std::uint64_t position = start;
  std::size_t walked = 0;
  for (; position < end; ++walked) {
    if (walked == entries || end - position < kInfoSize) return false;
    trail.at[walked] = static_cast<std::uint32_t>(position - start);
    position += kInfoSize + storedSize(trail.window.get() + (position - start));
  }
  if (walked != entries || position != next) return false;
  trail.loaded = j;
  return true;
}

// The entry of the descriptor at `descriptor`, read at `position`.
Entry entryOf(const unsigned char* descriptor, std::uint64_t position) {
  const std::uint32_t offset = storedOffset(descriptor);
  return Entry{storedName(descriptor), storedSize(descriptor),
               offset == position + kInfoSize ? offset : kDamagedOffset};
}

// The i-th entry of the trail, counting from the oldest (0).
std::optional<Entry> trailEntry(const Archive& archive, std::size_t i) {
  const Trail& trail = archive.trail;
  if (i + 1 == trail.count) return entryOf(trail.newest, trail.newestPosition);
  const Trail::Segment* segments = trail.segments.data();
  std::size_t j = trail.loaded;
  if (j == SIZE_MAX || i < segments[j].first || (j + 1 < trail.segments.size() && i >= segments[j + 1].first)) {
    // The segment that holds it: the last that starts at or before it.
    const auto* after = std::upper_bound(segments, segments + trail.segments.size(), i,
                                         [](std::size_t n, const Trail::Segment& s) { return n < s.first; });
    j = static_cast<std::size_t>(after - segments) - 1;
    if (!loadSegment(archive, j)) return std::nullopt;
  }
  const std::uint32_t at = trail.at[i - segments[j].first];
  return entryOf(trail.window.get() + at, segments[j].start + std::uint64_t{at});
}

bool checkHeader(const ArchiveHeader& header) {
  if (header.magic != kMagic) {
    print(message::kNotAnArchive);
    return false;
  }
  if (header.version != kVersion) {
    print(message::kVersionMismatch);
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<Archive> initialize(const Access& access) {
  std::unique_ptr<Archive> archive(new (std::nothrow) Archive);
  if (!archive) {
    print(message::kOutOfMemory);
    return nullptr;
  }
  bool created = false;
  if (!openArchive(*archive, access, created)) return nullptr;
  if (!created) {
    unsigned char bytes[kHeaderSize];
    if (readAt(archive->fp.get(), bytes, kHeaderSize, 0) != kHeaderSize) {
      print(message::kHeaderReadFailed);
      return nullptr;
    }
    archive->header = decodeHeader(bytes);
  }
  if (!checkHeader(archive->header)) return nullptr;

  std::optional<std::uint64_t> length = getFileSize(archive->fp.get());
  if (!length || *length >= kPositionLimit) {
    print(message::kArchiveReadFailed);
    return nullptr;
  }
  archive->length = *length;
  if (!loadIndex(*archive, access)) return nullptr;
  return archive;
}

void finalize(std::unique_ptr<Archive> archive) {
  if (!archive) return;
  // Every write to the archive was checked and synced when it was made;
  // closing only releases the descriptor and the lock.
  (void)archive->fp.close();
}

void releaseLock(Archive& archive) { unlockFile(archive.fp.get()); }

namespace {

// Overwrites the place of the next descriptor, at the cut, with NULs, and
// syncs them: no more than that, for ntfs-3g was seen to lose an append
// after a repair that had overwritten whole clusters with NULs.
bool clearTornBytes(const Archive& archive) {
  static const unsigned char kNuls[kInfoSize] = {};
  const auto size =
      static_cast<std::size_t>(std::min<std::uint64_t>(kInfoSize, archive.length - archive.completeLength));
  return writeAt(archive.fp.get(), kNuls, size, archive.completeLength) == size && syncFile(archive.fp.get());
}

}  // namespace

bool repairTornTail(Archive& archive) {
  if (archive.tail != Tail::torn) return true;
  // The cut is on the disk before anything is written after it: were it
  // lost while the new entry's first bytes were not, the next walk would
  // run into what is left of the old tail. Before the cut, the place of
  // the next descriptor is overwritten with NULs and synced: the bytes a
  // cut leaves in the last block of the file stay on the disk on some file
  // systems (NTFS through ntfs-3g), and when a power cut then keeps the new
  // length of the next append but not its first block, the old fragment
  // shows again where the walk must find NULs or the new descriptor, and
  // the archive reads as damaged. A power cut between the two leaves NULs, a tail that is torn
  // in its turn.
  // A cut that fails is a failed write to an archive that is not damaged.
  if (!clearTornBytes(archive) || !truncateFile(archive.fp.get(), archive.completeLength) ||
      !syncFile(archive.fp.get())) {
    print(message::kInfoWriteFailed);
    return false;
  }
  if (archive.tornName) {
    print(message::kTornEntryRemoved, archive.tornName->view());
  } else {
    print(message::kTornTailRemoved);
  }
  archive.length = archive.completeLength;
  archive.tail = Tail::clean;
  return true;
}

std::size_t entryCount(const Archive& archive) { return archive.fileList.records.size() + archive.trail.count; }

std::optional<Entry> listedEntry(const Archive& archive, std::size_t k) {
  if (archive.trail.count != 0) return trailEntry(archive, archive.trail.count - 1 - k);
  const Index& index = archive.fileList;
  const std::size_t i = index.records.size() - 1 - k;
  const Index::Record& record = index.records[i];
  const std::size_t nameEnd = i + 1 < index.records.size() ? index.records[i + 1].nameStart : index.names.size();
  return Entry{std::string_view(index.names.data() + record.nameStart, nameEnd - record.nameStart), record.size,
               record.offset};
}

Entry entryAt(const Archive& archive, std::size_t k) { return listedEntry(archive, k).value_or(Entry{}); }

std::optional<Entry> findEntry(const Archive& archive, std::string_view name) {
  for (std::size_t k = 0; k < entryCount(archive); ++k) {
    std::optional<Entry> entry = listedEntry(archive, k);
    if (!entry) return std::nullopt;
    if (entry->name == name) return entry;
  }
  return std::nullopt;
}

bool isExist(const Archive& archive, std::string_view name) { return findEntry(archive, name).has_value(); }

}  // namespace keslo
