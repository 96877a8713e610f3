#include "archive/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "file/buffer.h"
#include "keslo_config.h"
#include "message/messages.h"
#include "message/output.h"

namespace keslo {
namespace {

// Loading reads the archive in chunks of this size and walks the descriptors
// inside each, so that a list of small entries costs one read per chunk.
constexpr std::size_t kLoadChunkSize = std::size_t{256} * 1024;
// Opening races with another run creating the archive, or with another
// program replacing it, at most this often.
constexpr int kOpenAttempts = 3;

enum class Creation { created, alreadyExists, failed };

mode_t creationMode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

constexpr ArchiveHeader kNewHeader{kMagic, kVersion};

// The header, on the disk before anything can find the file.
bool writeNewHeader(int fd) {
  unsigned char bytes[kHeaderSize];
  encodeHeader(kNewHeader, bytes);
  return writeAt(fd, bytes, kHeaderSize, 0) == kHeaderSize && keepDataInBlocks(fd, kHeaderSize) && syncFile(fd);
}

// Gives the temporary file the name archive.bin unless that name exists.
// Returns 0 or the reason it did not.
int placeArchive(const char* temporaryName) {
  if (::link(temporaryName, kArchiveFileName) == 0) return 0;
  int error = errno;
#if KESLO_HAVE_RENAMEAT2
  // A file system without hard links may still rename without replacing.
  if (error != EEXIST) {
    if (::renameat2(AT_FDCWD, temporaryName, AT_FDCWD, kArchiveFileName, RENAME_NOREPLACE) == 0) return 0;
    error = errno;
  }
#endif
  return error;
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
  Fd unnamed = makeUnnamedFile();
  if (unnamed.isOpen()) {
    if (!prepareNewArchive(unnamed.get(), update)) return Creation::failed;
    int error = placeFile(unnamed.get(), kArchiveFileName);
    if (error == EEXIST) return Creation::alreadyExists;
    if (error == 0) return finishCreation(archiveFile, std::move(unnamed), false);
    // This file system cannot give the file a name (no hard links, no
    // /proc): a named temporary file takes its place, and it vanishes.
  }
  char temporaryName[] = "archive.bin.XXXXXX";
  Fd file = makeTemporaryFile(temporaryName);
  if (!file.isOpen()) return Creation::failed;
  (void)::fchmod(file.get(), creationMode());
  if (!prepareNewArchive(file.get(), update)) {
    ::unlink(temporaryName);
    return Creation::failed;
  }
  int error = placeArchive(temporaryName);
  ::unlink(temporaryName);
  if (error == EEXIST) return Creation::alreadyExists;
  if (error != 0) return Creation::failed;
  return finishCreation(archiveFile, std::move(file), true);
}

// Opens the existing archive.bin: for reading and writing for an append,
// for reading alone for any other run, so that an archive the user may only
// read (one of another user, on a read-only mount, in a snapshot) can still
// be listed and extracted. Such an open would wait on a FIFO for a writer,
// so it does not wait; and it refuses a directory, as an open for writing
// does (EISDIR). Sets errno when it fails.
Fd openExisting(bool update) {
  if (update) return Fd(::open(kArchiveFileName, O_RDWR | O_CLOEXEC | kOpenBinary));
  Fd file(::open(kArchiveFileName, O_RDONLY | O_NONBLOCK | O_CLOEXEC | kOpenBinary));
  if (!file.isOpen()) return file;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || S_ISDIR(status.st_mode) || !clearNonBlocking(file.get())) {
    (void)file.close();
    errno = EISDIR;
    return Fd();
  }
  return file;
}

// Opens the existing archive.bin as openExisting does, or creates it.
// Leaves the archive open and locked in `archive`, with `header` filled in
// for a new one; `created` tells which.
bool openArchive(Archive& archive, const Access& access, bool& created) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    Fd existing = openExisting(access.update);
    if (existing.isOpen()) {
      // Without its exclusive lock an append could write over another
      // one's entry (a file system that has no locks, NFS without its lock
      // daemon); reading needs the lock only to see whole entries, which a
      // run without it still tells from torn ones.
      if (!lockFile(existing.get(), access.update) && access.update) {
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

// Room for every entry an archive of `length` bytes can hold, reserved but
// not touched, so that the index is written once and never moved while it
// grows. Where that much cannot even be reserved, the index grows as it goes:
// memory may be short, and on a 32-bit system the names of an archive past
// 2 GiB are more than its address space can hold at all.
void reserveIndex(Index& index, std::uint64_t length) {
  // A file that another program cut below its header meanwhile holds none.
  if (length <= kFirstEntryPosition) return;
  const std::uint64_t most = (length - kFirstEntryPosition) / kInfoSize;
  (void)index.records.reserve(most);
  (void)index.names.reserve(std::min(most * kNameSize, length));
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

enum class Scan { clear, descriptorFound, readFailed };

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

// The positions of descriptors from which the walk is known to run into
// bytes that are no entry. A walk goes the same way from a position
// whoever starts it, so each is followed once: bytes crafted to hold long
// chains of descriptors that check out cost the search no more than their
// length, where walking each chain again from each of its descriptors took
// time that grew with the square of it. An open-addressed table of the
// positions, all below 4 GiB and none 0, which marks an empty slot; where
// memory runs out the table stops growing and the search goes on without
// it, only slower.
class DeadEnds {
 public:
  DeadEnds() = default;
  DeadEnds(const DeadEnds&) = delete;
  DeadEnds& operator=(const DeadEnds&) = delete;
  ~DeadEnds() { std::free(slots_); }

  [[nodiscard]] bool contains(std::uint32_t position) const {
    if (count_ == 0) return false;
    for (std::size_t i = slotOf(position, mask_);; i = (i + 1) & mask_) {
      if (slots_[i] == position) return true;
      if (slots_[i] == 0) return false;
    }
  }

  void add(std::uint32_t position) {
    // At most half full, so that every probe ends soon on an empty slot.
    if ((count_ + 1) * 2 > capacity() && !grow()) return;
    std::size_t i = slotOf(position, mask_);
    while (slots_[i] != 0 && slots_[i] != position) i = (i + 1) & mask_;
    if (slots_[i] == 0) ++count_;
    slots_[i] = position;
  }

 private:
  static std::size_t slotOf(std::uint32_t position, std::size_t mask) {
    return static_cast<std::size_t>((std::uint64_t{position} * 0x9E3779B97F4A7C15U) >> 32U) & mask;
  }
  [[nodiscard]] std::size_t capacity() const { return slots_ == nullptr ? 0 : mask_ + 1; }

  bool grow() {
    const std::size_t size = capacity() == 0 ? 1024 : capacity() * 2;
    auto* slots = static_cast<std::uint32_t*>(std::calloc(size, sizeof(std::uint32_t)));
    if (slots == nullptr) return false;
    for (std::size_t k = 0; k < capacity(); ++k) {
      if (slots_[k] == 0) continue;
      std::size_t i = slotOf(slots_[k], size - 1);
      while (slots[i] != 0) i = (i + 1) & (size - 1);
      slots[i] = slots_[k];
    }
    std::free(slots_);
    slots_ = slots;
    mask_ = size - 1;
    return true;
  }

  std::uint32_t* slots_ = nullptr;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

// Follows the walk from `position`, the end of the data of an entry that
// the scan found, as the load does: Scan::descriptorFound if it ends the way
// an archive of entries keslo wrote can end (where the file does, or in
// one of the shapes of a torn tail), each descriptor on the way checking
// out; Scan::clear if it runs into anything else, or into a descriptor that
// `dead` holds, every descriptor on the way then added to it.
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
    dead.add(static_cast<std::uint32_t>(position));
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
  // A descriptor that an earlier walk passed leads where that walk did.
  if (dead.contains(static_cast<std::uint32_t>(position))) return Scan::clear;
  const std::uint64_t dataEnd = position + kInfoSize + storedSize(bytes);
  if (!couldBeWrittenAt(bytes, kInfoSize, position) || dataEnd > length) return Scan::clear;
  return followHiddenWalk(fd, dataEnd, length, dead);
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
// offset field holds the position it must.
Scan scanForDescriptor(int fd, std::uint64_t from, std::uint64_t length, unsigned char* chunk,
                       std::optional<std::uint64_t> torn) {
  DeadEnds dead;
  for (std::uint64_t start = from; length - start >= kInfoSize;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kLoadChunkSize, length - start));
    if (readAt(fd, chunk, want, start) != want) return Scan::readFailed;
    // The value an offset field must hold at the chunk's first position; it
    // grows by one with the position (and wraps where no descriptor can be,
    // which the full check below rejects).
    const auto first = static_cast<std::uint32_t>(start + kInfoSize);
    const std::size_t last = want - kInfoSize;
    for (std::size_t at = 0; at <= last; ++at) {
      // Blocks of positions whose offset fields cannot hold their value
      // even in the lowest byte are passed over in one test each, which the
      // compilers do many bytes at a time.
      if (at % kScanBlock == 0 && last - at >= kScanBlock && !lowByteMatches(chunk + at, first + at)) {
        at += kScanBlock - 1;
        continue;
      }
      if (offsetFieldAt(chunk + at) != first + static_cast<std::uint32_t>(at)) continue;
      const Scan found = tryHiddenEntry(fd, chunk + at, start + at, length, torn, dead);
      if (found != Scan::clear) return found;
    }
    // The next chunk starts at the first position this one could not test.
    start += last + 1;
  }
  return Scan::clear;
}

// The walk has ended the way an append that was cut off leaves an archive,
// its complete entries ending at `completeLength`. For an append, which
// will cut there, the tail is damaged instead if the bytes from `dataStart`
// (where the data of the last descriptor the walk read starts) to the end
// hide entries that a size gone wrong made the walk jump over; `torn` as
// for scanForDescriptor. False if they could not be read.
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
// descriptor takes.
bool endShort(Archive& archive, const Access& access, std::uint64_t dataStart, std::uint64_t position,
              const unsigned char* bytes, std::size_t count, bool uncommitted, unsigned char* chunk) {
  // The bytes are copied out of `chunk`, which the search for hidden
  // entries reuses.
  unsigned char last[kInfoSize];
  std::memcpy(last, bytes, count);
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

// Walks the descriptors from the first entry to the end of the file, each
// found `size` bytes after the previous descriptor, keeping in the index
// those that `access` asks for, and finds how the archive ends. Positions
// are 64-bit, so no size can carry the walk back to an earlier descriptor.
// Only the end of the walk decides whether the tail is torn: an older entry
// gone wrong is no reason to refuse what an interrupted append left.
bool loadIndex(Archive& archive, const Access& access) {
  Buffer chunk = allocateBuffer(kLoadChunkSize);
  if (!chunk) {
    print(message::kOutOfMemory);
    return false;
  }
  Index& index = archive.fileList;
  const std::uint64_t length = archive.length;
  if (access.wholeIndex) reserveIndex(index, length);
  std::uint64_t chunkStart = 0;
  std::uint64_t chunkEnd = 0;
  bool skippedLargeEntry = false;
  bool newestChecksOut = true;
  std::uint64_t newest = 0;
  std::uint64_t position = kFirstEntryPosition;
  while (position < length) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kInfoSize, length - position));
    if (position + count > chunkEnd) {
      // After an entry larger than a chunk the next descriptor is read alone:
      // a chunk read there would mostly fetch data nobody needs.
      std::size_t want = skippedLargeEntry
                             ? count
                             : static_cast<std::size_t>(std::min<std::uint64_t>(kLoadChunkSize, length - position));
      std::size_t got = readAt(archive.fp.get(), chunk.get(), want, position);
      if (got < count) {
        print(message::kArchiveReadFailed);
        return false;
      }
      chunkStart = position;
      chunkEnd = position + got;
    }
    const unsigned char* descriptor = chunk.get() + (position - chunkStart);
    const std::uint64_t dataStart = newest == 0 ? position : newest + kInfoSize;
    const bool uncommitted = isUncommittedDescriptor(descriptor, count, position, length);
    if (uncommitted || count < kInfoSize) {
      return endShort(archive, access, dataStart, position, descriptor, count, uncommitted, chunk.get());
    }
    const std::uint32_t size = storedSize(descriptor);
    const std::uint32_t offset = storedOffset(descriptor);
    newestChecksOut = offset == position + kInfoSize;
    if ((access.wholeIndex || isStoredName(descriptor, access.name)) &&
        !addRecord(index, storedName(descriptor), size, newestChecksOut ? offset : kDamagedOffset)) {
      print(message::kOutOfMemory);
      return false;
    }
    newest = position;
    position += kInfoSize + size;
    skippedLargeEntry = size >= kLoadChunkSize;
  }
  if (position > length) return endInData(archive, access, newest, chunk.get());
  archive.tail = newestChecksOut ? Tail::clean : Tail::damaged;
  archive.completeLength = length;
  return true;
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

bool repairTornTail(Archive& archive) {
  if (archive.tail != Tail::torn) return true;
  // The cut is on the disk before anything is written after it: were it
  // lost while the new entry's first bytes were not, the next walk would
  // run into what is left of the old tail.
  // A cut that fails is a failed write to an archive that is not damaged.
  if (::ftruncate(archive.fp.get(), static_cast<off_t>(archive.completeLength)) != 0 || !syncFile(archive.fp.get())) {
    print(message::kInfoWriteFailed);
    return false;
  }
  if (archive.tornName) {
    printStoredName(message::kTornEntryRemoved, archive.tornName->view());
  } else {
    print(message::kTornTailRemoved);
  }
  archive.length = archive.completeLength;
  archive.tail = Tail::clean;
  return true;
}

std::size_t entryCount(const Archive& archive) { return archive.fileList.records.size(); }

Entry entryAt(const Archive& archive, std::size_t k) {
  const Index& index = archive.fileList;
  const std::size_t i = index.records.size() - 1 - k;
  const Index::Record& record = index.records[i];
  const std::size_t nameEnd = i + 1 < index.records.size() ? index.records[i + 1].nameStart : index.names.size();
  return Entry{std::string_view(index.names.data() + record.nameStart, nameEnd - record.nameStart), record.size,
               record.offset};
}

std::optional<Entry> findEntry(const Archive& archive, std::string_view name) {
  for (std::size_t k = 0; k < entryCount(archive); ++k) {
    Entry entry = entryAt(archive, k);
    if (entry.name == name) return entry;
  }
  return std::nullopt;
}

bool isExist(const Archive& archive, std::string_view name) { return findEntry(archive, name).has_value(); }

}  // namespace keslo
