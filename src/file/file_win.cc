// The platform layer on Windows (built with mingw-w64): everything file.h
// and held_signals.h declare, with Windows's own calls.
//
// Descriptors are the C runtime's, each wrapping a handle from CreateFileW
// (_open_osfhandle), so that the code above sees the same ints as on POSIX;
// every read, write, lock and sync goes to the handle itself, never through
// the runtime's text mode. Names are UTF-8 bytes above this layer, as keslo
// stores them, and UTF-16 below it: the command line is read as UTF-16 and
// turned into UTF-8, and every name goes back to UTF-16 for the system.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "file/buffer.h"
#include "file/file.h"
#include "file/held_signals.h"

namespace keslo {

const int kOpenBinary = _O_BINARY;

// The runtime has no posix_memalign; an aligned block is freed apart.
void BufferDeleter::operator()(unsigned char* bytes) const { ::_aligned_free(bytes); }

Buffer allocateBuffer(std::size_t size) {
  return Buffer(static_cast<unsigned char*>(::_aligned_malloc(size == 0 ? 1 : size, kBufferAlignment)));
}

namespace {

// Largest transfer asked of one call: ReadFile and WriteFile count in DWORD.
constexpr std::size_t kMaxTransfer = 1U << 30;

// Every file is shared with every other run for reading, writing, renaming
// and removal, so that no run ever blocks another's rename or cut.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Locks are mandatory on Windows: a locked range cannot be read by anyone
// else. So the lock is on one byte far past the end of any archive (the
// format keeps them under 4 GiB), which no one reads or writes.
constexpr std::uint64_t kLockOffset = std::uint64_t{1} << 40;

// The code page of EUC-KR's superset, the Korean Windows console's own.
constexpr UINT kCodePageKorean = 949;

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFU);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32U);
  return where;
}

// The errno of a failed call, for the few that the callers tell apart.
int errnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    default:
      return EIO;
  }
}

// A name in UTF-16, from the UTF-8 bytes keslo holds, in memory from malloc.
// Not valid where the bytes are not UTF-8: no file can have such a name here.
class WideName {
 public:
  explicit WideName(const char* utf8) {
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (size <= 0) return;
    text_ = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * static_cast<std::size_t>(size)));
    if (text_ != nullptr && ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, text_, size) != size) {
      std::free(text_);
      text_ = nullptr;
    }
  }
  ~WideName() { std::free(text_); }
  WideName(const WideName&) = delete;
  WideName& operator=(const WideName&) = delete;
  [[nodiscard]] const wchar_t* get() const { return text_; }

 private:
  wchar_t* text_ = nullptr;
};

// UTF-8 for `wide`, in memory from malloc; nullptr if it cannot be made.
char* narrowed(const wchar_t* wide) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return nullptr;
  auto* text = static_cast<char*>(std::malloc(static_cast<std::size_t>(size)));
  if (text != nullptr && ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, size, nullptr, nullptr) != size) {
    std::free(text);
    return nullptr;
  }
  return text;
}

// A descriptor for `handle`, which it then owns; closes the handle if none
// can be made.
Fd adopt(HANDLE handle, int flags) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(handle);
    errno = EMFILE;
  }
  return Fd(fd);
}

Fd openHandle(const char* path, DWORD access, DWORD disposition, DWORD flags, int runtimeFlags) {
  const WideName name(path);
  if (name.get() == nullptr) {
    errno = ENOENT;
    return Fd();
  }
  HANDLE handle = ::CreateFileW(name.get(), access, kShareAll, nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = errnoOf(::GetLastError());
    return Fd();
  }
  return adopt(handle, runtimeFlags);
}

bool identityOf(HANDLE handle, FileIdentity& identity, BY_HANDLE_FILE_INFORMATION& information) {
  if (::GetFileInformationByHandle(handle, &information) == 0) return false;
  identity.device = information.dwVolumeSerialNumber;
  identity.file = (std::uint64_t{information.nFileIndexHigh} << 32U) | information.nFileIndexLow;
  return true;
}

bool isDisk(HANDLE handle) { return ::GetFileType(handle) == FILE_TYPE_DISK; }

// Repeats `step` (one ReadFile or WriteFile of at most the given count at
// the given offset into the buffer) until `size` bytes are done or it moves
// nothing.
template <typename Step>
std::size_t transfer(std::size_t size, Step step) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t chunk = std::min(size - done, kMaxTransfer);
    DWORD moved = 0;
    if (step(done, static_cast<DWORD>(chunk), moved) == 0 || moved == 0) break;
    done += moved;
  }
  return done;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::_close(fd_);
}

