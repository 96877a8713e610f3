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
#include <optional>
#include <string_view>

#include "file/buffer.h"
#include "file/file.h"
#include "file/held_signals.h"

namespace keslo {

const int kOpenBinary = _O_BINARY;

const bool kBackslashSeparates = true;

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
// A path whose full form is MAX_PATH characters or more is given as that
// full form behind the \\?\ prefix, which every Windows since XP reads
// past MAX_PATH; the manifest's longPathAware does the same for any path on
// Windows 10 and 11 where the system allows it, and the prefix covers the
// rest.
class WideName {
 public:
  explicit WideName(const char* utf8, bool path = true) {
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (size <= 0) return;
    text_ = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * static_cast<std::size_t>(size)));
    if (text_ != nullptr && ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, text_, size) != size) {
      std::free(text_);
      text_ = nullptr;
    }
    if (path && text_ != nullptr) reachPastMaxPath();
  }
  ~WideName() { std::free(text_); }
  WideName(const WideName&) = delete;
  WideName& operator=(const WideName&) = delete;
  [[nodiscard]] const wchar_t* get() const { return text_; }

 private:
  void reachPastMaxPath() {
    if (std::wcsncmp(text_, L"\\\\?\\", 4) == 0 || std::wcsncmp(text_, L"\\\\.\\", 4) == 0) return;
    const DWORD size = ::GetFullPathNameW(text_, 0, nullptr, nullptr);
    if (size < MAX_PATH) return;
    // Room for \\?\UNC\ in front of the full form of \\server\share\...
    constexpr std::size_t kPrefix = 8;
    auto* full = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * (size + kPrefix)));
    if (full == nullptr) return;
    const DWORD length = ::GetFullPathNameW(text_, size, full + kPrefix, nullptr);
    const wchar_t* form = full + kPrefix;
    wchar_t* begin = nullptr;
    if (length > 0 && length < size && form[0] == L'\\' && form[1] == L'\\' && form[2] != L'?' && form[2] != L'.') {
      begin = full;  // \\server\share: \\?\UNC\server\share
      std::wmemcpy(begin, L"\\\\?\\UNC", 7);
      begin[7] = L'\\';
      std::wmemmove(begin + 8, form + 2, length - 1);
    } else if (length > 0 && length < size && form[1] == L':') {
      begin = full + kPrefix - 4;
      std::wmemcpy(begin, L"\\\\?\\", 4);
    }
    if (begin == nullptr) {
      std::free(full);
      return;
    }
    if (begin != full) std::wmemmove(full, begin, std::wcslen(begin) + 1);
    std::free(text_);
    text_ = full;
  }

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

// FILE_ID_INFO (Windows 8 and later), which the headers for Windows 7 lack:
// the volume's 64-bit serial number and the file's 128-bit identifier,
// unique on ReFS too, where the 64-bit file index of
// GetFileInformationByHandle is not.
struct FileIdInformation {
  ULONGLONG volumeSerialNumber;
  BYTE fileId[16];
};
constexpr auto kFileIdInfo = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);

bool identityOf(HANDLE handle, FileIdentity& identity, BY_HANDLE_FILE_INFORMATION& information) {
  if (::GetFileInformationByHandle(handle, &information) == 0) return false;
  FileIdInformation id{};
  if (::GetFileInformationByHandleEx(handle, kFileIdInfo, &id, sizeof id) != 0) {
    identity.device = id.volumeSerialNumber;
    std::memcpy(&identity.file, id.fileId, sizeof identity.file);
    std::memcpy(&identity.fileHigh, id.fileId + sizeof identity.file, sizeof identity.fileHigh);
    return true;
  }
  // Windows 7, or a file system that does not say.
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

namespace {

// The character at `at` in `text`, and in `size` its length; nothing where
// the bytes there are not valid UTF-8 (an overlong form, a surrogate, past
// U+10FFFF, cut short).
std::optional<char32_t> characterAt(std::string_view text, std::size_t at, std::size_t& size) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  size = lead < 0x80                   ? 1
         : lead >= 0xC2 && lead < 0xE0 ? 2
         : lead >= 0xE0 && lead < 0xF0 ? 3
         : lead >= 0xF0 && lead < 0xF5 ? 4
                                       : 0;
  if (size == 0 || at + size > text.size()) return std::nullopt;
  char32_t c = size == 1 ? lead : lead & (0x7F >> size);
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6U) | (byte(i) & 0x3FU);
  }
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kLeast[size] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return c;
}

