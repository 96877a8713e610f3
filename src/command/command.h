// The workers of the three commands. Each prints its own messages and leaves
// the summary of a failed command to the front end.
#pragma once

#include <string_view>

#include "archive/archive.h"

namespace keslo {

// Prints the heading and every stored name, newest first.
void list(const Archive& archive);

// Copies the file at `name` to the end of the archive under that name.
// Returns 0 once the entry is on the disk; -1 on failure, after which the
// archive is exactly as it was.
[[nodiscard]] int append(Archive& archive, std::string_view name);

// The copying half of append: writes exactly info.size bytes read from
// `source` at info.offset and syncs them, then the descriptor `info` at its
// place, info.offset - 264, and syncs that. Returns 0 once all of it is on
// the disk; on failure prints why, puts the archive back to its length
// before the call and returns -1.
[[nodiscard]] int writeEntry(Archive& archive, int source, const FileInfo& info);

// Writes the stored `entry` to the path it is stored under. Returns 0 once
// the file holds exactly the stored bytes, -1 on failure; the archive is
// only read.
[[nodiscard]] int extract(const Archive& archive, const Entry& entry);

}  // namespace keslo