bool Fd::close() {
  if (fd_ < 0) return true;
  const int fd = fd_;
  fd_ = -1;
  return ::_close(fd) == 0;
}

std::optional<std::uint64_t> getFileSize(int fd) {
  HANDLE handle = handleOf(fd);
  LARGE_INTEGER size{};
  if (!isDisk(handle) || ::GetFileSizeEx(handle, &size) == 0 || size.QuadPart < 0) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t readFull(int fd, void* buffer, std::size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  HANDLE handle = handleOf(fd);
  return transfer(size, [&](std::size_t done, DWORD chunk, DWORD& moved) {
    return ::ReadFile(handle, bytes + done, chunk, &moved, nullptr);
  });
}

std::size_t readAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* bytes = static_cast<char*>(buffer);
  HANDLE handle = handleOf(fd);
  return transfer(size, [&](std::size_t done, DWORD chunk, DWORD& moved) {
    OVERLAPPED where = at(offset + done);
    return ::ReadFile(handle, bytes + done, chunk, &moved, &where);
  });
}

std::size_t writeFull(int fd, const void* buffer, std::size_t size) {
  const auto* bytes = static_cast<const char*>(buffer);
  HANDLE handle = handleOf(fd);
  return transfer(size, [&](std::size_t done, DWORD chunk, DWORD& moved) {
    return ::WriteFile(handle, bytes + done, chunk, &moved, nullptr);
  });
}

std::size_t writeAt(int fd, const void* buffer, std::size_t size, std::uint64_t offset) {
  const auto* bytes = static_cast<const char*>(buffer);
  HANDLE handle = handleOf(fd);
  return transfer(size, [&](std::size_t done, DWORD chunk, DWORD& moved) {
    OVERLAPPED where = at(offset + done);
    return ::WriteFile(handle, bytes + done, chunk, &moved, &where);
  });
}

bool lockFile(int fd, bool exclusive) {
  OVERLAPPED where = at(kLockOffset);
  return ::LockFileEx(handleOf(fd), exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, 1, 0, &where) != 0;
}

bool tryLockFile(int fd, bool exclusive) {
  OVERLAPPED where = at(kLockOffset);
  return ::LockFileEx(handleOf(fd), (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &where) != 0;
}

void unlockFile(int fd) {
  OVERLAPPED where = at(kLockOffset);
  (void)::UnlockFileEx(handleOf(fd), 0, 1, 0, &where);
}

// FlushFileBuffers writes the file's data and what the file system keeps of
// it (its size, where its data lies) and asks the disk to flush its cache.
bool syncFile(int fd) { return ::FlushFileBuffers(handleOf(fd)) != 0; }

bool syncWholeFile(int fd) { return syncFile(fd); }

bool namesFile(const char* name, int fd) {
  const WideName wide(name);
  if (wide.get() == nullptr) return false;
  // Opened for no access at all, only to ask which file it is.
  HANDLE named = ::CreateFileW(wide.get(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  FileIdentity namedIdentity;
  FileIdentity openIdentity;
  BY_HANDLE_FILE_INFORMATION information{};
  const bool same = identityOf(named, namedIdentity, information) &&
                    identityOf(handleOf(fd), openIdentity, information) && namedIdentity == openIdentity;
  ::CloseHandle(named);
  return same;
}

// Windows has no call that starts the write-back of part of a file, nor
// one that waits for it: the sync at the end sends it all, as on a POSIX
// system without sync_file_range. Every wait succeeds at once, and the
// progress line shows the copy's figure, then syncing.
void startWriteBack(int /*fd*/, std::uint64_t /*offset*/, std::uint64_t /*size*/) {}

WriteBack::WriteBack(int fd, std::uint64_t start) : fd_(fd), start_(start), waitedAt_(monotonicNanoseconds()) {}

bool WriteBack::wrote(std::uint64_t written) {
  started_ = std::max(started_, written);
  return true;
}

bool WriteBack::waitUpTo(std::uint64_t end, bool /*sizes*/) {
  waited_ = std::max(waited_, end);
  return true;
}

// The copy writes in the largest pieces: no disk is paced here.
std::uint64_t WriteBack::step() const { return kMostStep; }

std::optional<std::uint64_t> WriteBack::onDisk() const { return std::nullopt; }

// Windows cannot sync a directory, nor a whole volume without the right to
// open it: a file's own FlushFileBuffers writes what its file system keeps
// of it, and NTFS logs a new name before the call that made it returns
// (MoveFileExW is asked to write through).
bool syncDirectory(const char* /*directory*/, int fileInside) { return syncFile(fileInside); }

bool syncFileSystem(int fd) { return syncFile(fd); }

bool clearNonBlocking(int /*fd*/) { return true; }

Fd openFile(const char* path, OpenFor how) {
  // FILE_FLAG_BACKUP_SEMANTICS opens a directory too, so that the caller
  // sees what it is, as an open on POSIX lets it.
  switch (how) {
    case OpenFor::reading:
      return openHandle(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, _O_RDONLY);
    case OpenFor::update:
      return openHandle(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, _O_RDWR);
    case OpenFor::writing:
      return openHandle(path, GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, _O_WRONLY);
    case OpenFor::writingNew:
      return openHandle(path, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, _O_WRONLY);
    case OpenFor::writingAnyCreated:
      return openHandle(path, GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, _O_WRONLY);
  }
  errno = EINVAL;
  return Fd();
}

std::optional<FileStatus> fileStatus(int fd) {
  HANDLE handle = handleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  FileStatus found;
  if (!isDisk(handle)) {
    // A console, a pipe or a device such as NUL: no file of any volume.
    found.identity = {~std::uint64_t{0}, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle))};
    return found;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!identityOf(handle, found.identity, information)) return std::nullopt;
  found.directory = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  found.regular = !found.directory;
  found.size = (std::uint64_t{information.nFileSizeHigh} << 32U) | information.nFileSizeLow;
  return found;
}

bool truncateFile(int fd, std::uint64_t length) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  return ::SetFileInformationByHandle(handleOf(fd), FileEndOfFileInfo, &end, sizeof end) != 0;
}

