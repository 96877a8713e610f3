// Files as keslo uses them: one owner per open descriptor, reads and writes
// that finish what a single system call leaves short, the calls whose form
// differs between systems (locks, syncs, write-back, creating and placing a
// new file, what a file is), and which names the system can give a file.
// The terminal and the process are in file/terminal.h. file_posix.cc and
// file_win.cc hold each system's side.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace keslo {

// ORed into every open: where the system knows text mode (Cygwin, Windows),
// no byte of a stored file may ever be translated.
extern const int kOpenBinary;

// Whether a backslash in a path separates its components, as a slash does
// (Windows). There a typed backslash is stored as a slash, and a name is
// found in the archive with either in place of the other.
extern const bool kBackslashSeparates;

// Whether the system can give `name` its own file, one that no other name
// also reaches: always, but on Windows. There no component may be a device
// (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, CONIN$, CONOUT$, in any
// letter case, with or without an extension) or end in a dot or a blank
// (which Windows drops, so that "a.txt." opens a.txt), no colon may stand
// but after a drive letter (a colon names a stream of another file), and
// the name must be valid UTF-8 (a name Windows gave with a lone surrogate
// is not). append and extract refuse any other name before they open it.
[[nodiscard]] bool nameFitsSystem(std::string_view name);

// Owns one open file descriptor. close() reports whether the kernel accepted
// the close; write paths check it. The destructor only closes what is left.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool isOpen() const { return fd_ >= 0; }
  [[nodiscard]] bool close();

 private:
  int fd_ = -1;
};

// The length of an open file, found by seeking to its end; the file position
// is left where it was. Nothing for a descriptor that cannot seek (a pipe).
[[nodiscard]] std::optional<std::uint64_t> getFileSize(int fd);

// Reads `size` bytes at the file position or, for readAt, at `offset`.
// Returns how many bytes arrived: fewer than `size` only at the end of the
// file or on an error.
[[nodiscard]] std::size_t readFull(int fd, void* buffer, std::size_t size);
[[nodiscard]] std::size_t readAt(int fd, void* buffer, std::size_t size, std::uint64_t offset);

// Writes all `size` bytes at the file position or, for writeAt, at
// `offset`. Returns how many bytes were written: fewer than `size` only when
// a write failed (disk full, file size limit, I/O error).
[[nodiscard]] std::size_t writeFull(int fd, const void* buffer, std::size_t size);
[[nodiscard]] std::size_t writeAt(int fd, const void* buffer, std::size_t size, std::uint64_t offset);

// Waits for a lock on the whole file: shared, or exclusive for a writer.
// Returns false if this file system has no locks: an append then refuses
// to write, a run that only reads goes on without one.
[[nodiscard]] bool lockFile(int fd, bool exclusive);
void unlockFile(int fd);
// Takes the lock as lockFile does, only if it is free at once; false if
// another holds it, or the file system has no locks.
[[nodiscard]] bool tryLockFile(int fd, bool exclusive);

// Sends the file's data (and the size, which the data needs) to the disk.
// True once the disk holds it.
[[nodiscard]] bool syncFile(int fd);

// Gives the new file `fd`, `size` bytes long and not yet synced, its data in
// a block of its own, by growing it past a page and cutting it back. Some
// file systems keep a small file's bytes inside its inode or record (f2fs
// inline data, NTFS resident data through ntfs-3g) and move them to a block
// once the file grows; that move writes the old bytes anew with nothing to
// order it against the record that points to them, so a power cut within a
// later append could lose everything the file held. Moved now, before
// anything is stored in it, the file is rewritten in place ever after.
// True once the file is `size` bytes long again.
[[nodiscard]] bool keepDataInBlocks(int fd, std::uint64_t size);

// Sends the file to the disk with everything the file system keeps of it
// (fsync, never fdatasync): its size, where its data lies and the names it
// has. For a file just given its name, whose directory entry or log record
// some file systems fill in only from the file itself.
[[nodiscard]] bool syncWholeFile(int fd);

