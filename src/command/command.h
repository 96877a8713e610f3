// The workers of the three commands. Each prints its own messages and leaves
// the summary of a failed command to the front end.
#pragma once

#include <string_view>

#include "archive/archive.h"

namespace keslo {

// Prints the heading and every stored name, newest first.
void list(const Archive& archive);

// What append and writeEntry return when they failed after the whole
// descriptor was written and could not be sure to cut the entry off again
// (the cut or its sync failed): the archive may still hold the entry, now
// or after a power cut, though it was not reported stored.
inline constexpr int kMayStillHold = -2;

// Copies the file at `name` to the end of the archive under that name.
// Returns 0 once the entry is on the disk; -1 on failure, after which the
// archive is as it was, or ends in a torn tail that the next append cuts
// off; kMayStillHold as above.
[[nodiscard]] int append(Archive& archive, std::string_view name);

// The copying half of append: writes exactly info.size bytes read from
// `source` at info.offset and syncs them, then the descriptor `info` at its
// place, info.offset - 264, and syncs that, and checks that archive.bin
// still names the file written. Returns 0 once all of it is on the disk; on
// failure prints why, puts the archive back to its length before the call
// and returns -1, or kMayStillHold when that cut failed.
[[nodiscard]] int writeEntry(Archive& archive, int source, const FileInfo& info);

// Writes the stored `entry` to the path it is stored under. Returns 0 once
// the file holds exactly the stored bytes, -1 on failure; the archive is
// only read.
[[nodiscard]] int extract(const Archive& archive, const Entry& entry);

}  // namespace keslo
