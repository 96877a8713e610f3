#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "command/command.h"
#include "file/buffer.h"
#include "file/held_signals.h"
#include "message/messages.h"
#include "message/output.h"
#include "message/progress.h"

namespace keslo {
namespace {

// The source is copied through a buffer of at most this size, so memory use
// does not grow with the file. A small file goes out with its descriptor in
// a single write.
constexpr std::size_t kCopyChunkSize = std::size_t{1024} * 1024;

// Puts the archive back to the length it had before this append.
// The cut is synced as well: a descriptor that reached the disk must not
// come back with the next append's bytes in place of its data, as it could
// on a file system that keeps later writes without the cut before them.
// False when the cut or its sync failed: what was written may still be in
// the archive, now or after a power cut.
bool rollBack(const Archive& archive) {
  return truncateFile(archive.fp.get(), archive.length) && syncFile(archive.fp.get());
}

// Where the new descriptor goes: where the last complete entry ends, which
// is the end of the file once a torn tail is cut off. Nothing for an archive
// whose end is damaged (a descriptor that does not check out, data cut off
// in a way no append leaves): writing after it would overwrite stored bytes
// or leave a gap of garbage.
std::optional<std::uint64_t> writePosition(const Archive& archive) {
  if (archive.tail != Tail::clean) return std::nullopt;
  return archive.length;
}

// Opens the file to store without waiting on it (a FIFO with no writer would
// block the open while the archive is locked) and accepts only a regular
// file, the one kind whose length is its contents.
Fd openSource(const char* path, bool& missing) {
  Fd source = openFile(path, OpenFor::reading);
  missing = !source.isOpen();
  if (missing) return source;
  const std::optional<FileStatus> status = fileStatus(source.get());
  if (!status || !status->regular || !clearNonBlocking(source.get())) return Fd();
  return source;
}

// After a cut, the place of the descriptor is written with NULs first and
// synced: the bytes a cut leaves in the last block of the file stay on the
// disk on some file systems (NTFS through ntfs-3g), and when a power cut
// keeps the new length of this append but not its first block, the old
// tail shows again where the walk must find NULs or the new descriptor.
// Written after the cut, and no more than a descriptor (ntfs-3g was seen to
// lose an append after whole clusters of NULs), they can only ever read as
// NULs at the end of the file: a torn tail that holds nothing. False if the
// write or its sync failed.
bool clearAfterCut(const Archive& archive, std::uint64_t position) {
  if (!archive.cut) return true;
  static const unsigned char kNuls[kInfoSize] = {};
  return writeAt(archive.fp.get(), kNuls, kInfoSize, position) == kInfoSize && syncFile(archive.fp.get());
}

}  // namespace

int writeEntry(Archive& archive, int source, const FileInfo& info) {
  const std::uint64_t position = std::uint64_t{info.offset} - kInfoSize;
  const std::uint64_t dataStart = info.offset;
  const std::uint64_t size = info.size;
  const std::string_view name = storedName(info);
  const std::size_t bufferSize = static_cast<std::size_t>(std::min<std::uint64_t>(size, kCopyChunkSize));
  Buffer buffer = allocateBuffer(bufferSize);
  if (!buffer) {
    print(message::kOutOfMemory);
    return -1;
  }

  // The data goes first and is synced, and only then the descriptor that
  // makes the entry visible, synced in its turn: whatever a power cut keeps
  // of an append, a descriptor on the disk has its data there too. Until
  // the descriptor is whole the bytes at `position` read as NULs, or as part
  // of the descriptor, which the next run takes for an append that did not
  // finish and cuts off.
  HeldSignals signals;
  // Once the whole descriptor is written the entry is complete: a rollback
  // that cannot be sure to have cut it off leaves an entry that the archive
  // may hold. Before that, whatever a failed cut leaves is a torn tail that
  // the next append cuts off.
  bool described = false;
  const auto failed = [&](const message::Message& failure) {
    endProgress();
    const bool undone = rollBack(archive);
    print(failure, name);
    return undone || !described ? -1 : kMayStillHold;
  };
  const auto interrupted = [&] {
    // The line says so until the archive is put back.
    progressStopping();
    (void)rollBack(archive);
    endProgress();
    signals.release();  // ends the run here, as the signal asked
    print(message::kInterrupted);
    return -1;
  };
  // The first write of a large entry ends on a page boundary of the archive,
  // so that every later one covers whole pages. Exactly info.size bytes are
  // copied: a source that ends early is a failed read, and bytes it gained
  // meanwhile are not taken. The disk is handed what is written while the
  // rest is copied, and the progress shows what it has taken.
  if (!clearAfterCut(archive, position)) return failed(message::kDataWriteFailed);
  std::size_t piece =
      size > bufferSize ? bufferSize - static_cast<std::size_t>(dataStart % kBufferAlignment) : bufferSize;
  // A signal stops the copy before it waits for the disk again: what the
  // rollback cuts off need not reach the disk first.
  WriteBack writeBack(archive.fp.get(), dataStart);
  startProgress(name, size, HeldSignals::arrivedIn, &signals);
  std::uint64_t copied = 0;
  while (copied < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - copied));
    if (readFull(source, buffer.get(), want) != want) return failed(message::kFileReadFailed);
    if (writeAt(archive.fp.get(), buffer.get(), want, dataStart + copied) != want) {
      return failed(message::kDataWriteFailed);
    }
    if (signals.arrived()) return interrupted();
    copied += want;
    piece = static_cast<std::size_t>(std::min<std::uint64_t>(bufferSize, writeBack.step()));
    if (!writeBack.wrote(copied)) return failed(message::kDataWriteFailed);
    updateProgress(writeBack.onDisk().value_or(copied));
  }
  const bool onDisk = writeBack.finish(copied, [&] {
    updateProgress(writeBack.onDisk().value_or(copied));
    return !signals.arrived();
  });
  if (!onDisk) return failed(message::kDataWriteFailed);
  if (signals.arrived()) return interrupted();
  progressSyncing(writeBack.onDisk().value_or(copied));
  if (!syncFile(archive.fp.get())) return failed(message::kDataWriteFailed);
  // A signal that came during that sync undoes the append before its
  // descriptor is written.
  // cppcheck-suppress identicalConditionAfterEarlyExit
  if (signals.arrived()) return interrupted();

  unsigned char descriptor[kInfoSize];
  encodeInfo(info, descriptor);
  if (writeAt(archive.fp.get(), descriptor, kInfoSize, position) != kInfoSize) {
    return failed(message::kInfoWriteFailed);
  }
  described = true;
  // Only an entry on the disk counts as stored.
  if (!syncFile(archive.fp.get())) return failed(message::kInfoWriteFailed);
  // A signal that came during the descriptor's write or sync still undoes
  // the append: it is not reported stored, so it must not stay. (The
  // signals pending are asked again: more may have come since.)
  // cppcheck-suppress identicalConditionAfterEarlyExit
  if (signals.arrived()) return interrupted();
  endProgress();
  // The entry is stored only if archive.bin is still the file it went into:
  // another program may have renamed a file over it meanwhile, and then no
  // one can reach these bytes, whatever becomes of them.
  if (!namesFile(kArchiveFileName, archive.fp.get())) {
    described = false;
    return failed(message::kInfoWriteFailed);
  }
  return 0;
}

