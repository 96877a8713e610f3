#include <algorithm>
#include <cerrno>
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

// The entry is copied through a page-aligned buffer of this size, so memory
// use does not grow with the entry. Pieces of about a megabyte measured
// fastest here; a single write of a large entry makes the kernel build the
// file's page cache from its largest pages, the slowest to get on a virtual
// machine that hands free memory back to its host.
constexpr std::size_t kCopyPiece = std::size_t{1024} * 1024;

// Opens `path` for writing as the stored file's new contents: created, or
// emptied if it exists. The open never waits (a FIFO with no reader is a
// failed open, not a hang), and the archive itself is refused before
// anything in it is touched, whatever name leads to it. A file that is
// already empty is not truncated: on ext4 a truncation to zero makes the
// close wait for the whole new contents to be allocated and sent towards the
// disk. `regular` tells whether the output is a regular file, `made`
// whether this open gave the path its file, and where.
enum class Made {
  nothing,    // the file was there
  here,       // a new file, named in the directory of `path`
  elsewhere,  // a new file where a dangling symbolic link at `path` points
};
Fd openOutput(const char* path, const Archive& archive, bool& regular, Made& made) {
  Fd output = openFile(path, OpenFor::writingNew);
  made = output.isOpen() ? Made::here : Made::nothing;
  // A path that exists is opened as it is; one that names a dangling
  // symbolic link gets its file where the link points.
  if (!output.isOpen() && errno == EEXIST) output = openFile(path, OpenFor::writing);
  if (!output.isOpen() && errno == ENOENT) {
    output = openFile(path, OpenFor::writingAnyCreated);
    if (output.isOpen()) made = Made::elsewhere;
  }
  if (!output.isOpen()) return output;
  const std::optional<FileStatus> status = fileStatus(output.get());
  const std::optional<FileStatus> stored = fileStatus(archive.fp.get());
  if (!status || !stored || status->identity == stored->identity || !clearNonBlocking(output.get()) ||
      (status->regular && status->size > 0 && !truncateFile(output.get(), 0))) {
    return Fd();
  }
  regular = status->regular;
  return output;
}

enum class Copy { done, readFailed, writeFailed, interrupted };

// Copies `size` bytes at `offset` in the archive to `output`, piece by
// piece. A regular file is handed to the disk as it is written, so that the
// sync at the end has little left and the progress shows what the disk has
// taken; the progress is left saying so where keslo is about to wait for it.
// A signal that ends the run and that `signals` holds stops the copy after
// the piece it came in, so that the progress line is erased before the run
// ends, as it ends today.
Copy copyOut(const Archive& archive, std::uint64_t offset, std::uint64_t size, int output, bool regular,
             unsigned char* buffer, const HeldSignals* signals) {
  WriteBack writeBack(output, 0);
  std::uint64_t done = 0;
  const auto shown = [&] { return regular ? writeBack.onDisk().value_or(done) : done; };
  const auto stopped = [&] { return signals != nullptr && signals->arrived(); };
  while (done < size) {
    const std::uint64_t most = regular ? std::min<std::uint64_t>(kCopyPiece, writeBack.step()) : kCopyPiece;
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(most, size - done));
    if (readAt(archive.fp.get(), buffer, piece, offset + done) != piece) return Copy::readFailed;
    if (writeFull(output, buffer, piece) != piece) return Copy::writeFailed;
    done += piece;
    if (stopped()) return Copy::interrupted;
    if (regular && !writeBack.wrote(done)) return Copy::writeFailed;
    updateProgress(shown());
  }
  if (regular) {
    const bool onDisk = writeBack.finish(done, [&] {
      updateProgress(shown());
      return !stopped();
    });
    if (!onDisk) return Copy::writeFailed;
    if (stopped()) return Copy::interrupted;
    progressSyncing(shown());
  }
  return Copy::done;
}

// The directory that holds `path`, the parent of its last component.
NameCopy parentOf(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return NameCopy(".");
  return NameCopy(slash == 0 ? "/" : std::string_view(path.data(), slash));
}

}  // namespace

int extract(const Archive& archive, const Entry& entry) {
  const std::uint64_t size = entry.size;
  const std::uint64_t offset = entry.offset;
  // A damaged entry never creates or truncates the file at its path: its
  // offset must be where its descriptor says and its data within the file.
  if (size == 0 || offset == kDamagedOffset || offset + size > archive.length) {
    print(message::kArchiveReadFailed);
    return -1;
  }
  // A stored name may be one that reaches another file here, or a device.
  if (!nameFitsSystem(entry.name)) {
    print(message::kNameNotUsable, entry.name);
    return -1;
  }
  Buffer buffer = allocateBuffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, kCopyPiece)));
  if (!buffer) {
    print(message::kOutOfMemory);
    return -1;
  }

  bool regular = false;
  Made made = Made::nothing;
  const NameCopy path(entry.name);
  Fd output = openOutput(path.c_str(), archive, regular, made);
  if (!output.isOpen()) {
    print(message::kFileOpenFailed, entry.name);
    return -1;
  }
  // A read that fails now, after the checks, leaves the output incomplete,
  // as a failed write does.
  // The progress line, and the signals held so that it can be erased, are
  // for a regular file alone: a write to a pipe or a device may wait on its
  // reader for as long as that takes, and Ctrl-C must end it there at once,
  // as it always has.
  std::optional<HeldSignals> signals;
  if (regular) {
    signals.emplace();
    startProgress(entry.name, size, HeldSignals::arrivedIn, &*signals);
  }
  Copy copy = copyOut(archive, offset, size, output.get(), regular, buffer.get(), signals ? &*signals : nullptr);
  if (copy != Copy::done) endProgress();
  if (copy == Copy::interrupted) {
    // What was written stays, as it would have had the signal ended the
    // run at once.
    signals->release();
    return -1;
  }
  if (copy == Copy::readFailed) {
    print(message::kArchiveReadFailed);
    return -1;
  }
  // Only a regular file can be synced; what goes to a device or a pipe is
  // delivered once written. A file this run created is found after a power
  // cut only once its directory is synced too; a link may lead to any
  // directory, and then the file system that holds the file is synced.
  bool synced = copy == Copy::done && (!regular || syncFile(output.get())) &&
                (made != Made::here || syncDirectory(parentOf(path.view()).c_str(), output.get())) &&
                (made != Made::elsewhere || syncFileSystem(output.get()));
  const bool closed = output.close();
  endProgress();
  if (!closed || !synced) {
    print(message::kFileWriteFailed, entry.name);
    return -1;
  }
  print(message::kExtractSucceeded, entry.name, size);
  return 0;
}

}  // namespace keslo