// Whether `name` in the current directory names the open file `fd` (the
// same device and inode, through symbolic links as an open follows them).
[[nodiscard]] bool namesFile(const char* name, int fd);

// Copies up to `size` bytes of the file `from` at `fromOffset` into the file
// `to` at `toOffset` inside the system, as a reflink where the file system
// shares blocks, and returns how many it copied: as many as it could before
// the first call that failed, 0 where the system or the file systems cannot
// (the caller copies the rest itself).
[[nodiscard]] std::uint64_t copyInSystem(int from, std::uint64_t fromOffset, int to, std::uint64_t toOffset,
                                         std::uint64_t size);

// Starts sending `size` bytes of the file at `offset` to the disk and
// returns without waiting for them, so that the sync that follows has less
// left to do. Does nothing where the system has no such call.
void startWriteBack(int fd, std::uint64_t offset, std::uint64_t size);

// Sends a file that is being written one piece after another, from `start`
// on, to the disk as it grows, in steps: each step is started once it is
// written, and then the one before it waited for. Each step is sized to
// take about a third of a second on the disk at hand, from kLeastStep on a
// slow disk up to kMostStep, so that what is not yet on the disk stays near
// two steps whatever the disk: the sync at the end has little left to do,
// a signal to stop waits on little, and onDisk() tells how much the disk
// holds. Having reached the disk this way is no promise that it stays
// there: neither the file's size nor the disk's own cache is flushed, and
// only syncFile commits.
class WriteBack {
 public:
  static constexpr std::uint64_t kLeastStep = std::uint64_t{256} * 1024;
  static constexpr std::uint64_t kMostStep = std::uint64_t{8} * 1024 * 1024;
  // How many steps the disk is handed beyond the last one waited for.
  static constexpr std::uint64_t kStepsInFlight = 1;

  WriteBack(int fd, std::uint64_t start);

  // Says that `written` bytes from `start` on are now in the file. False
  // when the disk failed to write a step waited for: the kernel reports such
  // an error to one wait alone, so the sync at the end may well succeed
  // after it. Where a wait cannot be made at all, nothing more is waited
  // for, and only the sync at the end tells whether the data is on the disk.
  [[nodiscard]] bool wrote(std::uint64_t written);

  // Waits for the `written` bytes not yet known on the disk, a quarter of a
  // step at a time, calling `each` after every one, and stops early where it
  // returns false; for the end of a copy, whose last sync then has little
  // left and whose progress moves meanwhile. False when a wait failed, as
  // for wrote.
  template <typename Each>
  [[nodiscard]] bool finish(std::uint64_t written, Each each) {
    if (written > started_) startWriteBack(fd_, start_ + started_, written - started_);
    started_ = std::max(started_, written);
    while (waits_ && waited_ < written) {
      if (!waitUpTo(std::min(written, waited_ + std::max(kLeastStep, step_) / 4), false)) return false;
      if (!each()) break;
    }
    return true;
  }

  // The size of a step now: a copy writes no larger pieces, so that a slow
  // disk is handed its steps on time.
  [[nodiscard]] std::uint64_t step() const;

  // How many bytes from `start` on are known to have been written to the
  // disk (on Windows, by the flush of the last step). Nothing where the
  // system cannot tell (no sync_file_range, or the file system refuses it):
  // only the sync at the end says so there.
  [[nodiscard]] std::optional<std::uint64_t> onDisk() const;

 private:
  // Waits until the first `end` bytes are on the disk; a wait for a whole
  // step (`sizes`) sizes the steps after it by how long the disk took.
  bool waitUpTo(std::uint64_t end, bool sizes);

  int fd_;
  std::uint64_t start_;
  std::uint64_t started_ = 0;  // handed to the disk
  std::uint64_t waited_ = 0;   // known to be on the disk
  std::uint64_t step_ = kLeastStep;
  std::int64_t waitedAt_;  // when waited_ last moved, in nanoseconds
  bool waits_ = true;
};

