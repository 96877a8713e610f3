// What the Windows side of the platform layer (file_win.cc, terminal_win.cc)
// shares: windows.h as keslo includes it, the handle behind a descriptor,
// the sharing of every file, names in UTF-16, and UTF-8 read a character at
// a time. Included by those files alone.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <optional>
#include <string_view>

namespace keslo::win32 {

// Every file is shared with every other run for reading, writing, renaming
// and removal, so that no run ever blocks another's rename or cut.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The code page of EUC-KR's superset, the Korean Windows console's own.
inline constexpr UINT kCodePageKorean = 949;

// The handle behind a descriptor of the C runtime.
inline HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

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

// The character at `at` in `text`, and in `size` its length; nothing where
// the bytes there are not valid UTF-8 (an overlong form, a surrogate, past
// U+10FFFF, cut short).
inline std::optional<char32_t> characterAt(std::string_view text, std::size_t at, std::size_t& size) {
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

inline bool isValidUtf8(std::string_view text) {
  std::size_t size = 0;
  for (std::size_t at = 0; at < text.size(); at += size) {
    if (!characterAt(text, at, size)) return false;
  }
  return true;
}

}  // namespace keslo::win32