bool isValidUtf8(std::string_view text) {
  std::size_t size = 0;
  for (std::size_t at = 0; at < text.size(); at += size) {
    if (!characterAt(text, at, size)) return false;
  }
  return true;
}

char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upperAscii(a[i]) != upperAscii(b[i])) return false;
  }
  return true;
}

// Whether the path component `component` names a device in every directory:
// its part before the first dot, without the blanks at its end, is CON,
// PRN, AUX, NUL, CONIN$, CONOUT$, or COM or LPT with a digit from 1 to 9
// (or the superscript 1, 2 or 3, which Windows takes for one), in any case.
bool isDeviceName(std::string_view component) {
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equalIgnoringCase(base, device)) return true;
  }
  if (base.size() < 4 ||
      !(equalIgnoringCase(base.substr(0, 3), "COM") || equalIgnoringCase(base.substr(0, 3), "LPT"))) {
    return false;
  }
  const std::string_view number = base.substr(3);
  return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\u00B9" || number == "\u00B2" ||
         number == "\u00B3";
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool nameFitsSystem(std::string_view name) {
  if (!isValidUtf8(name)) return false;
  // \\.\ and \\?\ lead into the namespace of devices and volumes: a disk
  // itself (\\.\PhysicalDrive0) is a file of the disk's type.
  if (name.size() >= 4 && isSeparator(name[0]) && isSeparator(name[1]) && (name[2] == '.' || name[2] == '?') &&
      isSeparator(name[3])) {
    return false;
  }
  // A colon names a stream of another file (a.txt:x), but after a drive
  // letter (C:).
  for (std::size_t i = 0; i < name.size(); ++i) {
    const bool drive = i == 1 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    if (name[i] == ':' && !drive) return false;
  }
  std::size_t from = name.size() > 1 && name[1] == ':' ? 2 : 0;
  while (from <= name.size()) {
    std::size_t end = from;
    while (end < name.size() && !isSeparator(name[end])) ++end;
    const std::string_view component = name.substr(from, end - from);
    if (component != "." && component != ".." && !component.empty() &&
        (component.back() == '.' || component.back() == ' ' || isDeviceName(component))) {
      return false;
    }
    from = end + 1;
  }
  return true;
}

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
// one that waits for a range of it: each step is sent with FlushFileBuffers,
// which writes all of the file that is not yet on the disk, and waits. So
// the steps hold off the copy while the disk takes them, where on Linux it
// goes on meanwhile; in return what is not on the disk stays under a step,
// and Ctrl-C or the closing of the window is seen within one, as on Linux.
// The end of a copy is not flushed apart: the sync that follows at once
// sends it.
void startWriteBack(int /*fd*/, std::uint64_t /*offset*/, std::uint64_t /*size*/) {}

namespace {

// How long a step of write-back should take the disk, in nanoseconds.
constexpr std::int64_t kStepTime = 1000000000 / 3;

}  // namespace

WriteBack::WriteBack(int fd, std::uint64_t start) : fd_(fd), start_(start), waitedAt_(monotonicNanoseconds()) {}

bool WriteBack::wrote(std::uint64_t written) {
  started_ = std::max(started_, written);
  if (!waits_ || written - waited_ < step_) return true;
  return waitUpTo(written, true);
}