// Makes a name just linked into `directory` survive a power cut. Where the
// directory cannot be opened (one that may be written but not read, no
// descriptors left), the whole file system that holds `fileInside`, a file
// open in that directory, is synced instead. True once the name is on the
// disk, or when the file system says that it cannot sync a directory at all.
[[nodiscard]] bool syncDirectory(const char* directory, int fileInside);

// Syncs the whole file system that holds the open file `fd`: syncfs where
// the system has it, else sync. For a name made in a directory keslo cannot
// name itself.
[[nodiscard]] bool syncFileSystem(int fd);

// Creates and opens a new file named after `pattern`, whose last six
// characters must be XXXXXX and are replaced; closed on exec.
[[nodiscard]] Fd makeTemporaryFile(char* pattern);

// Creates and opens a new file in the current directory that has no name
// yet, for placeFile to give it one; closed on exec. Not open where the
// system or the file system has no such files: makeTemporaryFile then.
[[nodiscard]] Fd makeUnnamedFile();

// Gives the unnamed file `fd` the name `name` in the current directory,
// unless that name exists. Returns 0 or the reason it did not (EEXIST when
// the name is taken).
[[nodiscard]] int placeFile(int fd, const char* name);

// Turns off O_NONBLOCK, with which a file was opened only so that the open
// itself could not wait (on a FIFO with nobody at the other end).
[[nodiscard]] bool clearNonBlocking(int fd);

// What openFile opens a file for. No open waits on its file (a FIFO with
// nobody at the other end): the ones that could are made without waiting,
// and clearNonBlocking then turns that off.
enum class OpenFor {
  reading,            // reading an existing file, without waiting
  update,             // reading and writing an existing file
  writing,            // writing an existing file, without waiting
  writingNew,         // writing a file that this open creates, never an existing one (EEXIST)
  writingAnyCreated,  // writing, created where nothing is (where a dangling symbolic link points)
};

// Opens `path` (bytes as given; UTF-8 where the system names files in
// UTF-16) in binary mode, closed on exec, and shared with every other run
// for reading, writing, renaming and removal. Sets errno when it fails:
// ENOENT when there is nothing at `path`, EEXIST when writingNew finds a
// file there.
[[nodiscard]] Fd openFile(const char* path, OpenFor how);

// Which file an open descriptor is: the same device and inode, or on
// Windows the same volume and file identifier (FILE_ID_INFO where the
// system has it, else the 64-bit file index).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::uint64_t fileHigh = 0;  // Windows's 128-bit file identifier's upper half
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct FileStatus {
  bool regular = false;
  bool directory = false;
  std::uint64_t size = 0;
  FileIdentity identity;
};

// What the system says of the open file `fd`; nothing if it says nothing.
[[nodiscard]] std::optional<FileStatus> fileStatus(int fd);

// Cuts (or extends) the open file `fd` to `length` bytes.
[[nodiscard]] bool truncateFile(int fd, std::uint64_t length);

// How createFile ended.
enum class Created { yes, nameTaken, failed };
struct NewFile {
  Created outcome = Created::failed;
  Fd file;
  // Whether the file had a temporary name before it got its own, which
  // some file systems need synced apart (see archive.cc).
  bool hadTemporaryName = false;
};

// Writes what a new file must hold before any program can find it; false
// when that failed, after saying why.
using PrepareFile = bool (*)(int fd, const void* context);

// Creates the file `name` in the current directory, never over an existing
// one: a file that no other program can open is made first, `prepare` is
// run on it, and only then does it get its name. Where the system can, it
// has no name until then (makeUnnamedFile, placeFile); elsewhere it has a
// temporary one, `name` followed by a dot and six characters, which is gone
// again however this ends (but for a run killed meanwhile). nameTaken
// when `name` exists: another run made it meanwhile. A file that got its
// name is left open in `file`, to be synced by the caller. On Windows, on
// FAT and exFAT, where no user can flush the removal of a temporary name,
// the file is made under `name` itself, before `prepare` (file_win.cc says
// why that is the safer of the two there).
[[nodiscard]] NewFile createFile(const char* name, PrepareFile prepare, const void* context);

}  // namespace keslo