bool keepDataInBlocks(int fd, std::uint64_t size) {
  // NTFS keeps a small file's data resident in its record too; a page past
  // the data moves it out, and a refused growth leaves the file as it is.
  (void)truncateFile(fd, size + 4096);
  return truncateFile(fd, size);
}

namespace {

// Removes the file open as `handle`, by the handle itself, so that no other
// file that took its name meanwhile can be removed instead; the name goes
// when the handle is closed.
void removeOpenFile(HANDLE handle, const wchar_t* name) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) == 0) {
    (void)::DeleteFileW(name);
  }
}

// Renames the file open as `handle`, in its directory, to `name`, never over
// an existing file; ERROR_SUCCESS or the reason it did not. The rename goes
// through the handle itself, so that the handle knows its file by the new
// name (wine's does not otherwise, and then says it is of another volume);
// where the file system refuses that, MoveFileExW does it, writing through.
// The caller syncs the file after it either way.
DWORD placeByHandle(HANDLE handle, const wchar_t* temporaryName, const wchar_t* name) {
  const std::size_t length = std::wcslen(name);
  const std::size_t size = sizeof(FILE_RENAME_INFO) + sizeof(wchar_t) * length;
  auto* rename = static_cast<FILE_RENAME_INFO*>(std::calloc(1, size));
  if (rename == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(sizeof(wchar_t) * length);
  std::memcpy(rename->FileName, name, sizeof(wchar_t) * length);
  const BOOL renamed = ::SetFileInformationByHandle(handle, FileRenameInfo, rename, static_cast<DWORD>(size));
  std::free(rename);
  if (renamed != 0) return ERROR_SUCCESS;
  DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return error;
  // Without MOVEFILE_REPLACE_EXISTING the move fails where the name is
  // taken.
  if (::MoveFileExW(temporaryName, name, MOVEFILE_WRITE_THROUGH) != 0) return ERROR_SUCCESS;
  return ::GetLastError();
}

// Six letters or digits for a temporary name, different for each try.
void temporarySuffix(char* to, unsigned attempt) {
  constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  LARGE_INTEGER counter{};
  ::QueryPerformanceCounter(&counter);
  std::uint64_t seed = static_cast<std::uint64_t>(counter.QuadPart) ^ (std::uint64_t{::GetCurrentProcessId()} << 32U) ^
                       (std::uint64_t{attempt} * 0x9E3779B97F4A7C15U);
  for (int i = 0; i < 6; ++i) {
    seed = seed * 6364136223846793005U + 1442695040888963407U;
    to[i] = kDigits[(seed >> 33U) % (sizeof kDigits - 1)];
  }
}

}  // namespace