bool WriteBack::waitUpTo(std::uint64_t end, bool sizes) {
  if (!waits_ || end <= waited_) return true;
  if (!sizes) {
    waits_ = false;
    return true;
  }
  if (::FlushFileBuffers(handleOf(fd_)) == 0) {
    // A file system or device that cannot flush is no failing disk: only
    // the sync at the end tells then.
    const DWORD error = ::GetLastError();
    waits_ = false;
    return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_HANDLE;
  }
  const std::int64_t time = monotonicNanoseconds();
  // As on Linux: the pace at which the disk took the data, copying
  // included, sizes the next step, within half and twice the last.
  if (time > waitedAt_) {
    const std::uint64_t paced = (end - waited_) * kStepTime / static_cast<std::uint64_t>(time - waitedAt_);
    step_ =
        std::clamp(paced / kLeastStep * kLeastStep, std::max(kLeastStep, step_ / 2), std::min(kMostStep, step_ * 2));
  }
  waited_ = end;
  waitedAt_ = time;
  return true;
}

std::uint64_t WriteBack::step() const { return step_; }

std::optional<std::uint64_t> WriteBack::onDisk() const { return waited_; }

// Windows cannot sync a directory, nor a whole volume without the right to
// open it (an administrator's): a file's own FlushFileBuffers writes what
// its file system keeps of it. Microsoft documents no more than that; that
// NTFS logs a new name with the file's own metadata, so that the flush
// writes it too, is how NTFS is built, not a promise, and on FAT and exFAT
// a new name is in directory blocks that nothing here flushes (see
// createFile).
bool syncDirectory(const char* /*directory*/, int fileInside) { return syncFile(fileInside); }

bool syncFileSystem(int fd) { return syncFile(fd); }

bool clearNonBlocking(int /*fd*/) { return true; }

namespace {

// A file opened for writing is a file on a disk, never a device that a
// name still reaches (\\.\CON, a link to one): CREATE_NEW "creates" a
// device and then writes to it, and the console would show the bytes raw.
// Refused before a byte is written.
Fd onDisk(Fd opened) {
  if (opened.isOpen() && !isDisk(handleOf(opened.get()))) {
    errno = EACCES;
    return Fd();
  }
  return opened;
}

}  // namespace

