// Names shown on a terminal.
//
// A name may come from an archive, which is outside input, or from a
// command line filled by a glob over downloaded files, and may hold control
// bytes that a terminal obeys: an escape sequence can set the window title,
// clear the screen or write the clipboard, a carriage return or backspace
// can hide the name, a newline can forge a line of the listing. On a
// terminal every name keslo shows (in the listing, in every message, on the
// progress line) is shown as GNU ls shows it by default there, in its
// shell-escape style: a name that would not paste back into bash as one
// word of itself is quoted so that bash reads it back as the same bytes.
// Text goes in single quotes, a quote as \', and each run of bytes that may
// not reach the terminal as $'...', each byte in it as ls writes it: \a,
// \b, \t, \n, \v, \f and \r by letter, any other in three octal digits,
// so that "a", ESC, "b" shows as 'a'$'\033''b' and "a", newline, "b" as
// 'a'$'\n''b'; a name whose only reason for quotes is a single quote goes
// in double quotes ("it's"), and the empty name is ''. A name is quoted for a
// blank, a quote, a backslash, one of !$&()*;<=>?[^`| , a '#' or '~' at its
// start, a '{' or '}' alone, a '{' that opens a brace expansion (a later
// '}' with a ',' or ".." between), or a byte escaped as below. A user can
// copy any name shown into `keslo extract ...`.
//
// Which bytes are escaped follows the encoding of the messages, as ls
// follows the locale's:
//
// - EUC-KR: as ls in a ko_KR.EUC-KR locale. Printable ASCII and the pairs
//   of bytes from 0xA1 to 0xFE that are characters of EUC-KR are shown as
//   they are; 0x00 to 0x1F (tab and newline too), 0x7F and every other byte
//   of 0x80 and up are escaped: a lone byte, a byte of a broken pair, the
//   first byte of a pair that EUC-KR leaves empty (row 0xAD, say), the pairs
//   that only cp949 has, and C1 controls such as 0x9B (CSI), whose single
//   byte a terminal may obey.
// - UTF-8: as ls in the C.UTF-8 locale. The same C0 controls and DEL, and
//   every character that is not printable there (printable.h): the C1
//   range U+0080 to U+009F, the line and paragraph separators U+2028 and
//   U+2029, unassigned code points, noncharacters such as U+FFFE; and every
//   byte that is not part of a valid UTF-8 sequence (an EUC-KR name, a lone
//   0xFF, a sequence cut short, an overlong form, a surrogate, a code point
//   past U+10FFFF), so that the terminal receives valid UTF-8 only, and
//   only characters it draws.
//
// Where ls, by a quirk of its quoting, writes an empty '' before or inside
// the quotes (''$'\001'), keslo leaves it out: the shown name reads back as
// the same bytes, with the same characters escaped.
#pragma once

#include <cstddef>
#include <string_view>

#include "message/charset.h"

namespace keslo {

// Whether `name` is shown quoted: it holds a byte that must not reach a
// terminal raw, or would not read back in bash as itself.
[[nodiscard]] bool needsShellQuoting(std::string_view name, Charset charset);

// The most room that shellQuote needs for a name of `size` bytes: a byte
// escaped alone between two others takes 7, as $'\033', and an empty name 2.
constexpr std::size_t shellQuotedBound(std::size_t size) { return 7 * size + 2; }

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