NewFile createFile(const char* name, PrepareFile prepare, const void* context) {
  NewFile made;
  const WideName target(name);
  const std::size_t length = std::strlen(name);
  char temporary[64];
  if (target.get() == nullptr || length + 8 > sizeof temporary) return made;
  // The temporary file: CREATE_NEW in the same directory, never one that
  // exists, shared as every file is, and open for removal by its handle.
  HANDLE handle = INVALID_HANDLE_VALUE;
  char* temporaryEnd = std::copy(name, name + length, temporary);
  *temporaryEnd++ = '.';
  temporaryEnd[6] = '\0';
  for (unsigned attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    temporarySuffix(temporaryEnd, attempt);
    const WideName wide(temporary);
    handle = ::CreateFileW(wide.get(), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) return made;
  }
  if (handle == INVALID_HANDLE_VALUE) return made;
  const WideName temporaryName(temporary);
  made.file = adopt(handle, _O_RDWR);
  if (!made.file.isOpen()) {
    (void)::DeleteFileW(temporaryName.get());
    return made;
  }
  if (!prepare(made.file.get(), context)) {
    removeOpenFile(handle, temporaryName.get());
    made.file = Fd();
    return made;
  }
  const DWORD error = placeByHandle(handle, temporaryName.get(), target.get());
  if (error != ERROR_SUCCESS) {
    removeOpenFile(handle, temporaryName.get());
    made.file = Fd();
    made.outcome = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? Created::nameTaken : Created::failed;
    return made;
  }
  made.outcome = Created::yes;
  made.hadTemporaryName = true;
  return made;
}

namespace {

constexpr std::string_view kEraseBelow = "\033[J";

// A character that a write to a console cut in two, kept for the next.
struct Console {
  char carried[4] = {};
  std::size_t carriedSize = 0;
};

Console consoles[3];

bool consoleMode(HANDLE handle, DWORD& mode) {
  return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

// How much of `bytes` holds whole characters: a character that the end of
// the write cuts off is kept for the next one.
std::size_t wholeCharacters(const char* bytes, std::size_t size, bool utf8) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (!utf8) {
    std::size_t i = 0;
    while (i < size) {
      if (byte(i) < 0x81) {
        ++i;
      } else if (i + 1 < size) {
        i += 2;
      } else {
        return i;
      }
    }
    return size;
  }
  // The last lead byte within three of the end, and whether all that it
  // needs is there.
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, size); ++back) {
    const unsigned char lead = byte(size - back);
    if ((lead & 0xC0) == 0x80) continue;
    const std::size_t needs = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return needs > back ? size - back : size;
  }
  return size;
}

// Fills the rest of the window from the cursor with spaces, for a console
// that reads no "\033[J": the rest of the cursor's row and every row below
// it that the window shows. The cursor stays where it is.
void eraseBelow(HANDLE handle) {
  CONSOLE_SCREEN_BUFFER_INFO screen{};
  if (::GetConsoleScreenBufferInfo(handle, &screen) == 0 || screen.dwSize.X <= screen.dwCursorPosition.X) return;
  const int rowsBelow = std::max(0, screen.srWindow.Bottom - screen.dwCursorPosition.Y);
  const auto cells = static_cast<DWORD>(screen.dwSize.X - screen.dwCursorPosition.X + rowsBelow * screen.dwSize.X);
  DWORD written = 0;
  (void)::FillConsoleOutputCharacterW(handle, L' ', cells, screen.dwCursorPosition, &written);
}

// Writes whole characters of `bytes` in the code page `codePage` to the
// console as UTF-16.
bool writeWide(HANDLE handle, const char* bytes, std::size_t size, UINT codePage) {
  constexpr std::size_t kPiece = 4096;
  wchar_t wide[kPiece];
  std::size_t done = 0;
  while (done < size) {
    std::size_t piece = std::min(size - done, kPiece);
    if (piece < size - done) piece = wholeCharacters(bytes + done, piece, codePage == CP_UTF8);
    if (piece == 0) piece = std::min(size - done, kPiece);
    const int count = ::MultiByteToWideChar(codePage, 0, bytes + done, static_cast<int>(piece), wide, kPiece);
    if (count <= 0) return false;
    for (int written = 0; written < count;) {
      DWORD moved = 0;
      if (::WriteConsoleW(handle, wide + written, static_cast<DWORD>(count - written), &moved, nullptr) == 0 ||
          moved == 0) {
        return false;
      }
      written += static_cast<int>(moved);
    }
    done += piece;
  }
  return true;
}