Fd openFile(const char* path, OpenFor how) {
  // FILE_FLAG_BACKUP_SEMANTICS opens a directory too, so that the caller
  // sees what it is, as an open on POSIX lets it.
  switch (how) {
    case OpenFor::reading:
      return openHandle(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, _O_RDONLY);
    case OpenFor::update:
      return onDisk(openHandle(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, _O_RDWR));
    case OpenFor::writing:
      return onDisk(openHandle(path, GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, _O_WRONLY));
    case OpenFor::writingNew:
      return onDisk(openHandle(path, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, _O_WRONLY));
    case OpenFor::writingAnyCreated:
      return onDisk(openHandle(path, GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, _O_WRONLY));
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

// Whether the current directory is on FAT or exFAT, as the file system
// names itself.
bool inFatDirectory() {
  // Asked of the directory's handle, which reads nothing of the volume
  // itself, as GetVolumeInformationW would for its label.
  HANDLE directory = ::CreateFileW(L".", 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (directory == INVALID_HANDLE_VALUE) return false;
  wchar_t system[MAX_PATH + 1];
  const BOOL named =
      ::GetVolumeInformationByHandleW(directory, nullptr, 0, nullptr, nullptr, nullptr, system, MAX_PATH + 1);
  ::CloseHandle(directory);
  if (named == 0) return false;
  return ::_wcsicmp(system, L"FAT") == 0 || ::_wcsicmp(system, L"FAT32") == 0 || ::_wcsicmp(system, L"exFAT") == 0;
}

// On FAT and exFAT the file is made under `name` itself. A temporary name
// is safe only where its removal reaches the disk before the new name, and
// there it is in directory blocks that no call a user may make flushes
// (FlushFileBuffers on the volume needs an administrator): a power cut
// could keep both names on the header's cluster, and the check of the file
// system would then cut archive.bin, with everything stored in it since, to
// nothing. Made under its own name, archive.bin can only be found before
// its header is there, by a run that then says that the header cannot be
// read; and a power cut before its sync leaves an archive.bin that holds
// nothing yet, which the manual says to remove. Nothing stored is at stake.
NewFile createInPlace(const char* name, PrepareFile prepare, const void* context) {
  NewFile made;
  made.file = openHandle(name, GENERIC_READ | GENERIC_WRITE | DELETE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, _O_RDWR);
  if (!made.file.isOpen()) {
    made.outcome = errno == EEXIST ? Created::nameTaken : Created::failed;
    return made;
  }
  if (!prepare(made.file.get(), context)) {
    const WideName wide(name);
    removeOpenFile(handleOf(made.file.get()), wide.get());
    made.file = Fd();
    return made;
  }
  made.outcome = Created::yes;
  return made;
}

}  // namespace

NewFile createFile(const char* name, PrepareFile prepare, const void* context) {
  if (inFatDirectory()) return createInPlace(name, prepare, context);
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

bool takesCharacters(int fd) { return isTerminal(fd); }

namespace {

// The bytes of the character `c` in code page 949 at `to` (room for 2);
// how many, or 0 where code page 949 has no such character. Checked both
// ways, so that no near character stands in for it.
std::size_t inCodePageKorean(char32_t c, char* to) {
  wchar_t wide[2];
  int units = 1;
  if (c >= 0x10000) {
    wide[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10U));
    wide[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FFU));
    units = 2;
  } else {
    wide[0] = static_cast<wchar_t>(c);
  }
  char bytes[8];
  BOOL usedDefault = FALSE;
  const int size = ::WideCharToMultiByte(kCodePageKorean, WC_NO_BEST_FIT_CHARS, wide, units, bytes, sizeof bytes,
                                         nullptr, &usedDefault);
  if (size <= 0 || size > 2 || usedDefault != FALSE) return 0;
  wchar_t back[2];
  if (::MultiByteToWideChar(kCodePageKorean, MB_ERR_INVALID_CHARS, bytes, size, back, 2) != units ||
      std::wmemcmp(back, wide, static_cast<std::size_t>(units)) != 0) {
    return 0;
  }
  std::memcpy(to, bytes, static_cast<std::size_t>(size));
  return static_cast<std::size_t>(size);
}

}  // namespace

NameInFile nameInFile(std::string_view name, bool utf8) {
  if (utf8 || name.empty() || !isValidUtf8(name)) return NameInFile::asIs;
  if (name[0] == '\'' || name[0] == '$') return NameInFile::quoted;
  NameInFile form = NameInFile::asIs;
  std::size_t size = 0;
  for (std::size_t at = 0; at < name.size(); at += size) {
    const char32_t c = *characterAt(name, at, size);
    if (c < 0x80) continue;
    char bytes[2];
    if (inCodePageKorean(c, bytes) == 0) return NameInFile::quoted;
    form = NameInFile::recoded;
  }
  return form;
}

std::size_t writeNameInFile(std::string_view name, NameInFile form, char* to) {
  char* at = to;
  if (form == NameInFile::asIs) return static_cast<std::size_t>(std::copy(name.begin(), name.end(), at) - to);
  // Which quotes are open: none, '...' or $'...'.
  enum class Open { none, text, escapes } open = Open::none;
  const auto enter = [&](Open quotes) {
    if (open == quotes) return;
    if (open != Open::none) *at++ = '\'';
    if (quotes == Open::escapes) *at++ = '$';
    if (quotes != Open::none) *at++ = '\'';
    open = quotes;
  };
  std::size_t size = 0;
  for (std::size_t from = 0; from < name.size(); from += size) {
    const char32_t c = *characterAt(name, from, size);
    char bytes[2];
    const std::size_t inKorean = c < 0x80 ? 0 : inCodePageKorean(c, bytes);
    if (form == NameInFile::recoded || (c < 0x80 && c != '\'')) {
      if (form == NameInFile::quoted) enter(Open::text);
      if (c < 0x80) {
        *at++ = static_cast<char>(c);
      } else {
        at = std::copy(bytes, bytes + inKorean, at);
      }
    } else if (c == '\'') {
      enter(Open::none);
      *at++ = '\\';
      *at++ = '\'';
    } else if (inKorean > 0) {
      enter(Open::text);
      at = std::copy(bytes, bytes + inKorean, at);
    } else {
      enter(Open::escapes);
      for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(name[from + i]);
        *at++ = '\\';
        *at++ = static_cast<char>('0' + (byte >> 6U));
        *at++ = static_cast<char>('0' + ((byte >> 3U) & 7U));
        *at++ = static_cast<char>('0' + (byte & 7U));
      }
    }
  }
  enter(Open::none);
  return static_cast<std::size_t>(at - to);
}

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

