#include "message/shell_quote.h"

#include <algorithm>
#include <array>

#include "message/printable.h"

namespace keslo {
namespace {

// What shellQuote takes as one: a character of the encoding, or a single
// byte that is none, and whether it is shown escaped.
struct Unit {
  std::size_t length;
  bool escaped;
};

bool isContinuation(std::string_view name, std::size_t i) {
  return i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80;
}

// The length of the valid UTF-8 sequence that starts at name[i], or 0: the
// shortest form only, no surrogates (U+D800 to U+DFFF) and nothing past
// U+10FFFF.
std::size_t utf8SequenceAt(std::string_view name, std::size_t i) {
  const auto lead = static_cast<unsigned char>(name[i]);
  if (lead < 0x80) return 1;
  if (lead < 0xC2 || lead > 0xF4) return 0;
  const std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  for (std::size_t k = 1; k < length; ++k) {
    if (!isContinuation(name, i + k)) return 0;
  }
  // The second byte is narrower where the first alone would allow an
  // overlong form, a surrogate or a code point past U+10FFFF.
  const auto second = static_cast<unsigned char>(name[i + 1]);
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
      (lead == 0xF4 && second > 0x8F)) {
    return 0;
  }
  return length;
}

bool isC0OrDelete(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// The code point of the valid UTF-8 sequence of `length` bytes at name[i].
char32_t codePointAt(std::string_view name, std::size_t i, std::size_t length) {
  const auto lead = static_cast<unsigned char>(name[i]);
  char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1FU : length == 3 ? lead & 0x0FU : lead & 0x07U;
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3FU);
  return c;
}

bool isEucKrByte(std::string_view name, std::size_t i) {
  return i < name.size() && static_cast<unsigned char>(name[i]) >= 0xA1 && static_cast<unsigned char>(name[i]) <= 0xFE;
}

Unit unitAt(std::string_view name, std::size_t i, Charset charset) {
  if (isC0OrDelete(static_cast<unsigned char>(name[i]))) return {1, true};
  if (charset == Charset::eucKr) {
    if (static_cast<unsigned char>(name[i]) < 0x80) return {1, false};
    const bool pair =
        isEucKrByte(name, i) && isEucKrByte(name, i + 1) &&
        isPrintableEucKrPair(static_cast<unsigned char>(name[i]), static_cast<unsigned char>(name[i + 1]));
    return pair ? Unit{2, false} : Unit{1, true};
  }
  const std::size_t length = utf8SequenceAt(name, i);
  if (length == 0) return {1, true};
  return {length, !isPrintableCodePoint(codePointAt(name, i, length))};
}

// Whether the '{' at name[i] starts what bash expands into several words
// (x{a,b} into xa xb, x{1..3} into x1 x2 x3): a later '}' with a ',' or
// ".." between them. Any such name is quoted, expanded by bash or not.
bool opensBraceExpansion(std::string_view name, std::size_t i) {
  const std::size_t close = name.find('}', i + 1);
  if (close == std::string_view::npos) return false;
  for (std::size_t k = i + 1; k < close; ++k) {
    if (name[k] == ',' || (name[k] == '.' && name[k + 1] == '.')) return true;
  }
  return false;
}

// Whether the byte at name[i] makes bash read the name as something else
// than one word of itself: a blank, a quote, an expansion, a glob, an
// operator; '#' and '~' only at the start of a word, '{' and '}' only alone
// or around a brace expansion. The same bytes as GNU ls quotes in its
// shell-escape style, and the braces that ls leaves bare though bash
// expands them.
bool isShellSpecial(std::string_view name, std::size_t i) {
  switch (name[i]) {
    case '{':
      return name.size() == 1 || opensBraceExpansion(name, i);
    case '}':
      return name.size() == 1;
    case '#':
    case '~':
      return i == 0;
    case ' ':
    case '!':
    case '"':
    case '$':
    case '&':
    case '(':
    case ')':
    case '*':
    case ';':
    case '<':
    case '=':
    case '>':
    case '?':
    case '[':
    case '\\':
    case '^':
    case '`':
    case '|':
    case '\'':
      return true;
    default:
      return false;
  }
}

// Whether `name`, which holds no escaped byte, can go between double quotes
// as it is: as ls does, a name whose only reason for quotes is a single
// quote (with spaces, letters and the like) is shown as "it's".
bool fitsDoubleQuotes(std::string_view name) {
  bool quote = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\'') {
      quote = true;
    } else if (name[i] != ' ' && name[i] != '{' && !(i == 0 && (name[i] == '#' || name[i] == '~')) &&
               isShellSpecial(name, i)) {
      return false;
    }
  }
  return quote;
}

