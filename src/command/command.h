// The workers of the three commands. Each prints its own messages and leaves
// the summary of a failed command to the front end.
#pragma once

#include <string_view>

#include "archive/archive.h"

namespace keslo {

// Prints the heading and every stored name, newest first.
void list(const Archive& archive);

// Copies the file at `name` to the end of the archive under that name.
// Returns 0 on success; -1 on failure, after which the archive is exactly
// as it was.
[[nodiscard]] int append(Archive& archive, std::string_view name);

// Writes the entry stored under `name` to that path. Returns 0 on success,
// -1 on failure; the archive is only read.
[[nodiscard]] int extract(Archive& archive, std::string_view name);

}  // namespace keslo