// Writes `bytes` to the console, completing first a character that the
// last write cut off; "\033[J" goes to the console as it is where it
// `erases`, and is done with spaces where it does not.
bool writeConsoleText(Console& console, HANDLE handle, const char* bytes, std::size_t size, bool utf8, UINT codePage,
                      bool erases) {
  // The character cut off at the end of the last write, completed first.
  while (console.carriedSize > 0 && size > 0) {
    console.carried[console.carriedSize++] = *bytes++;
    --size;
    if (wholeCharacters(console.carried, console.carriedSize, utf8) == console.carriedSize ||
        console.carriedSize == sizeof console.carried) {
      if (!writeWide(handle, console.carried, console.carriedSize, codePage)) return false;
      console.carriedSize = 0;
    }
  }
  const std::string_view text(bytes, size);
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t erase = erases ? std::string_view::npos : text.find(kEraseBelow, from);
    const std::size_t end = erase == std::string_view::npos ? text.size() : erase;
    std::size_t whole = end;
    if (erase == std::string_view::npos) whole = from + wholeCharacters(text.data() + from, end - from, utf8);
    if (!writeWide(handle, text.data() + from, whole - from, codePage)) return false;
    if (erase == std::string_view::npos) {
      console.carriedSize = end - whole;
      std::memcpy(console.carried, text.data() + whole, console.carriedSize);
      break;
    }
    eraseBelow(handle);
    from = erase + kEraseBelow.size();
  }
  return true;
}

bool writeConsole(Console& console, HANDLE handle, DWORD mode, const char* bytes, std::size_t size, bool utf8) {
  const UINT codePage = utf8 ? CP_UTF8 : kCodePageKorean;
  // A console reads "\033[J" where virtual-terminal processing is on. It is
  // turned on for the write that needs it, where the console has it, and
  // then back off, so that the console is left as keslo found it.
  bool erases = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  bool restore = false;
  if (!erases && std::string_view(bytes, size).find(kEraseBelow) != std::string_view::npos &&
      ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
    erases = true;
    restore = true;
  }
  const bool written = writeConsoleText(console, handle, bytes, size, utf8, codePage, erases);
  if (restore) (void)::SetConsoleMode(handle, mode);
  return written;
}

}  // namespace

bool isTerminal(int fd) {
  DWORD mode = 0;
  return consoleMode(handleOf(fd), mode);
}

bool outputTakesCharacters() { return isTerminal(kStandardOutput); }

bool writeText(int fd, const char* bytes, std::size_t size, bool utf8) {
  HANDLE handle = handleOf(fd);
  DWORD mode = 0;
  if (fd < 0 || fd > 2 || !consoleMode(handle, mode)) return writeFull(fd, bytes, size) == size;
  return writeConsole(consoles[fd], handle, mode, bytes, size, utf8);
}

bool terminalInForeground(int /*fd*/) { return true; }

bool terminalStopsBackgroundWriters(int /*fd*/) { return false; }

std::size_t terminalWidth(int fd) {
  CONSOLE_SCREEN_BUFFER_INFO screen{};
  if (::GetConsoleScreenBufferInfo(handleOf(fd), &screen) == 0) return 0;
  const int width = screen.srWindow.Right - screen.srWindow.Left + 1;
  return width > 0 ? static_cast<std::size_t>(width) : 0;
}

std::int64_t monotonicNanoseconds() {
  LARGE_INTEGER counter{};
  LARGE_INTEGER frequency{};
  ::QueryPerformanceCounter(&counter);
  ::QueryPerformanceFrequency(&frequency);
  const std::int64_t perSecond = frequency.QuadPart > 0 ? frequency.QuadPart : 1;
  constexpr std::int64_t kSecond = 1000000000;
  return counter.QuadPart / perSecond * kSecond + counter.QuadPart % perSecond * kSecond / perSecond;
}

namespace {

// The ticker's thread, and an event that wakes it: set by wakeTicker, and
// reset by the wait that it ends.
struct Ticker {
  HANDLE thread = nullptr;
  HANDLE wake = nullptr;
  void (*run)() = nullptr;
};

Ticker ticker;

// Started by the C runtime, which then knows the thread as its own.
unsigned __stdcall runTicker(void* /*unused*/) {
  ticker.run();
  return 0;
}

}  // namespace

