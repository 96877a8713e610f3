// What the walk over the descriptors (archive.cc) hands the end rules and
// the repair (repair.cc) where it stops short of a clean end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/archive.h"

namespace keslo {

// The walk has ended at `position`, in the `count` bytes at `bytes`: what an
// unfinished append leaves (`uncommitted`, isUncommittedDescriptor), or else
// fewer bytes than a descriptor takes. `dataStart` is where the data of the
// last descriptor the walk read starts (the first entry's place if none).
// Sets archive.tail; false if the load fails, after saying why. `chunk` is
// the walk's, kLoadChunkSize bytes, which the search for hidden entries
// reuses.
[[nodiscard]] bool endShort(Archive& archive, const Access& access, std::uint64_t dataStart, std::uint64_t position,
                            const unsigned char* bytes, std::size_t count, bool uncommitted, unsigned char* chunk);

// The walk has passed the end of the file inside the newest entry's data,
// whose descriptor starts at `newest`. As endShort.
[[nodiscard]] bool endInData(Archive& archive, const Access& access, std::uint64_t newest, unsigned char* chunk);

// Makes the name that a file made by createFile has just been given survive
// a power cut, with the file's bytes behind it (archive.cc says what each
// file system needs). `wasNamed`: the file had a temporary name before.
[[nodiscard]] bool syncNewName(int fd, bool wasNamed);

// Forgets the newest record of the index: the entry it stands for was cut
// off.
void dropNewestRecord(Index& index);

}  // namespace keslo
