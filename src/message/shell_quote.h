// Names from an archive, shown on a terminal.
//
// An archive is outside input, and a stored name may hold control bytes
// that a terminal obeys: an escape sequence can set the window title, clear
// the screen or write the clipboard, a carriage return or backspace can hide
// the name, a newline can forge a line of the listing. On a terminal such a
// name is shown quoted the way a POSIX shell reads it back as the same
// bytes, in the shell-escape style of GNU ls: text in single quotes, a quote
// as \', and each run of control bytes as $'\ooo...', so that
// "a", ESC, "b" shows as 'a'$'\033''b'. A user can copy it into
// `keslo extract ...`. Every other name, spaces and bytes of 0x80 and up
// (EUC-KR, cp949 and UTF-8 Korean) included, is shown exactly as stored.
#pragma once

#include <cstddef>
#include <string_view>

namespace keslo {

// Whether `name` holds a byte that must not reach a terminal raw: 0x00 to
// 0x1F (tab and newline too), 0x7F, or a C1 control in its UTF-8 form
// (0xC2 followed by 0x80 to 0x9F).
[[nodiscard]] bool needsShellQuoting(std::string_view name);

// The most room that shellQuote needs for a name of `size` bytes: a control
// byte alone between two others takes 7, as $'\033'.
constexpr std::size_t shellQuotedBound(std::size_t size) { return 7 * size; }

// Writes `name`, quoted as above, at `to`, which has room for
// shellQuotedBound(name.size()) bytes; returns the length written.
std::size_t shellQuote(std::string_view name, char* to);

}  // namespace keslo