namespace {

// An argument as keslo takes it, in memory from malloc: UTF-8, with each
// backslash a slash, so that sub\f.txt is stored as sub/f.txt and reads as
// that path on every system. A lone surrogate, which no UTF-8 holds and
// which WideCharToMultiByte would make U+FFFD (naming another file), is
// kept in the form UTF-8 would give it, three bytes that are not valid
// UTF-8, so that nameFitsSystem refuses the name and says why.
char* argumentOf(const wchar_t* wide) {
  const std::size_t length = std::wcslen(wide);
  auto* text = static_cast<char*>(std::malloc(3 * length + 1));
  if (text == nullptr) return nullptr;
  char* at = text;
  for (std::size_t i = 0; i < length; ++i) {
    char32_t c = wide[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && wide[i + 1] >= 0xDC00 && wide[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10U) + (wide[++i] - 0xDC00);
    }
    if (c == '\\') c = '/';
    if (c < 0x80) {
      *at++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *at++ = static_cast<char>(0xC0 | (c >> 6U));
      *at++ = static_cast<char>(0x80 | (c & 0x3FU));
    } else if (c < 0x10000) {
      *at++ = static_cast<char>(0xE0 | (c >> 12U));
      *at++ = static_cast<char>(0x80 | ((c >> 6U) & 0x3FU));
      *at++ = static_cast<char>(0x80 | (c & 0x3FU));
    } else {
      *at++ = static_cast<char>(0xF0 | (c >> 18U));
      *at++ = static_cast<char>(0x80 | ((c >> 12U) & 0x3FU));
      *at++ = static_cast<char>(0x80 | ((c >> 6U) & 0x3FU));
      *at++ = static_cast<char>(0x80 | (c & 0x3FU));
    }
  }
  *at = '\0';
  return text;
}

}  // namespace

char** commandLineArguments(int& argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr || count < 1) return argv;
  auto** arguments = static_cast<char**>(std::calloc(static_cast<std::size_t>(count) + 1, sizeof(char*)));
  if (arguments == nullptr) return argv;
  for (int i = 0; i < count; ++i) {
    arguments[i] = argumentOf(wide[i]);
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
// process some five seconds after it asked (documented, not tried under
// wine). The copy sees the event within a step of write-back, a third of a
// second of the disk's time, and the rollback, which ends the process
// itself, is one cut and one flush.
constexpr DWORD kCloseGrace = 4500;

// Logoff and shutdown come to a console program only where it is a service
// and has loaded no user32, which shell32 (CommandLineToArgvW) loads: keslo
// never gets them, and Windows ends it there as a kill would. An append
// ended so leaves a torn tail, which the next append cuts off; nothing
// stored before is lost.
BOOL WINAPI onControl(DWORD event) {
  controlArrived = true;
  if (event == CTRL_CLOSE_EVENT) {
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

void HeldSignals::release() {
  if (released_) return;
  released_ = true;
  (void)::SetConsoleCtrlHandler(onControl, FALSE);
  // What Ctrl-C does to a console program that does not handle it.
  if (controlArrived) ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace keslo
