// The end rules and the repair: how the walk's last bytes decide whether
// the archive ends clean, torn (what an append that was cut off leaves,
// which the next append cuts off) or damaged (which no append writes
// after); and the cut itself, which first keeps every byte it removes in a
// new file beside archive.bin. The format has no checksum, so a tail that
// reads as torn may hold a stored entry whose size a flipped bit made run
// past the end, or the rest of an archive copied short: a repair may never
// destroy what it cannot tell from damage.
#include "archive/repair.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "archive/hidden_scan.h"
#include "file/buffer.h"
#include "file/file.h"
#include "message/messages.h"
#include "message/output.h"

namespace keslo {
namespace {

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

}  // namespace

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

namespace {

// The bytes a cut removes are kept in the first of archive.bin.cut-1,
// archive.bin.cut-2, ... that no file holds; beyond this many names the
// repair refuses.
constexpr unsigned kKeepNames = 10000;
// The copy goes through a buffer of at most this size.
constexpr std::size_t kKeepChunkSize = std::size_t{1024} * 1024;

// The bytes [from, to) of the archive open at `archive`.
struct CutBytes {
  int archive = -1;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

// Whether the bytes to be cut hold anything but NULs; nothing if they
// could not be read.
std::optional<bool> holdsBytes(const CutBytes& cut, unsigned char* buffer, std::size_t size) {
  for (std::uint64_t at = cut.from; at < cut.to;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, cut.to - at));
    if (readAt(cut.archive, buffer, want, at) != want) return std::nullopt;
    if (std::any_of(buffer, buffer + want, [](unsigned char byte) { return byte != 0; })) return true;
    at += want;
  }
  return false;
}

// Copies the bytes to be cut into the new file `fd`, which has no name yet
// (or a temporary one), and syncs them: they are on the disk before the
// file gets its name. For createFile.
bool copyCutBytes(int fd, const void* context) {
  const CutBytes& cut = *static_cast<const CutBytes*>(context);
  // Inside the system where it can (a reflink costs no room and no time on
  // a file system that shares blocks), through a buffer for the rest.
  const std::uint64_t copied = copyInSystem(cut.archive, cut.from, fd, 0, cut.to - cut.from);
  if (copied == cut.to - cut.from) return syncFile(fd);
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kKeepChunkSize, cut.to - cut.from - copied));
  Buffer buffer = allocateBuffer(size);
  if (!buffer) return false;
  for (std::uint64_t at = cut.from + copied; at < cut.to;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, cut.to - at));
    if (readAt(cut.archive, buffer.get(), want, at) != want || writeAt(fd, buffer.get(), want, at - cut.from) != want) {
      return false;
    }
    at += want;
  }
  return syncFile(fd);
}

enum class Kept { nothingToKeep, kept, failed };

// Keeps the bytes that the cut of the torn tail removes in a new file beside
// archive.bin, named in `name`, on the disk with its name before the cut:
// never over an existing file, and never at all for a tail of NULs, which
// holds nothing.
Kept keepCutBytes(const Archive& archive, char (&name)[32]) {
  const CutBytes cut{archive.fp.get(), archive.completeLength, archive.length};
  {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kKeepChunkSize, cut.to - cut.from));
    Buffer buffer = allocateBuffer(size);
    if (!buffer) return Kept::failed;
    const std::optional<bool> holds = holdsBytes(cut, buffer.get(), size);
    if (!holds) return Kept::failed;
    if (!*holds) return Kept::nothingToKeep;
  }
  for (unsigned n = 1; n <= kKeepNames; ++n) {
    (void)std::snprintf(name, sizeof name, "%s.cut-%u", kArchiveFileName, n);
    // A name that a file holds is passed over without a copy; one that
    // nothing can be opened at but that is taken all the same (a dangling
    // link) costs createFile's copy, and is passed over then.
    Fd existing = openFile(name, OpenFor::reading);
    if (existing.isOpen() || errno != ENOENT) continue;
    NewFile made = createFile(name, copyCutBytes, &cut);
    switch (made.outcome) {
      case Created::yes:
        return syncNewName(made.file.get(), made.hadTemporaryName) ? Kept::kept : Kept::failed;
      case Created::nameTaken:
        continue;
      case Created::failed:
        return Kept::failed;
    }
  }
  return Kept::failed;
}

}  // namespace

bool repairTornTail(Archive& archive) {
  if (archive.tail != Tail::torn) return true;
  // What the cut removes is kept first, with its name on the disk: a power
  // cut at any moment of the copy leaves the archive as it was, and one
  // after it, a copy that the next repair makes again. A copy that cannot
  // be made (a full disk, a directory this user may not write) leaves the
  // archive as it was too: the append refuses, and goes on once it can be
  // made.
  char keptName[32] = {};
  const Kept kept = keepCutBytes(archive, keptName);
  const std::uint64_t removed = archive.length - archive.completeLength;
  if (kept == Kept::failed) {
    print(message::kCutNotKept, {}, removed);
    return false;
  }
  // The cut is on the disk before anything is written after it: were it
  // lost while the new entry's first bytes were not, the next walk would
  // run into what is left of the old tail. Nothing is written over the
  // tail before the cut, so every state a power cut leaves meanwhile is the
  // tail as it was, or the archive without it. A cut that fails is a failed
  // write to an archive that is not damaged.
  if (!truncateFile(archive.fp.get(), archive.completeLength) || !syncFile(archive.fp.get())) {
    print(message::kInfoWriteFailed);
    return false;
  }
  if (archive.tornName) {
    print(message::kTornEntryRemoved, archive.tornName->view());
  } else {
    print(message::kTornTailRemoved);
  }
  if (kept == Kept::kept) print(message::kCutBytesKept, keptName, removed);
  archive.length = archive.completeLength;
  archive.tail = Tail::clean;
  archive.cut = true;
  return true;
}

}  // namespace keslo
