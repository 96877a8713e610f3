// The open archive: archive.bin, locked for the run, with an index of its
// entries loaded from the descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "archive/format.h"
#include "file/buffer.h"
#include "file/file.h"

namespace keslo {

inline constexpr const char* kArchiveFileName = "archive.bin";

// What a run asks of the archive.
struct Access {
  bool update = false;  // an exclusive lock, for append; else a shared one
  // Keep the way back to every entry (list: a Trail), or load only the
  // newest of those stored under `name` into the index (append and extract
  // need no other), so that no run's memory grows with the number of
  // entries.
  bool wholeIndex = false;
  std::string_view name;
};

// One entry as the commands see it.
struct Entry {
  std::string_view name;  // as stored: up to its NUL, or the whole field
  std::uint32_t size = 0;
  // Where the data starts: the descriptor's offset, which keslo always
  // writes as the descriptor's own position + 264. An offset that says
  // anything else is damage, and is kept as kDamagedOffset.
  std::uint32_t offset = 0;
};
// No data starts at 0, which holds the header.
inline constexpr std::uint32_t kDamagedOffset = 0;

// The entries of the index in the order they were loaded, oldest first,
// each with only what the commands use; names are stored back to back, the
// end of one being the start of the next.
struct Index {
  struct Record {
    std::uint32_t nameStart = 0;  // in `names`
    std::uint32_t size = 0;
    std::uint32_t offset = 0;  // as Entry::offset
  };
  GrowingArray<Record> records;
  GrowingArray<char> names;
};

// The span of the archive that one segment of a Trail covers, at most: its
// descriptors are read again with one read of at most this many bytes.
inline constexpr std::size_t kSegmentSpan = std::size_t{256} * 1024;

// Every entry, for list, without holding them all: the walk keeps where each
// run of descriptors that fits in kSegmentSpan bytes (a segment) starts and
// ends, and a copy of the newest descriptor. A listing reads each segment's
// descriptors again, from the newest segment back, one read each, and keeps
// no more than one segment's positions. That is about 12 bytes for every
// 256 KiB of the archive, whatever the number of entries.
//
// The bytes read again are those that no keslo run changes once the walk
// has found them: an append writes after the end, or cuts a torn tail off
// and writes in its place, which is at most the newest descriptor the walk
// read (a descriptor whose data runs past the end of the file). Only that
// one is kept, as it was read.
struct Trail {
  struct Segment {
    std::uint32_t start = 0;  // of its oldest descriptor
    std::uint32_t end = 0;    // where its newest descriptor ends
    std::uint32_t first = 0;  // the number of entries before it
  };
  GrowingArray<Segment> segments;  // oldest first
  std::size_t count = 0;           // of all the entries, the newest among them
  std::uint64_t newestPosition = 0;
  unsigned char newest[kInfoSize] = {};

  // The segment that listedRun or listedEntry read last, and where each of
  // its descriptors starts in `window`: every descriptor in a segment takes
  // 264 bytes of its span at least, so kSegmentSpan / 264 of them at most.
  // The window is the walk's own chunk, kept, so that listing takes no
  // memory of its own once it has started to print.
  mutable Buffer window;
  mutable std::size_t loaded = SIZE_MAX;
  mutable std::uint32_t at[kSegmentSpan / kInfoSize] = {};
};

// How the walk over the entries found the end of the archive.
enum class Tail {
  // The newest entry ends exactly where the file does.
  clean,
  // An append was cut off: after the last complete entry, whose descriptor
  // checks out (or after the header), come NULs or some sectors of a
  // descriptor (this keslo writes the data first), or a fragment of a
  // descriptor, or a descriptor whose data runs past the end of the file
  // (what a keslo that wrote the descriptor first left). The next append
  // keeps it aside and cuts it off.
  torn,
  // Anything else: append refuses to write after it.
  damaged,
};

struct Archive {
  // Made with malloc, as every heap block of keslo is (file/buffer.h), so
  // that making one cannot abort when memory runs out. Both forms of new are
  // noexcept, so either gives nullptr then instead of throwing.
  static void* operator new(std::size_t size) noexcept { return std::malloc(size); }
  static void* operator new(std::size_t size, const std::nothrow_t& /*unused*/) noexcept { return std::malloc(size); }
  static void operator delete(void* memory) noexcept { std::free(memory); }
  static void operator delete(void* memory, const std::nothrow_t& /*unused*/) noexcept { std::free(memory); }

