// The encoding of keslo's messages.
//
// keslo speaks EUC-KR (code page 949) whatever the locale, as scripts expect.
// A user whose terminal is UTF-8 may ask for UTF-8 instead with
// KESLO_CHARSET=UTF-8; main reads the variable once, before anything is
// printed. Names are bytes in either encoding and are never converted; only
// the way a name is shown on a terminal follows the encoding
// (message/shell_quote.h).
#pragma once

namespace keslo {

enum class Charset { eucKr, utf8 };

// The encoding that a value of KESLO_CHARSET asks for: UTF-8 for "UTF-8" or
// "UTF8" in any letter case; EUC-KR for everything else, an unset variable
// (nullptr), an empty one, "EUC-KR", "cp949" and any name keslo does not
// know, so that a mistyped value changes nothing.
[[nodiscard]] Charset charsetNamed(const char* value);

}  // namespace keslo