// Writes one escaped byte as ls writes it: \a \b \t \n \v \f \r by letter,
// every other byte in three octal digits.
char* putEscaped(unsigned char byte, char* at) {
  *at++ = '\\';
  if (byte >= '\a' && byte <= '\r') {
    *at++ = "abtnvfr"[byte - '\a'];
    return at;
  }
  *at++ = static_cast<char>('0' + (byte >> 6));
  *at++ = static_cast<char>('0' + ((byte >> 3) & 7));
  *at++ = static_cast<char>('0' + (byte & 7));
  return at;
}

bool hasEscaped(std::string_view name, Charset charset) {
  for (std::size_t i = 0; i < name.size();) {
    const Unit unit = unitAt(name, i, charset);
    if (unit.escaped) return true;
    i += unit.length;
  }
  return false;
}

// The bytes that make no name quoted, wherever they stand and in either
// encoding: printable ASCII but the blank and every byte that isShellSpecial
// can take as special, '#', '~' and the braces among them.
constexpr auto kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int byte = 0x21; byte < 0x7F; ++byte) plain[static_cast<std::size_t>(byte)] = true;
  for (const char special : std::string_view("!\"#$&'()*;<=>?[\\^`{|}~")) {
    plain[static_cast<unsigned char>(special)] = false;
  }
  return plain;
}();

// Whether `name` is made of plain bytes alone, as nearly every name is: one
// look at a table for each byte, before the rule is asked byte by byte.
bool isPlain(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char byte) { return kPlainBytes[static_cast<unsigned char>(byte)]; });
}

}  // namespace

bool needsShellQuoting(std::string_view name, Charset charset) {
  if (name.empty()) return true;
  if (isPlain(name)) return false;
  for (std::size_t i = 0; i < name.size();) {
    const Unit unit = unitAt(name, i, charset);
    if (unit.escaped || isShellSpecial(name, i)) return true;
    i += unit.length;
  }
  return false;
}

std::size_t shellQuote(std::string_view name, char* to, Charset charset) {
  char* at = to;
  if (name.empty() || (fitsDoubleQuotes(name) && !hasEscaped(name, charset))) {
    *at++ = name.empty() ? '\'' : '"';
    at = std::copy(name.begin(), name.end(), at);
    *at++ = name.empty() ? '\'' : '"';
    return static_cast<std::size_t>(at - to);
  }
  std::size_t i = 0;
  while (i < name.size()) {
    Unit unit = unitAt(name, i, charset);
    if (unit.escaped) {
      *at++ = '$';
      *at++ = '\'';
      for (; i < name.size() && (unit = unitAt(name, i, charset)).escaped; i += unit.length) {
        for (std::size_t k = 0; k < unit.length; ++k) at = putEscaped(static_cast<unsigned char>(name[i + k]), at);
      }
      *at++ = '\'';
    } else if (name[i] == '\'') {
      *at++ = '\\';
      *at++ = '\'';
      ++i;
    } else {
      *at++ = '\'';
      for (; i < name.size() && name[i] != '\'' && !(unit = unitAt(name, i, charset)).escaped; i += unit.length) {
        at = std::copy_n(name.data() + i, unit.length, at);
      }
      *at++ = '\'';
    }
  }
  return static_cast<std::size_t>(at - to);
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8SequenceAt(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::size_t shellQuotePiece(std::string_view name, std::size_t most, Charset charset) {
  std::size_t end = 0;
  while (end < name.size()) {
    const std::size_t length = unitAt(name, end, charset).length;
    if (end + length > most) break;
    end += length;
  }
  return end;
}

}  // namespace keslo