// Ctrl-C and the closing of the console reach keslo in a thread that
// Windows starts for them (HeldSignals), never in this one.
bool startTicker(void (*run)()) {
  if (ticker.wake == nullptr) ticker.wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (ticker.wake == nullptr) return false;
  ticker.run = run;
  const std::uintptr_t thread = ::_beginthreadex(nullptr, 0, runTicker, nullptr, 0, nullptr);
  ticker.thread = reinterpret_cast<HANDLE>(thread);
  return thread != 0;
}

void sleepUnlessWoken(std::int64_t nanoseconds) {
  constexpr std::int64_t kMillisecond = 1000000;
  const auto milliseconds =
      static_cast<DWORD>((std::max<std::int64_t>(nanoseconds, 0) + kMillisecond - 1) / kMillisecond);
  (void)::WaitForSingleObject(ticker.wake, milliseconds);
}

void wakeTicker() { (void)::SetEvent(ticker.wake); }

void joinTicker() {
  (void)::WaitForSingleObject(ticker.thread, INFINITE);
  (void)::CloseHandle(ticker.thread);
  ticker.thread = nullptr;
}

// A Windows console has no Ctrl-Z that stops a program: nothing to hold
// back, nor to take.
bool holdTerminalStop() { return false; }

void releaseTerminalStop() {}

bool takeTerminalStop(void (* /*beforeStop*/)()) { return false; }

char** commandLineArguments(int& argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr || count < 1) return argv;
  auto** arguments = static_cast<char**>(std::calloc(static_cast<std::size_t>(count) + 1, sizeof(char*)));
  if (arguments == nullptr) return argv;
  for (int i = 0; i < count; ++i) {
    arguments[i] = narrowed(wide[i]);
    if (arguments[i] == nullptr) return argv;
  }
  ::LocalFree(wide);
  argc = count;
  return arguments;
}

const char* environmentValue(const char* name) {
  const WideName wide(name);
  if (wide.get() == nullptr) return nullptr;
  const DWORD size = ::GetEnvironmentVariableW(wide.get(), nullptr, 0);
  if (size == 0) return nullptr;
  auto* value = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * size));
  if (value == nullptr) return nullptr;
  const DWORD got = ::GetEnvironmentVariableW(wide.get(), value, size);
  char* text = got < size ? narrowed(value) : nullptr;
  std::free(value);
  return text;
}

bool holdStandardDescriptors() {
  bool outputOpen = true;
  for (int fd = 0; fd <= 2; ++fd) {
    const intptr_t held = ::_get_osfhandle(fd);
    if (held != -1 && held != -2 && held != 0) continue;
    HANDLE null = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    if (null != INVALID_HANDLE_VALUE) {
      const int nullFd = ::_open_osfhandle(reinterpret_cast<intptr_t>(null), _O_RDWR | _O_BINARY);
      if (nullFd >= 0 && nullFd != fd) {
        (void)::_dup2(nullFd, fd);
        ::_close(nullFd);
      } else if (nullFd < 0) {
        ::CloseHandle(null);
      }
    }
    if (fd == 1) outputOpen = false;
  }
  return outputOpen;
}

// A write to a pipe whose reader is gone, or past a quota, fails on Windows
// and ends nothing.
void ignoreWriteSignals() {}

namespace {

// Whether Ctrl-C, Ctrl-Break or the closing of the console came while held.
std::atomic<bool> controlArrived{false};

// How long the closing of the console window is held off: Windows ends the
// process some five seconds after it asked, and the rollback, which ends
// the process itself, takes far less.
constexpr DWORD kCloseGrace = 4500;

BOOL WINAPI onControl(DWORD event) {
  controlArrived = true;
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // Returning would end the process at once; the run ends it itself once
    // it has put the archive back.
    ::Sleep(kCloseGrace);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

HeldSignals::HeldSignals() {
  controlArrived = false;
  (void)::SetConsoleCtrlHandler(onControl, TRUE);
}

bool HeldSignals::arrived() const { return controlArrived; }

void HeldSignals::takeHere() const {
  if (controlArrived) ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

void HeldSignals::release() {
  if (released_) return;
  released_ = true;
  (void)::SetConsoleCtrlHandler(onControl, FALSE);
  // What Ctrl-C does to a console program that does not handle it.
  if (controlArrived) ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace keslo
