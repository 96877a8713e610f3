#include "message/charset.h"

#include <string_view>

namespace keslo {
namespace {

// ASCII letters only: the locale has no say in keslo's encoding.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace

Charset charsetNamed(const char* value) {
  if (value == nullptr) return Charset::eucKr;
  const std::string_view name = value;
  return equalIgnoringCase(name, "utf-8") || equalIgnoringCase(name, "utf8") ? Charset::utf8 : Charset::eucKr;
}

}  // namespace keslo
