// Opening and loading the archive: it decides which file archive.bin is for
// the run (created with its header when there is none, locked, checked again
// once the lock is held) and walks its descriptors to find the entries the
// run asks for, handing the end of the walk to the end rules (repair.cc).
#include "archive/archive.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "archive/hidden_scan.h"
#include "archive/repair.h"
#include "file/buffer.h"
#include "file/held_signals.h"
#include "message/messages.h"
#include "message/output.h"
#include "message/progress.h"

namespace keslo {
namespace {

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
// it (syncNewName).
Creation finishCreation(Fd& archiveFile, Fd file, bool wasNamed) {
  archiveFile = std::move(file);
  if (!syncNewName(archiveFile.get(), wasNamed)) {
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
// run that goes on shows on the terminal. While the line is up, the signals
// that end a run are held, and the line's thread takes one that comes once
// it has erased the line, so that Ctrl-C leaves the screen as it was.
bool lockArchive(int fd, bool exclusive) {
  if (tryLockFile(fd, exclusive)) return true;
  HeldSignals held;
  if (!startLockWait(HeldSignals::arrivedIn, HeldSignals::takeIn, &held)) held.release();
  const bool locked = lockFile(fd, exclusive);
  endProgress();
  held.release();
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

// The index keeps the two newest records of the name asked for, at most:
// the newest may be of a torn entry that the end rules forget
// (dropNewestRecord), and the one before it is the newest then; no run asks
// for an older one. So no archive, however many entries of one name it holds,
// makes the index grow. Every record is of the same name, which `names`
// then holds twice.
bool addRecord(Index& index, std::string_view name, std::uint32_t size, std::uint32_t offset) {
  if (index.records.size() == 2) {
    const Index::Record newer = index.records.back();
    index.records.truncate(0);
    // The slots are there already: neither add can fail.
    return index.records.add({0, newer.size, newer.offset}) &&
           index.records.add({static_cast<std::uint32_t>(name.size()), size, offset});
  }
  if (!index.records.add({static_cast<std::uint32_t>(index.names.size()), size, offset})) return false;
  if (index.names.append(name.data(), name.size())) return true;
  index.records.truncate(index.records.size() - 1);
  return false;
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
    const bool uncommitted =
        mayBeUncommitted(descriptor, count, position) && isUncommittedDescriptor(descriptor, count, position, length);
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

// A new file (the archive, or the bytes a repair keeps) has just been given
// its name: the name must be on the disk, with the file's bytes behind it,
// before anything can be promised stored in it or cut from the archive. The
// directory's sync alone does not carry the file to the name on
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
// would share the file's first cluster and the file system's check would cut
// the file to nothing. The whole file system is synced first for it; the
// file's sync after that sends it to the disk itself.
bool syncNewName(int fd, bool wasNamed) {
  return (!wasNamed || syncFileSystem(fd)) && syncWholeFile(fd) && syncDirectory(".", fd);
}

void dropNewestRecord(Index& index) {
  index.names.truncate(index.records.back().nameStart);
  index.records.truncate(index.records.size() - 1);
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

std::size_t listedRunCount(const Archive& archive) {
  const Trail& trail = archive.trail;
  return trail.count == 0 ? 0 : 1 + trail.segments.size();
}

std::optional<ListedRun> listedRun(const Archive& archive, std::size_t r) {
  static constexpr std::uint32_t kAlone[] = {0};
  const Trail& trail = archive.trail;
  if (r == 0) return ListedRun{trail.newest, kAlone, 1};
  const std::size_t j = trail.segments.size() - r;
  if (trail.loaded != j && !loadSegment(archive, j)) return std::nullopt;
  const std::size_t end = j + 1 < trail.segments.size() ? trail.segments[j + 1].first : trail.count - 1;
  return ListedRun{trail.window.get(), trail.at, end - trail.segments[j].first};
}

Entry entryAt(const Archive& archive, std::size_t k) { return listedEntry(archive, k).value_or(Entry{}); }

std::optional<Entry> findEntry(const Archive& archive, std::string_view name) {
  for (std::size_t k = 0; k < entryCount(archive); ++k) {
    std::optional<Entry> entry = listedEntry(archive, k);
    if (!entry) return std::nullopt;
    if (isSameName(entry->name, name)) return entry;
  }
  return std::nullopt;
}

bool isExist(const Archive& archive, std::string_view name) { return findEntry(archive, name).has_value(); }

}  // namespace keslo
