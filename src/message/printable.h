// Whether a terminal shows a character: the set that ls leaves unescaped in
// a UTF-8 locale, and the pairs of bytes that ls leaves unescaped in an
// EUC-KR one.
#pragma once

namespace keslo {

// Whether the code point `c` is shown as it is in a name on a UTF-8
// terminal: false for controls (C0, DEL, C1), separators that end a line,
// unassigned code points, noncharacters, surrogates and anything past
// U+10FFFF.
[[nodiscard]] bool isPrintableCodePoint(char32_t c);

// Whether the pair of bytes `lead`, `trail`, each from 0xA1 to 0xFE, is a
// character of EUC-KR (KS X 1001) and so shown as it is on an EUC-KR
// terminal: false for the rows and cells that the standard leaves empty or
// to the user.
[[nodiscard]] bool isPrintableEucKrPair(unsigned char lead, unsigned char trail);

}  // namespace keslo