int append(Archive& archive, std::string_view name) {
  if (name.size() >= kNameSize) {
    print(message::kNameTooLong, name);
    return -1;
  }
  if (!nameFitsSystem(name)) {
    print(message::kNameNotUsable, name);
    return -1;
  }
  bool missing = false;
  Fd source = openSource(NameCopy(name).c_str(), missing);
  if (missing) {
    print(message::kNoSuchFile, name);
    return -1;
  }
  // An empty file cannot be stored, and a directory, device or FIFO holds no
  // bytes that could be copied exactly.
  std::optional<std::uint64_t> size = source.isOpen() ? getFileSize(source.get()) : std::nullopt;
  if (!size || *size == 0) {
    print(message::kFileReadFailed, name);
    return -1;
  }
  if (*size >= kPositionLimit) {
    print(message::kFileTooBig, name);
    return -1;
  }
  std::optional<std::uint64_t> position = writePosition(archive);
  if (!position) {
    print(message::kArchiveDamaged);
    return -1;
  }
  if (*position + kInfoSize + *size >= kPositionLimit) {
    print(message::kFileTooBig, name);
    return -1;
  }

  FileInfo info;
  std::memcpy(info.name, name.data(), name.size());
  info.size = static_cast<std::uint32_t>(*size);
  info.offset = static_cast<std::uint32_t>(*position + kInfoSize);
  if (const int written = writeEntry(archive, source.get(), info); written != 0) return written;
  print(message::kAppendSucceeded, name, *size);
  return 0;
}

}  // namespace keslo
