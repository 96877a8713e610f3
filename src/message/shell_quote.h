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
// `keslo extract ...`.
//
// Which bytes are escaped follows the encoding of the messages, as ls
// follows the locale's:
//
// - EUC-KR: 0x00 to 0x1F (tab and newline too), 0x7F, and a C1 control in
//   its UTF-8 form (0xC2 followed by 0x80 to 0x9F). Every other name,
//   spaces and bytes of 0x80 and up (EUC-KR, cp949 and UTF-8 Korean)
//   included, is shown exactly as stored.
// - UTF-8: the same controls, U+0080 to U+009F being the C1 range, and
//   every byte that is not part of a valid UTF-8 sequence (an EUC-KR name, a
//   lone 0xFF, a sequence cut short, an overlong form, a surrogate, a code
//   point past U+10FFFF), so that the terminal receives valid UTF-8 only.
//   A valid UTF-8 name without controls is shown exactly as stored.
#pragma once

#include <cstddef>
#include <string_view>

#include "message/charset.h"

namespace keslo {

// Whether `name` holds a byte that must not reach a terminal raw.
[[nodiscard]] bool needsShellQuoting(std::string_view name, Charset charset);

// The most room that shellQuote needs for a name of `size` bytes: a byte
// escaped alone between two others takes 7, as $'\033'.
constexpr std::size_t shellQuotedBound(std::size_t size) { return 7 * size; }

// Writes `name`, quoted as above, at `to`, which has room for
// shellQuotedBound(name.size()) bytes; returns the length written.
std::size_t shellQuote(std::string_view name, char* to, Charset charset);

// Whether `text` is valid UTF-8 throughout, as the UTF-8 rule above takes
// it: the shortest forms only, no surrogates, nothing past U+10FFFF.
[[nodiscard]] bool isValidUtf8(std::string_view text);

// How much of `name`, at most `most` bytes (4 or more), can be quoted apart
// from the rest without cutting a character or an escaped control in two,
// so that the pieces quoted one after another show as the whole name would.
[[nodiscard]] std::size_t shellQuotePiece(std::string_view name, std::size_t most, Charset charset);

}  // namespace keslo
