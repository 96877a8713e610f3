// Files as keslo uses them: one owner per open descriptor, reads and writes
// that finish what a single system call leaves short, and the few calls
// (locks, syncs, temporary files) whose form differs between systems.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace keslo {

// ORed into every open: where the system knows text mode (Cygwin, Windows),
// no byte of a stored file may ever be translated.
extern const int kOpenBinary;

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

// Starts sending `size` bytes of the file at `offset` to the disk and
// returns without waiting for them, so that the sync that follows has less
// left to do. Does nothing where the system has no such call.
void startWriteBack(int fd, std::uint64_t offset, std::uint64_t size);

// Sends a file that is being written one piece after another, from `start`
// on, to the disk as it grows, in steps of kWriteBackStep: each step is
// started once it is written, and then the one before it waited for. What
// is not yet on the disk stays near two steps, so that the sync at the end
// has little left to do, and onDisk() can tell how much the disk holds.
// Having reached the disk this way is no promise that it stays there:
// neither the file's size nor the disk's own cache is flushed, and only
// syncFile commits.
class WriteBack {
 public:
  static constexpr std::uint64_t kWriteBackStep = std::uint64_t{8} * 1024 * 1024;
  // How many steps the disk is handed beyond the last one waited for.
  static constexpr std::uint64_t kStepsInFlight = 1;

  WriteBack(int fd, std::uint64_t start) : fd_(fd), start_(start) {}

  // Says that `written` bytes from `start` on are now in the file, after
  // `piece` more; the pieces are smaller than a step. False when the disk
  // failed to write a step waited for: the kernel reports such an error to
  // one wait alone, so the sync at the end may well succeed after it.
  [[nodiscard]] bool wrote(std::uint64_t written, std::uint64_t piece);

  // How many bytes from `start` on are known to have been written to the
  // disk. Nothing where the system cannot tell (no sync_file_range, or the
  // file system refuses it): only the sync at the end says so there.
  [[nodiscard]] std::optional<std::uint64_t> onDisk() const;

 private:
  int fd_;
  std::uint64_t start_;
  std::uint64_t waited_ = 0;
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

}  // namespace keslo
