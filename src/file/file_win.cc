// The Windows side of file.h (built with mingw-w64), with Windows's own
// calls.
//
// Descriptors are the C runtime's, each wrapping a handle from CreateFileW
// (_open_osfhandle), so that the code above sees the same ints as on POSIX;
// every read, write, lock and sync goes to the handle itself, never through
// the runtime's text mode. Names are UTF-8 bytes above this layer, as keslo
// stores them, and UTF-16 below it: every name goes back to UTF-16 for the
// system (win32.h).
#include "file/win32.h"
// windows.h first, through win32.h.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string_view>

#include "file/file.h"
#include "file/terminal.h"

namespace keslo {

using win32::characterAt;
using win32::handleOf;
using win32::isValidUtf8;
using win32::kShareAll;
using win32::WideName;

const int kOpenBinary = _O_BINARY;

const bool kBackslashSeparates = true;

namespace {

// Largest transfer asked of one call: ReadFile and WriteFile count in DWORD.
constexpr std::size_t kMaxTransfer = 1U << 30;

// Locks are mandatory on Windows: a locked range cannot be read by anyone
// else. So the lock is on one byte far past the end of any archive (the
// format keeps them under 4 GiB), which no one reads or writes.
constexpr std::uint64_t kLockOffset = std::uint64_t{1} << 40;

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

// Windows has no such call that takes descriptors: the caller copies.
std::uint64_t copyInSystem(int /*from*/, std::uint64_t /*fromOffset*/, int /*to*/, std::uint64_t /*toOffset*/,
                           std::uint64_t /*size*/) {
  return 0;
}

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
// one that waits for a range of it: each step is sent with a flush of the
// file's data (flushDataOnly, else FlushFileBuffers), which writes all of
// the file that is not yet on the disk, and waits. So
// the steps hold off the copy while the disk takes them, where on Linux it
// goes on meanwhile; in return what is not on the disk stays under a step,
// and Ctrl-C or the closing of the window is seen within one, as on Linux.
// The end of a copy is not flushed apart: the sync that follows at once
// sends it.
void startWriteBack(int /*fd*/, std::uint64_t /*offset*/, std::uint64_t /*size*/) {}

namespace {

// How long a step of write-back should take the disk, in nanoseconds.
constexpr std::int64_t kStepTime = 1000000000 / 3;

// Writes the file's data from the cache to the disk and waits, as
// sync_file_range does on Linux: NtFlushBuffersFileEx (Windows 8 and later)
// with FLUSH_FLAGS_FILE_DATA_ONLY and FLUSH_FLAGS_NO_SYNC, which leave the
// file's metadata and the drive's own cache alone. False where ntdll has no
// such call (Windows 7, wine) or the file system refuses it (it is NTFS's
// and ReFS's): FlushFileBuffers then, which flushes those too.
bool flushDataOnly(HANDLE handle) {
  using Flush = LONG(NTAPI*)(HANDLE, ULONG, void*, ULONG, void*);
  // IO_STATUS_BLOCK: a status as wide as a pointer, then a count, which
  // the call fills in and keslo does not read.
  struct IoStatus {
    // cppcheck-suppress unusedStructMember
    void* status;
    // cppcheck-suppress unusedStructMember
    ULONG_PTR information;
  };
  constexpr ULONG kFileDataOnly = 0x1;
  constexpr ULONG kNoSync = 0x2;
  static const auto flush = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const FARPROC found = ntdll != nullptr ? ::GetProcAddress(ntdll, "NtFlushBuffersFileEx") : nullptr;
    return reinterpret_cast<Flush>(reinterpret_cast<void (*)()>(found));
  }();
  IoStatus status{};
  return flush != nullptr && flush(handle, kFileDataOnly | kNoSync, nullptr, 0, &status) >= 0;
}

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
  if (!flushDataOnly(handleOf(fd_)) && ::FlushFileBuffers(handleOf(fd_)) == 0) {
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
Fd fileOnADisk(Fd opened) {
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
      return fileOnADisk(openHandle(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, _O_RDWR));
    case OpenFor::writing:
      return fileOnADisk(openHandle(path, GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, _O_WRONLY));
    case OpenFor::writingNew:
      return fileOnADisk(openHandle(path, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, _O_WRONLY));
    case OpenFor::writingAnyCreated:
      return fileOnADisk(openHandle(path, GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, _O_WRONLY));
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

}  // namespace keslo
