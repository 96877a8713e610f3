/*
 * Collects redirected output in a caller's string until a null sink ends it.
 */
#include <string>

#include "message/output.h"

namespace keslo {
namespace {

std::string* captured = nullptr;

void appendCaptured(std::string_view bytes) { captured->append(bytes); }

}  // namespace

void captureOutput(std::string* sink, bool terminal) {
  redirectOutput(nullptr, false);
  // Set before appendCaptured is installed, since that dereferences it.
  captured = sink;
  if (sink != nullptr) redirectOutput(appendCaptured, terminal);
}

}  // namespace keslo
