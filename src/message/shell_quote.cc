#include "message/shell_quote.h"

namespace keslo {
namespace {

// How many bytes of the control at name[i] there are: 1 for 0x00 to 0x1F
// and 0x7F, 2 for a C1 control in UTF-8, 0 where there is none.
std::size_t controlAt(std::string_view name, std::size_t i) {
  const auto byte = static_cast<unsigned char>(name[i]);
  if (byte < 0x20 || byte == 0x7F) return 1;
  if (byte != 0xC2 || i + 1 == name.size()) return 0;
  const auto next = static_cast<unsigned char>(name[i + 1]);
  return next >= 0x80 && next <= 0x9F ? 2 : 0;
}

char* putOctal(unsigned char byte, char* at) {
  *at++ = '\\';
  *at++ = static_cast<char>('0' + (byte >> 6));
  *at++ = static_cast<char>('0' + ((byte >> 3) & 7));
  *at++ = static_cast<char>('0' + (byte & 7));
  return at;
}

}  // namespace

bool needsShellQuoting(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (controlAt(name, i) != 0) return true;
  }
  return false;
}

std::size_t shellQuote(std::string_view name, char* to) {
  char* at = to;
  std::size_t i = 0;
  while (i < name.size()) {
    if (controlAt(name, i) != 0) {
      *at++ = '$';
      *at++ = '\'';
      for (std::size_t count = 0; i < name.size() && (count = controlAt(name, i)) != 0;) {
        for (; count > 0; --count) at = putOctal(static_cast<unsigned char>(name[i++]), at);
      }
      *at++ = '\'';
    } else if (name[i] == '\'') {
      *at++ = '\\';
      *at++ = '\'';
      ++i;
    } else {
      *at++ = '\'';
      for (; i < name.size() && name[i] != '\'' && controlAt(name, i) == 0; ++i) *at++ = name[i];
      *at++ = '\'';
    }
  }
  return static_cast<std::size_t>(at - to);
}

}  // namespace keslo
