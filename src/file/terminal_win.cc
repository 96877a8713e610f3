// The Windows side of terminal.h and held_signals.h (built with mingw-w64):
// the console, which is given UTF-16 so that it reads whatever its code
// page, names in a file or a pipe in code page 949, the clock, the progress
// line's thread, the command line and the environment read as UTF-16 and
// turned into UTF-8, the standard descriptors, and Ctrl-C and the closing
// of the console window held while a run writes.
#include "file/win32.h"
// windows.h first, through win32.h: shellapi.h needs its types.
#include <fcntl.h>
#include <process.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string_view>

#include "file/file.h"
#include "file/held_signals.h"
#include "file/terminal.h"

namespace keslo {

using win32::characterAt;
using win32::handleOf;
using win32::isValidUtf8;
using win32::kCodePageKorean;
using win32::kShareAll;
using win32::WideName;

namespace {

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

}  // namespace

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
  const WideName wide(name, false);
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