  ArchiveHeader header;
  // archive.bin, locked; open for reading and writing for an append, for
  // reading alone for any other run that did not create it.
  Fd fp;
  Index fileList;            // the entries this run asked for (see Access)
  Trail trail;               // for list, every entry (see Access)
  std::uint64_t length = 0;  // of archive.bin, as loaded or as repaired
  Tail tail = Tail::clean;
  // Where the complete entries end: the whole file when the tail is clean,
  // the start of the cut-off entry when it is torn.
  std::uint64_t completeLength = kFirstEntryPosition;
  // The cut-off entry's name, when the whole of it made it to the file.
  std::optional<NameCopy> tornName;
  // Whether this run cut a torn tail off: the next append then first writes
  // NULs in the place of its descriptor (command/append.cc).
  bool cut = false;
};

// Opens archive.bin, or creates it with a fresh header when there is none,
// locks it as `access` asks (waiting for any run that holds a conflicting
// lock), and opens and locks it again if archive.bin names another file
// once the lock is held (another program renamed one over it meanwhile);
// checks the header and loads the index. On failure prints the
// reason, if any, and returns nullptr; an existing file is never modified.
[[nodiscard]] std::unique_ptr<Archive> initialize(const Access& access);

// Releases the index, closes the archive (dropping the lock) and the Archive.
void finalize(std::unique_ptr<Archive> archive);

// Drops the lock early, once the run no longer reads or writes the archive.
void releaseLock(Archive& archive);

// Cuts a torn tail off, back to the end of the last complete entry, and
// says so; a clean or damaged archive is left alone. Every byte the cut
// removes but a tail of NULs is first kept in a new file beside archive.bin,
// archive.bin.cut-N (repair.cc), which the message names. False, after
// saying so, if that file could not be made (the archive is then as it was)
// or the cut or its sync failed (a failed write: the archive is not
// damaged).
[[nodiscard]] bool repairTornTail(Archive& archive);

// The number of entries this run asked for (see Access), and the k-th of
// them, counting from the newest (0). For list the entry is read again from
// the archive, a segment of the Trail at a time; its name stays valid until
// the next call. Nothing if it could not be read there again, or the bytes
// read no longer lead where the walk went (another program wrote there).
[[nodiscard]] std::size_t entryCount(const Archive& archive);
[[nodiscard]] std::optional<Entry> listedEntry(const Archive& archive, std::size_t k);

// The entries of list, a run at a time: the descriptors at bytes + at[i]
// for i below count, oldest first, each read in place (storedName). A
// listing of millions of entries makes no Entry of each.
struct ListedRun {
  const unsigned char* bytes = nullptr;
  const std::uint32_t* at = nullptr;
  std::size_t count = 0;
};

// The runs of the entries that list shows (see Access), and the r-th of
// them counting from the newest (0): the newest entry alone, then each
// segment of the Trail, newest first, read again from the archive. Their
// entries from the newest run's newest to the oldest run's oldest are those
// of listedEntry from 0 on; a run stays valid until the next call. Nothing
// where listedEntry would give nothing for one of its entries.
[[nodiscard]] std::size_t listedRunCount(const Archive& archive);
[[nodiscard]] std::optional<ListedRun> listedRun(const Archive& archive, std::size_t r);

// As listedEntry, with an entry that could not be read given as an empty
// name at kDamagedOffset.
[[nodiscard]] Entry entryAt(const Archive& archive, std::size_t k);

// The newest entry stored under exactly `name`, byte for byte, or nothing
// (also when, for list, the entries could not be read again).
[[nodiscard]] std::optional<Entry> findEntry(const Archive& archive, std::string_view name);

[[nodiscard]] bool isExist(const Archive& archive, std::string_view name);

}  // namespace keslo
