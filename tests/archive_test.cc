// Unit tests of the archive format, the loader and lookup.
#include "archive/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include "archive/dead_ends.h"
#include "command/command.h"
#include "file/file.h"
#include "message/output.h"
#include "support.h"

namespace keslo::test {
namespace {

// Runs the loader in a scratch directory holding `bytes` as archive.bin,
// with output captured.
class Loader : public ::testing::Test {
 protected:
  Loader() : here(dir.path()) { captureOutput(&out); }
  ~Loader() override { captureOutput(nullptr); }

  static constexpr Access kWhole{false, true, {}};

  std::unique_ptr<Archive> load(const std::string& bytes, const Access& access = kWhole) {
    writeFile("archive.bin", bytes);
    out.clear();
    return initialize(access);
  }
  static std::vector<std::string> names(const Archive& archive) {
    std::vector<std::string> result;
    for (std::size_t k = 0; k < entryCount(archive); ++k) result.emplace_back(entryAt(archive, k).name);
    return result;
  }

  TempDir dir;
  InDirectory here;
  std::string out;
};

TEST(Format, DescriptorBytesAreLittleEndianFieldByField) {
  FileInfo info;
  std::memcpy(info.name, "a.txt", 5);
  info.size = 0x0A0B0C0D;
  info.offset = 268;
  unsigned char bytes[kInfoSize];
  encodeInfo(info, bytes);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), kInfoSize), descriptorBytes("a.txt", 0x0A0B0C0D, 268));
  FileInfo back = decodeInfo(bytes);
  EXPECT_EQ(storedName(back), "a.txt");
  EXPECT_EQ(back.size, 0x0A0B0C0DU);
  EXPECT_EQ(back.offset, 268U);

  unsigned char header[kHeaderSize];
  encodeHeader(ArchiveHeader{kMagic, kVersion}, header);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(header), kHeaderSize), std::string("XQ\x01\x00", 4));
}

TEST(Format, StoredNameStopsAtTheFieldWithoutANul) {
  FileInfo info;
  std::memset(info.name, 'q', kNameSize);
  EXPECT_EQ(storedName(info), std::string(kNameSize, 'q'));
  info.name[3] = '\0';
  EXPECT_EQ(storedName(info), "qqq");
}

// Lookup compares without taking the stored name out of its field first; it
// must agree with storedName exactly.
TEST(Format, IsStoredNameMatchesTheWholeStoredName) {
  const std::string full(kNameSize, 'q');
  struct Case {
    std::string field;  // the name field's bytes, zero-padded to 256
    std::string name;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"a.txt", "a.txt", true},
      {"a.txt", "a.tx", false},
      {"a.txt", "a.txt2", false},
      {"a.txt", "A.txt", false},
      {"", "", true},
      {"", "x", false},
      {full, full, true},
      {full, full.substr(1), false},
      {full, full + "q", false},
      {full.substr(1), full, false},
      {"a", std::string("a\0", 2), false},
      {std::string("a\0b", 3), std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field.substr(0, 10) + " / " + c.name.substr(0, 10));
    FileInfo info;
    std::memcpy(info.name, c.field.data(), c.field.size());
    EXPECT_EQ(isStoredName(info, c.name), c.expected);
    EXPECT_EQ(storedName(info) == c.name, c.expected);
  }
  // The name of a run without one (an unknown command) has no bytes at all,
  // not even a pointer to them.
  FileInfo unnamed;
  EXPECT_TRUE(isStoredName(unnamed, std::string_view{}));
  std::memcpy(unnamed.name, "a", 1);
  EXPECT_FALSE(isStoredName(unnamed, std::string_view{}));
}

// What an append cut off in its descriptor may leave, and nothing else: the
// bytes keslo writes at that position, cut anywhere. Near 4 GiB no
// descriptor fits at all, so no fragment there is one of keslo's.
TEST(Format, CouldBeWrittenAtAcceptsOnlyPrefixesOfWhatKesloWrites) {
  constexpr std::uint64_t kLastPlace = (std::uint64_t{1} << 32) - 264 - 2;  // room for one byte of data
  const std::string at4 = descriptorBytes("a.txt", 10, 268);
  const std::string last = descriptorBytes("z", 1, static_cast<std::uint32_t>(kLastPlace + 264));
  struct Case {
    const char* what;
    std::string bytes;
    std::uint64_t position;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"a name cut short", "a.t", 4, true},
      {"a name and some of its NULs", at4.substr(0, 100), 4, true},
      {"up to the size", at4.substr(0, 256), 4, true},
      {"into the offset", at4.substr(0, 262), 4, true},
      {"the whole descriptor", at4, 4, true},
      {"the last place with room for an entry", last.substr(0, 3), kLastPlace, true},
      {"the whole descriptor at the last place", last, kLastPlace, true},
      {"no byte of data would fit", last.substr(0, 3), kLastPlace + 1, false},
      {"no byte of data would fit, no NUL yet", "zzz", kLastPlace + 1, false},
      {"a field cut just before 4 GiB", "zzz", (std::uint64_t{1} << 32) - 10, false},
      {"an empty name", std::string(10, '\0'), 4, false},
      {"a byte after the NUL", std::string("a\0b", 3), 4, false},
      {"a whole name field without a NUL", std::string(256, 'n'), 4, false},
      {"size 0", descriptorBytes("a", 0, 268).substr(0, 260), 4, false},
      {"data that would reach 4 GiB", descriptorBytes("a", 0xFFFFFFFFU - 267U, 268).substr(0, 260), 4, false},
      {"an offset byte that is not the position's", descriptorBytes("a", 10, 269).substr(0, 261), 4, false},
      {"the offset of another position", at4, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(couldBeWrittenAt(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), c.position),
              c.expected);
  }
}

// What the walk meets where it expects a descriptor, and whether that is
// what an append leaves when it stops before its descriptor is whole: the
// data is synced before the descriptor is written, so a power cut leaves
// NULs there, or only some 512-byte sectors of the descriptor.
TEST(Format, IsUncommittedDescriptorAcceptsWhatAnUnfinishedAppendLeaves) {
  // A descriptor at 400 spans the sector boundary at 512: 112 bytes of its
  // name fall before it, the rest of the name and both fields after it.
  constexpr std::uint64_t kSpanning = 400;
  constexpr std::uint64_t kLength = kSpanning + 264 + 50;  // 50 bytes of data to the end
  const std::string whole = descriptorBytes("name", 50, kSpanning + 264);
  const std::string firstShare = whole.substr(0, 112) + std::string(152, '\0');
  const std::string secondShare = std::string(112, '\0') + whole.substr(112);
  // At 250 a whole descriptor leaves only the two high bytes of its offset,
  // 514, after the boundary: NULs, as keslo writes them.
  const std::string nearBoundary = descriptorBytes("b", 10, 514);
  struct Case {
    const char* what;
    std::string bytes;
    std::uint64_t position;
    std::uint64_t length;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"one NUL at the end", std::string(1, '\0'), 4, 5, true},
      {"263 NULs at the end", std::string(263, '\0'), 4, 267, true},
      {"264 NULs at the end", std::string(264, '\0'), 4, 268, true},
      {"NULs in front of data", std::string(264, '\0'), 4, 5000, true},
      {"the first sector's share alone", firstShare, kSpanning, kLength, true},
      {"the second sector's share alone", secondShare, kSpanning, kLength, true},
      {"the whole descriptor", whole, kSpanning, kLength, false},
      {"a whole descriptor whose last sector's share is NUL", nearBoundary, 250, 524, false},
      {"a share whose size does not reach the end", secondShare, kSpanning, kLength + 1, false},
      {"a share whose offset is another position's", secondShare, kSpanning - 1, kLength - 1, false},
      {"a first share that starts with NUL", std::string("\0x", 2) + std::string(262, '\0'), kSpanning, kLength, false},
      {"a byte after the name's NUL", std::string("a\0b", 3) + std::string(261, '\0'), kSpanning, kLength, false},
      {"a stray byte among NULs", std::string(100, '\0') + "x" + std::string(163, '\0'), 4, 5000, false},
      {"a stray byte where the file ends", std::string(10, '\0') + "x", 4, 15, false},
      {"a name cut short where the file ends", "name", 4, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(isUncommittedDescriptor(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(),
                                      c.position, c.length),
              c.expected);
  }
}

TEST(File, GetFileSizeKeepsThePosition) {
  TempDir dir;
  writeFile(dir / "f", "0123456789");
  Fd file(::open((dir / "f").c_str(), O_RDONLY));
  ASSERT_EQ(::lseek(file.get(), 3, SEEK_SET), 3);
  EXPECT_EQ(getFileSize(file.get()), 10U);
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 3);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(getFileSize(fds[0]), std::nullopt);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(Loader, IndexIsNewestFirstAndLookupIsExact) {
  auto archive = load(archiveBytes({{"a", "1"}, {"b", "22"}, {"dir/c", "333"}}));
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(names(*archive), (std::vector<std::string>{"dir/c", "b", "a"}));
  EXPECT_TRUE(isExist(*archive, "dir/c"));
  EXPECT_FALSE(isExist(*archive, "A"));
  EXPECT_FALSE(isExist(*archive, "./a"));
  EXPECT_FALSE(isExist(*archive, "dir/c/"));
  EXPECT_FALSE(isExist(*archive, ""));
  EXPECT_EQ(out, "");
  finalize(std::move(archive));
}

TEST_F(Loader, DuplicateNamesFindTheNewerEntry) {
  auto archive = load(archiveBytes({{"same", "old"}, {"same", "newer"}}));
  ASSERT_NE(archive, nullptr);
  std::optional<Entry> found = findEntry(*archive, "same");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size, 5U);
}

// Names of 1 to 256 bytes, back to back in the index: each comes out whole,
// is found by exactly its own bytes, and is what a load filtered by it keeps.
TEST_F(Loader, NamesOfEveryLengthAreKeptWholeAndFoundExactly) {
  const auto entries = entriesOfEveryNameLength();
  const std::string bytes = archiveBytes(entries);
  std::vector<std::uint32_t> offsets;
  for (std::uint32_t at = 4; const auto& [name, data] : entries) {
    offsets.push_back(at + 264);
    at += 264 + static_cast<std::uint32_t>(data.size());
  }
  auto archive = load(bytes);
  ASSERT_NE(archive, nullptr) << out;
  std::vector<std::string> newestFirst;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) newestFirst.push_back(it->first);
  EXPECT_EQ(names(*archive), newestFirst);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].first;
    SCOPED_TRACE(name.size());
    std::optional<Entry> found = findEntry(*archive, name);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, name);
    EXPECT_EQ(found->size, entries[i].second.size());
    EXPECT_EQ(found->offset, offsets[i]);
    EXPECT_FALSE(findEntry(*archive, name.substr(0, name.size() - 1)));
    EXPECT_FALSE(findEntry(*archive, name + name.back()));
  }
  finalize(std::move(archive));

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].first;
    for (const std::string& asked : {name, name.substr(0, name.size() - 1), name + name.back()}) {
      SCOPED_TRACE(std::to_string(name.size()) + " asked as " + std::to_string(asked.size()));
      archive = load(bytes, Access{true, false, asked});
      ASSERT_NE(archive, nullptr) << out;
      if (asked == name) {
        ASSERT_EQ(entryCount(*archive), 1U);
        EXPECT_EQ(entryAt(*archive, 0).name, name);
        EXPECT_EQ(entryAt(*archive, 0).offset, offsets[i]);
      } else {
        EXPECT_EQ(entryCount(*archive), 0U);
      }
      finalize(std::move(archive));
    }
  }
}

// append and extract load only the entries under their own name: every one
// of them, duplicates included, newest first, wherever they are in the
// archive, and nothing that merely starts or ends like the name.
TEST_F(Loader, AFilteredLoadKeepsExactlyTheEntriesUnderItsName) {
  std::vector<std::pair<std::string, std::string>> entries = {{"first", "only the oldest"}};
  for (int i = 0; i < 2000; ++i) {
    std::string name = std::to_string(i).insert(0, 1, 'n');
    if (i == 10 || i == 900 || i == 1500) name = "dup";
    if (i == 11) name = "du";
    if (i == 12) name = "dupe";
    // One entry larger than a load chunk, read past without its data.
    entries.emplace_back(name, i == 901 ? patternBytes(300000) : patternBytes(1 + i % 50, i));
  }
  entries.emplace_back("last", "newest");
  const std::string bytes = archiveBytes(entries);
  std::vector<std::uint32_t> offsets;
  for (std::uint32_t at = 4; const auto& [name, data] : entries) {
    offsets.push_back(at + 264);
    at += 264 + static_cast<std::uint32_t>(data.size());
  }
  for (const char* name : {"dup", "first", "last", "du", "dupe", "n1999", "absent", "dup\0", "n"}) {
    const std::string asked = std::string_view(name) == "dup\0" ? std::string("dup\0", 4) : name;
    std::vector<std::size_t> expected;  // positions in `entries`, newest first
    for (std::size_t i = entries.size(); i-- > 0;) {
      if (entries[i].first == asked) expected.push_back(i);
    }
    for (bool update : {true, false}) {
      SCOPED_TRACE(std::string(name) + (update ? " for append" : " for extract"));
      auto archive = load(bytes, Access{update, false, asked});
      ASSERT_NE(archive, nullptr) << out;
      ASSERT_EQ(entryCount(*archive), expected.size());
      for (std::size_t k = 0; k < expected.size(); ++k) {
        Entry entry = entryAt(*archive, k);
        EXPECT_EQ(entry.name, asked);
        EXPECT_EQ(entry.size, entries[expected[k]].second.size());
        EXPECT_EQ(entry.offset, offsets[expected[k]]);
      }
      std::optional<Entry> found = findEntry(*archive, asked);
      ASSERT_EQ(found.has_value(), !expected.empty());
      if (found) {
        EXPECT_EQ(found->offset, offsets[expected.front()]);
      }
      EXPECT_EQ(archive->tail, Tail::clean);
      EXPECT_EQ(out, "");
      finalize(std::move(archive));
    }
  }
}

TEST_F(Loader, NewArchiveIsCreatedWithItsHeader) {
  auto archive = initialize(kWhole);
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(entryCount(*archive), 0U);
  EXPECT_FALSE(isExist(*archive, "anything"));
  finalize(std::move(archive));
  EXPECT_EQ(readFile("archive.bin"), std::string("XQ\x01\x00", 4));
}

TEST_F(Loader, ManyEntriesAcrossChunksAndLargeData) {
  // Small entries spanning several load chunks, then entries larger than a
  // chunk, then small ones again.
  auto numbered = [](char prefix, int i) { return std::string(1, prefix).append(std::to_string(i)); };
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 3000; ++i) entries.emplace_back(numbered('s', i), std::string(1 + i % 300, 's'));
  for (int i = 0; i < 3; ++i) entries.emplace_back(numbered('L', i), patternBytes(300000 + i));
  for (int i = 0; i < 5; ++i) entries.emplace_back(numbered('t', i), "t");
  auto archive = load(archiveBytes(entries));
  ASSERT_NE(archive, nullptr);
  std::vector<std::string> expected;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) expected.push_back(it->first);
  EXPECT_EQ(names(*archive), expected);
  finalize(std::move(archive));
}

TEST_F(Loader, IndexOfTensOfThousandsOfEntries) {
  constexpr int kEntries = 40000;
  auto entryName = [](int i) { return std::string("e").append(std::to_string(i)); };
  std::string bytes = headerBytes();
  for (int i = 0; i < kEntries; ++i) {
    bytes += descriptorBytes(entryName(i), 1, static_cast<std::uint32_t>(bytes.size() + 264)) + "d";
  }
  auto archive = load(bytes);
  ASSERT_NE(archive, nullptr);
  ASSERT_EQ(entryCount(*archive), std::size_t{kEntries});
  for (std::size_t k = 0; k < entryCount(*archive); ++k) {
    Entry entry = entryAt(*archive, k);
    ASSERT_EQ(entry.name, entryName(kEntries - 1 - static_cast<int>(k)));
    ASSERT_EQ(entry.size, 1U);
    ASSERT_EQ(entry.offset, 268U + 265U * (kEntries - 1 - k));
  }
  std::optional<Entry> oldest = findEntry(*archive, "e0");
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->offset, 268U);
  EXPECT_FALSE(findEntry(*archive, "e40000"));
  finalize(std::move(archive));
}

// A source that delivers fewer bytes than its length promised, whether
// within the first write or after several, is a failed read, and whatever
// was written of the entry is taken back.
// Entries enough for several segments of list's trail, oldest first.
std::vector<std::pair<std::string, std::string>> severalSegments() {
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 3000; ++i) entries.emplace_back(std::string("s").append(std::to_string(i)), "d");
  return entries;
}

std::vector<std::string> newestFirst(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::string> names;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) names.push_back(it->first);
  return names;
}

// A listing reads the descriptors again after the walk, once the lock is
// gone. What an append writes meanwhile, after the end or in place of a
// torn entry whose data runs past the end (which it cuts off first), is
// not in it: it lists what the walk found.
TEST_F(Loader, AListingIsWhatTheWalkFoundWhateverAnAppendWritesMeanwhile) {
  auto entries = severalSegments();
  const std::string clean = archiveBytes(entries);
  const std::string torn =
      clean + descriptorBytes("torn", 100, static_cast<std::uint32_t>(clean.size() + 264)) + "ten bytes.";
  auto appended = entries;
  appended.emplace_back("new", "the new entry");
  const std::string afterAppend = archiveBytes(appended);
  struct Case {
    const char* what;
    std::string walked;
    std::vector<std::string> listed;
  };
  std::vector<std::string> withTorn = newestFirst(entries);
  withTorn.insert(withTorn.begin(), "torn");
  const std::vector<Case> cases = {
      {"appended after the end", clean, newestFirst(entries)},
      {"the torn entry cut off and another in its place", torn, withTorn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto archive = load(c.walked);
    ASSERT_NE(archive, nullptr) << out;
    // Written in place, into the file that the run has open.
    writeFile("archive.bin", afterAppend);
    list(*archive);
    EXPECT_TRUE(out == listing(c.listed));
    finalize(std::move(archive));
  }
}

// Where another program cut the archive or wrote over a size since the
// walk, the listing prints the names it read up to there, newest first,
// and then that the archive could not be read: never a name the walk did
// not find.
TEST_F(Loader, AListingStopsWhereTheArchiveNoLongerReadsAsItWalked) {
  const auto entries = severalSegments();
  const std::string bytes = archiveBytes(entries);
  const std::string whole = listing(newestFirst(entries));
  const std::string readFailed = euc("아카이브 파일 읽기 실패\n");
  struct Case {
    const char* what;
    void (*change)(std::size_t length);
  };
  const Case cases[] = {
      {"cut to half",
       [](std::size_t length) { ASSERT_EQ(::truncate("archive.bin", static_cast<off_t>(length / 2)), 0); }},
      {"a size made 2",
       [](std::size_t /*length*/) {
         // The size of entry 1500, which no longer leads to the next one.
         Fd file(::open("archive.bin", O_WRONLY | O_CLOEXEC));
         ASSERT_TRUE(file.isOpen());
         const unsigned char two[4] = {2, 0, 0, 0};
         ASSERT_EQ(writeAt(file.get(), two, 4, 4 + 1500 * 265 + 256), 4U);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto archive = load(bytes);
    ASSERT_NE(archive, nullptr) << out;
    c.change(bytes.size());
    list(*archive);
    ASSERT_GT(out.size(), readFailed.size());
    EXPECT_EQ(out.substr(out.size() - readFailed.size()), readFailed);
    const std::string listed = out.substr(0, out.size() - readFailed.size());
    EXPECT_LT(listed.size(), whole.size() / 2 + 265);
    EXPECT_TRUE(whole.compare(0, listed.size(), listed) == 0) << listed.substr(listed.size() - 100);
    EXPECT_GE(listed.size(), listing({"s2999"}).size());
    finalize(std::move(archive));
  }
}

TEST_F(Loader, ASourceThatEndsEarlyIsAFailedReadAndRolledBack) {
  struct Case {
    std::uint32_t promised;
    std::size_t delivered;
  };
  for (const Case c : {Case{1000, 500}, Case{3U << 20, 1536U << 10}, Case{3U << 20, (3U << 20) - 1}}) {
    SCOPED_TRACE(c.delivered);
    auto archive = load(archiveBytes({{"old", "stored"}}), Access{true, false, "new"});
    ASSERT_NE(archive, nullptr);
    const std::string before = readFile("archive.bin");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
      const std::string bytes = patternBytes(c.delivered);
      (void)writeFull(fds[1], bytes.data(), bytes.size());
      ::close(fds[1]);
    });
    FileInfo info;
    std::memcpy(info.name, "new", 3);
    info.size = c.promised;
    info.offset = static_cast<std::uint32_t>(before.size() + kInfoSize);
    EXPECT_EQ(writeEntry(*archive, fds[0], info), -1);
    writer.join();
    ::close(fds[0]);
    EXPECT_EQ(out, euc("new 파일 읽기 실패\n"));
    EXPECT_EQ(readFile("archive.bin"), before);
    finalize(std::move(archive));
  }
}

// An archive cut at any byte after its header is what an append cut off
// there leaves behind. It loads: list and extract see every complete entry,
// and the next append cuts the incomplete one off and leaves exactly the
// complete entries plus the new one.
TEST_F(Loader, EveryCutIsATornTailThatTheNextAppendRepairs) {
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"one", "first entry"}, {"two", patternBytes(700)}, {"three", "3"}};
  const std::string full = archiveBytes(entries);
  const std::string readFailed = euc("아카이브 파일 읽기 실패\n");
  writeFile("new", "the new entry");
  for (std::size_t cut = 4; cut <= full.size(); ++cut) {
    SCOPED_TRACE(cut);
    // Entries whose descriptor is whole, and whose data is whole too.
    std::vector<std::pair<std::string, std::string>> described;
    std::vector<std::pair<std::string, std::string>> complete;
    for (std::size_t at = 4, i = 0; i < entries.size(); at += 264 + entries[i++].second.size()) {
      if (at + 264 <= cut) described.push_back(entries[i]);
      if (at + 264 + entries[i].second.size() <= cut) complete.push_back(entries[i]);
    }
    const std::string bytes = full.substr(0, cut);

    auto archive = load(bytes);
    ASSERT_NE(archive, nullptr) << out;
    std::vector<std::string> expected;
    for (auto it = described.rbegin(); it != described.rend(); ++it) expected.push_back(it->first);
    EXPECT_EQ(names(*archive), expected);
    for (const auto& [name, data] : described) {
      ::unlink(name.c_str());
      out.clear();
      std::optional<Entry> entry = findEntry(*archive, name);
      ASSERT_TRUE(entry);
      bool whole = std::find(complete.begin(), complete.end(), std::pair{name, data}) != complete.end();
      EXPECT_EQ(extract(*archive, *entry), whole ? 0 : -1);
      if (whole) {
        EXPECT_EQ(readFile(name), data);
      } else {
        EXPECT_EQ(out, readFailed);
        EXPECT_FALSE(exists(name));
      }
    }
    finalize(std::move(archive));
    EXPECT_EQ(readFile("archive.bin"), bytes);

    archive = load(bytes, Access{true, false, "new"});
    ASSERT_NE(archive, nullptr);
    ASSERT_TRUE(repairTornTail(*archive));
    EXPECT_FALSE(isExist(*archive, "new"));
    EXPECT_EQ(append(*archive, "new"), 0) << out;
    finalize(std::move(archive));
    complete.emplace_back("new", "the new entry");
    EXPECT_EQ(readFile("archive.bin"), archiveBytes(complete));
  }
}

// What a power cut leaves of an append that syncs its data before it writes
// the descriptor: NULs of any length where the descriptor goes, or some of
// its sectors. Each is a torn tail: list and extract see the complete
// entries, and the next append cuts it off and stores its own file there.
TEST_F(Loader, NulsAndPartOfADescriptorAreATornTail) {
  // The first entry ends at 400, so a descriptor after it spans the sector
  // boundary at 512.
  const std::vector<std::pair<std::string, std::string>> entries = {{"one", patternBytes(132, 7)}};
  const std::string complete = archiveBytes(entries);
  ASSERT_EQ(complete.size(), 400U);
  const std::string data = patternBytes(3000, 8);
  const std::string descriptor = descriptorBytes("cut", 3000, 664);
  struct Case {
    const char* what;
    std::string tail;
    const char* repair;
  };
  const std::vector<Case> cases = {
      {"1 NUL", std::string(1, '\0'), "아카이브 끝의 불완전한 항목을 제거했습니다.\n"},
      {"263 NULs", std::string(263, '\0'), "아카이브 끝의 불완전한 항목을 제거했습니다.\n"},
      {"264 NULs", std::string(264, '\0'), "아카이브 끝의 불완전한 항목을 제거했습니다.\n"},
      {"5264 NULs", std::string(5264, '\0'), "아카이브 끝의 불완전한 항목을 제거했습니다.\n"},
      {"70000 NULs", std::string(70000, '\0'), "아카이브 끝의 불완전한 항목을 제거했습니다.\n"},
      {"NULs in front of the data", std::string(264, '\0') + data, "아카이브 끝의 불완전한 항목을 제거했습니다.\n"},
      {"the descriptor's first sector alone", descriptor.substr(0, 112) + std::string(152, '\0') + data,
       "아카이브 끝의 불완전한 cut 파일을 제거했습니다.\n"},
      {"the descriptor's second sector alone", std::string(112, '\0') + descriptor.substr(112) + data,
       "아카이브 끝의 불완전한 항목을 제거했습니다.\n"},
  };
  writeFile("new", "the new entry");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = complete + c.tail;
    auto archive = load(bytes);
    ASSERT_NE(archive, nullptr) << out;
    EXPECT_EQ(names(*archive), std::vector<std::string>{"one"});
    ::unlink("one");
    std::optional<Entry> entry = findEntry(*archive, "one");
    ASSERT_TRUE(entry);
    EXPECT_EQ(extract(*archive, *entry), 0) << out;
    EXPECT_EQ(readFile("one"), entries[0].second);
    finalize(std::move(archive));
    EXPECT_EQ(readFile("archive.bin"), bytes);

    archive = load(bytes, Access{true, false, "new"});
    ASSERT_NE(archive, nullptr) << out;
    ASSERT_TRUE(repairTornTail(*archive));
    // What the cut removed is kept beside the archive, unless it was NULs
    // alone.
    const bool holdsBytes = c.tail.find_first_not_of('\0') != std::string::npos;
    EXPECT_EQ(out, euc(std::string(c.repair) + (holdsBytes ? "잘라낸 " + std::to_string(c.tail.size()) +
                                                                 "바이트는 archive.bin.cut-1 파일에 보관했습니다.\n"
                                                           : "")));
    EXPECT_EQ(exists("archive.bin.cut-1"), holdsBytes);
    if (holdsBytes) {
      EXPECT_TRUE(readFile("archive.bin.cut-1") == c.tail);
    }
    ::unlink("archive.bin.cut-1");
    EXPECT_EQ(append(*archive, "new"), 0) << out;
    finalize(std::move(archive));
    EXPECT_EQ(parseArchive(readFile("archive.bin")),
              (std::vector<std::pair<std::string, std::string>>{entries[0], {"new", "the new entry"}}));
  }
}

// NULs followed by a whole entry that checks out are no append that was cut
// off but damage, such as a block of the file lost: listing shows what comes
// before them, and an append refuses to cut off the entry behind them.
TEST_F(Loader, NulsInFrontOfAWholeEntryAreNeverCutOff) {
  const std::string before = archiveBytes({{"one", "first"}});
  const std::string hole(600, '\0');
  const std::uint64_t hidden = before.size() + hole.size();
  const std::string bytes =
      before + hole + descriptorBytes("two", 6, static_cast<std::uint32_t>(hidden + 264)) + "second";
  auto archive = load(bytes);
  ASSERT_NE(archive, nullptr) << out;
  EXPECT_EQ(names(*archive), std::vector<std::string>{"one"});
  finalize(std::move(archive));

  writeFile("new", "the new entry");
  archive = load(bytes, Access{true, false, "new"});
  ASSERT_NE(archive, nullptr) << out;
  ASSERT_TRUE(repairTornTail(*archive));
  EXPECT_EQ(append(*archive, "new"), -1);
  EXPECT_EQ(out, euc("아카이브 파일이 손상되었습니다.\n"));
  finalize(std::move(archive));
  EXPECT_EQ(readFile("archive.bin"), bytes);
}

// Whether the end of an archive is torn depends on the end alone: an older
// entry whose offset went wrong does not turn an interrupted append into a
// load failure. Every entry is listed, the undamaged ones extract, and the
// next append repairs the tail.
TEST_F(Loader, AnOlderDamagedEntryDoesNotStopARepair) {
  // "a" says its data is at 10, not at 268.
  const std::string damaged = headerBytes() + descriptorBytes("a", 4, 10) + "data";
  const std::string good = descriptorBytes("b", 2, static_cast<std::uint32_t>(damaged.size() + 264)) + "bb";
  const std::uint64_t end = damaged.size() + good.size();
  struct Case {
    const char* what;
    std::string tail;
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases = {
      {"a descriptor cut short",
       descriptorBytes("c", 1, static_cast<std::uint32_t>(end + 264)).substr(0, 200),
       {"b", "a"}},
      // A whole descriptor is listed, though its data cannot be extracted.
      {"data cut short", descriptorBytes("c", 100, static_cast<std::uint32_t>(end + 264)) + "c", {"c", "b", "a"}},
      {"NULs", std::string(300, '\0'), {"b", "a"}},
  };
  writeFile("new", "the new entry");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = damaged + good + c.tail;
    auto archive = load(bytes);
    ASSERT_NE(archive, nullptr) << out;
    EXPECT_EQ(names(*archive), c.listed);
    ::unlink("b");
    EXPECT_EQ(extract(*archive, *findEntry(*archive, "b")), 0);
    EXPECT_EQ(readFile("b"), "bb");
    out.clear();
    EXPECT_EQ(extract(*archive, *findEntry(*archive, "a")), -1);
    EXPECT_EQ(out, euc("아카이브 파일 읽기 실패\n"));
    finalize(std::move(archive));

    archive = load(bytes, Access{true, false, "new"});
    ASSERT_NE(archive, nullptr) << out;
    ASSERT_TRUE(repairTornTail(*archive)) << out;
    EXPECT_EQ(append(*archive, "new"), 0) << out;
    finalize(std::move(archive));
    const std::string repaired = readFile("archive.bin");
    EXPECT_EQ(repaired.substr(0, end), damaged + good);
    EXPECT_EQ(repaired.substr(end),
              descriptorBytes("new", 13, static_cast<std::uint32_t>(end + 264)) + "the new entry");
  }
}

// Which sector's share of a descriptor that crosses a sector boundary a
// power cut lost.
enum class Lost { firstSector, secondSector };

// `entries` as an archive whose newest descriptor lost its share of one
// sector: NULs in its place, as the disk left it.
std::string withTornNewestDescriptor(const std::vector<std::pair<std::string, std::string>>& entries, Lost lost) {
  std::string bytes = archiveBytes(entries);
  const std::size_t position = bytes.size() - entries.back().second.size() - 264;
  const std::size_t boundary = position / 512 * 512 + 512;
  if (lost == Lost::firstSector) {
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(position),
              bytes.begin() + static_cast<std::ptrdiff_t>(boundary), '\0');
  } else {
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(boundary),
              bytes.begin() + static_cast<std::ptrdiff_t>(position + 264), '\0');
  }
  return bytes;
}

// The torn descriptor that a power cut left is cut off by the next append,
// which then stores its file in its place, however the bytes of the torn
// descriptor and of the data around it read at other alignments.
class TornDescriptor : public Loader {
 protected:
  void expectRepairedAndAppended(const std::vector<std::pair<std::string, std::string>>& entries, Lost lost) {
    const std::string bytes = withTornNewestDescriptor(entries, lost);
    auto archive = load(bytes, Access{true, false, "new"});
    ASSERT_NE(archive, nullptr) << out;
    ASSERT_TRUE(repairTornTail(*archive)) << out;
    ASSERT_EQ(append(*archive, "new"), 0) << out;
    finalize(std::move(archive));
    const bool whole = bytes == archiveBytes(entries);
    std::vector<std::pair<std::string, std::string>> expected(entries.begin(), entries.end() - (whole ? 0 : 1));
    expected.emplace_back("new", "the new entry");
    EXPECT_EQ(readFile("archive.bin"), archiveBytes(expected));
  }
  void SetUp() override { writeFile("new", "the new entry"); }
};

// A window of 264 bytes at `window` reads, in what the cut left, as a whole
// descriptor that checks out (its offset its own position + 264): two that
// a review found, whose data would run past the end of the file, and one
// at the second's place whose walk would end on NULs. None is an entry
// that the walk jumped over: each lies within 264 bytes of the torn
// descriptor.
TEST_F(TornDescriptor, WindowsThatCheckOutAreNoHiddenEntry) {
  struct Case {
    const char* what;
    std::size_t before;  // the data of the one entry in front
    std::string name;
    std::string data;
    Lost lost;
    std::size_t window;
  };
  std::string beginsWith0901 = patternBytes(65536, 62);
  beginsWith0901[0] = '\x09';
  beginsWith0901[1] = '\x01';
  std::string nulsAfter0901(std::size_t{264} << 16, '\0');
  nulsAfter0901[0] = '\x09';
  nulsAfter0901[1] = '\x01';
  const std::vector<Case> cases = {
      // The descriptor at 130810 keeps its first 262 bytes and loses the
      // last 2 of its offset. 2 bytes before it: the data's last bytes and
      // "y" as a name, 5000 << 16 as a size, and as the offset 0x20000.
      {"second sector lost, 2 bytes before", 130542, "y", patternBytes(5000, 61), Lost::secondSector, 130808},
      // The descriptor at 17367039 loses its first byte. 2 bytes into it:
      // "c" as a name, 0x01070001 as a size, and as the offset the last 2
      // bytes of its own and the data's 09 01.
      {"first sector lost, 2 bytes in", 17366771, "abc", beginsWith0901, Lost::firstSector, 17367041},
      // The same place with data of 264 << 16 bytes, NULs after its 09 01:
      // that window's data, 0x01070108 bytes, ends inside the file, 65270
      // bytes before its end, on NULs, which read as a torn tail.
      {"first sector lost, 2 bytes in, the walk from it ending on NULs", 17366771, "abc", nulsAfter0901,
       Lost::firstSector, 17367041},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string before = patternBytes(c.before, 60);
    std::fill(before.end() - 8, before.end(), 'x');  // no NUL at its end
    const std::vector<std::pair<std::string, std::string>> entries = {{"x", before}, {c.name, c.data}};
    const std::string bytes = withTornNewestDescriptor(entries, c.lost);
    ASSERT_TRUE(couldBeWrittenAt(reinterpret_cast<const unsigned char*>(bytes.data()) + c.window, 264, c.window));
    expectRepairedAndAppended(entries, c.lost);
  }
}

// Every place of a descriptor that crosses a sector boundary, with either
// sector's share lost, with a short name and with the longest one. (Where
// the second share holds only the offset's highest byte, which is 0 below
// 16 MiB, losing it loses nothing: the entry is whole.)
TEST_F(TornDescriptor, EveryAlignmentAndEitherSectorLost) {
  const std::string names[] = {"y", std::string(255, 'n')};
  for (std::size_t inSector = 512 - 263; inSector < 512; ++inSector) {
    for (const Lost lost : {Lost::firstSector, Lost::secondSector}) {
      for (const std::string& name : names) {
        SCOPED_TRACE(testing::Message() << inSector << (lost == Lost::firstSector ? " first" : " second")
                                        << " lost, name of " << name.size());
        // The descriptor starts at 65536 + 1024 + inSector, where its
        // offset has 3 bytes that are not 0.
        expectRepairedAndAppended(
            {{"x", patternBytes(65536 + 1024 + inSector - 268, 63)}, {name, patternBytes(5000, 64)}}, lost);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// An entry that a size gone wrong made the walk jump over is found behind a
// torn tail, and an append refuses to cut it off: the archive is left as it
// was. So is a stored file made to hold, at its place in the archive, a
// descriptor with its data, which nothing tells from such an entry.
TEST_F(Loader, AnEntryTheWalkJumpedOverIsNeverCutOff) {
  const std::string first = patternBytes(3000, 65);
  const std::string second = patternBytes(2000, 66);
  std::string third = patternBytes(2000, 67);
  std::fill(third.begin() + 500, third.begin() + 800, '\0');
  const std::string good = archiveBytes({{"first", first}, {"second", second}, {"third", third}});
  // The archive with first's size changed so that the walk jumps from it
  // to `to`, over second and more.
  const auto jumpedTo = [&](std::size_t to) {
    std::string bytes = good;
    const auto wrong = static_cast<std::uint32_t>(to - 268);
    for (int i = 0; i < 4; ++i) bytes[4 + 256 + i] = static_cast<char>((wrong >> (8 * i)) & 0xFFU);
    return bytes;
  };
  const std::size_t thirdData = good.size() - third.size();
  // A file that holds, where it is stored, a descriptor valid there and a
  // byte of data.
  const std::size_t place = 4 + 264 + 100;
  std::string crafted = patternBytes(1000, 68);
  crafted.replace(100, 264, descriptorBytes("inside", 1, static_cast<std::uint32_t>(place + 264)));
  crafted[364] = 'd';
  const std::string craftedArchive = archiveBytes({{"crafted", crafted.substr(0, 365)}});
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      // The cut would take the end of third.
      {"a size gone wrong, into NULs in a later entry's data", jumpedTo(thirdData + 500)},
      {"a size gone wrong, then NULs", jumpedTo(good.size()) + std::string(300, '\0')},
      {"a size gone wrong, then part of a descriptor",
       jumpedTo(good.size()) + descriptorBytes("torn", 9, 0).substr(0, 100)},
      {"a stored file that holds a descriptor", craftedArchive + std::string(264, '\0') + "z"},
  };
  writeFile("new", "the new entry");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto archive = load(c.bytes, Access{true, false, "new"});
    ASSERT_NE(archive, nullptr) << out;
    ASSERT_TRUE(repairTornTail(*archive)) << out;
    EXPECT_EQ(append(*archive, "new"), -1);
    EXPECT_EQ(out, euc("아카이브 파일이 손상되었습니다.\n"));
    finalize(std::move(archive));
    EXPECT_EQ(readFile("archive.bin"), c.bytes);
  }
}

// The table of positions the search followed is keyed anew for each
// search: positions that share their slots under one key, as bytes crafted
// against a fixed hash put them, cost their square in probes there, and no
// more than a few probes each under another key.
TEST(DeadEnds, PositionsCraftedForOneKeySpreadUnderAnother) {
  DeadEnds crafted(12345);
  // Positions whose slot is the same in every table of up to 4096 slots.
  std::vector<std::uint32_t> positions;
  const auto slot = [&](std::uint32_t position) { return crafted.hashOf(position) >> 52U; };
  const std::uint64_t target = slot(1);
  for (std::uint32_t position = 1; positions.size() < 2000 && position < (1U << 26); ++position) {
    if (slot(position) == target) positions.push_back(position);
  }
  ASSERT_EQ(positions.size(), 2000U);
  DeadEnds fresh;
  DeadEnds another;
  EXPECT_NE(fresh.hashOf(1), crafted.hashOf(1));
  EXPECT_NE(fresh.hashOf(1), another.hashOf(1));
  for (DeadEnds* table : {&crafted, &fresh}) {
    for (const std::uint32_t position : positions) {
      EXPECT_FALSE(table->contains(position));
      ASSERT_TRUE(table->add(position));
      EXPECT_TRUE(table->contains(position));
    }
  }
  const std::uint64_t n = positions.size();
  EXPECT_GT(crafted.probes(), n * n / 2);
  EXPECT_LT(fresh.probes(), 20 * n);
}

// One bit flipped in the size of an older entry sends the walk into the
// data of the entries after it, where it may read a "descriptor" and then
// NULs or a fragment: that is damage, never a torn tail, since keslo's
// appends leave one only after a descriptor that checks out. An append
// refuses, and every stored entry stays. Bit 11 of a 1000-byte size makes
// it 3048: the walk reads 264 bytes of b's data as a descriptor of size 16
// and lands on NULs in b's data, where a cut would take most of b.
TEST_F(Loader, AFlippedBitInAnOlderSizeIsNeverCutOff) {
  std::string b = patternBytes(6000, 69);
  const auto put = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((value >> (8 * i)) & 0xFFU);
  };
  // b's data starts at 1532; the walk reads a descriptor at 3316 and then
  // expects the next at 3596.
  put(3316 + 256 - 1532, 16);
  std::fill(b.begin() + (3596 - 1532), b.begin() + (3596 - 1532 + 300), '\0');
  const std::string good = archiveBytes({{"a", patternBytes(1000, 70)}, {"b", b}});
  ASSERT_EQ(good.size(), 7532U);
  std::string flipped = good;
  flipped[4 + 256 + 1] = static_cast<char>(flipped[4 + 256 + 1] ^ 0x08);  // 1000 -> 3048
  writeFile("new", "new!");
  auto archive = load(flipped, Access{true, false, "new"});
  ASSERT_NE(archive, nullptr) << out;
  ASSERT_TRUE(repairTornTail(*archive)) << out;
  EXPECT_EQ(append(*archive, "new"), -1);
  EXPECT_EQ(out, euc("아카이브 파일이 손상되었습니다.\n"));
  finalize(std::move(archive));
  EXPECT_EQ(readFile("archive.bin"), flipped);
}

// Without a checksum a repair cannot tell a torn tail from damage that
// looks like one: a bit flipped in a size, so that the newest entry's data
// seems to run past the end or its walk lands on NULs inside it, or an
// archive copied short. Whatever it cuts, it keeps first: after any such
// repair, every byte of the archive is still in archive.bin or in the file
// beside it, or was a NUL of a tail that held nothing else.
TEST_F(Loader, WhatARepairCutsIsKeptWhateverTheDamage) {
  std::string newest = patternBytes(2000, 72);
  std::fill(newest.begin() + 1000, newest.begin() + 1400, '\0');
  const std::string good =
      archiveBytes({{"notes.txt", patternBytes(6, 70)}, {"report.pdf", patternBytes(3000, 71)}, {"c", newest}});
  const std::size_t descriptors[] = {4, 4 + 264 + 6, 4 + 2 * 264 + 6 + 3000};
  std::vector<std::pair<std::string, std::string>> variants;
  for (const std::size_t at : descriptors) {
    // Every bit of the size and offset fields, and of the name's first and
    // last bytes.
    for (const std::size_t byte :
         {std::size_t{0}, std::size_t{1}, std::size_t{254}, std::size_t{255}, std::size_t{256}, std::size_t{257},
          std::size_t{258}, std::size_t{259}, std::size_t{260}, std::size_t{261}, std::size_t{262}, std::size_t{263}}) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string flipped = good;
        flipped[at + byte] = static_cast<char>(flipped[at + byte] ^ (1 << bit));
        variants.emplace_back(
            "bit " + std::to_string(bit) + " of byte " + std::to_string(byte) + " at " + std::to_string(at), flipped);
      }
    }
  }
  // Copied short: around each descriptor, and through the data.
  for (std::size_t length = 5; length < good.size(); length += 97) {
    variants.emplace_back("copied short to " + std::to_string(length), good.substr(0, length));
  }
  for (const std::size_t at : descriptors) {
    for (const std::size_t cut :
         {std::size_t{1}, std::size_t{100}, std::size_t{263}, std::size_t{264}, std::size_t{265}, std::size_t{1000}}) {
      if (at + cut < good.size())
        variants.emplace_back("copied short to " + std::to_string(at + cut), good.substr(0, at + cut));
    }
  }
  std::size_t kept = 0;
  for (const auto& [what, bytes] : variants) {
    SCOPED_TRACE(what);
    auto archive = load(bytes, Access{true, false, "new"});
    if (archive == nullptr) {
      EXPECT_EQ(readFile("archive.bin"), bytes);
      continue;
    }
    const bool repaired = repairTornTail(*archive);
    finalize(std::move(archive));
    const std::string left = readFile("archive.bin");
    ASSERT_TRUE(bytes.compare(0, left.size(), left) == 0) << "the repair wrote into the archive";
    const std::string removed = bytes.substr(left.size());
    if (exists("archive.bin.cut-1")) {
      EXPECT_TRUE(repaired);
      EXPECT_TRUE(readFile("archive.bin.cut-1") == removed) << "the kept file is not what the cut removed";
      EXPECT_FALSE(exists("archive.bin.cut-2"));
      ++kept;
      ::unlink("archive.bin.cut-1");
    } else {
      EXPECT_EQ(removed.find_first_not_of('\0'), std::string::npos) << "bytes were cut and not kept";
    }
  }
  // The sweep reaches repairs that keep what they cut.
  EXPECT_GT(kept, 10U);
}

// A fragment after a descriptor that does not check out is no torn tail
// either, but, as after any other descriptor, a load that fails when it
// cannot be one either (a NUL inside the name, then more of it): the
// status 255 that the manual gives, not a listing of damage.
TEST_F(Loader, AFragmentNoAppendLeavesFailsTheLoadAfterADamagedDescriptor) {
  for (const std::uint32_t offset : {268U, 999U}) {
    for (const Access& access : {kWhole, Access{true, false, "a"}}) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << ", update " << access.update);
      const std::string bytes =
          std::string("XQ\x01\x00", 4) + descriptorBytes("a", 10, offset) + "0123456789" + std::string("ab\0c", 4);
      EXPECT_EQ(load(bytes, access), nullptr);
      EXPECT_EQ(out, euc("아카이브 파일 읽기 실패\n"));
      EXPECT_EQ(readFile("archive.bin"), bytes);
    }
  }
}

// Every single bit of an older entry's size flipped, the entries being real
// files (programs, with their runs of NULs, from /usr/bin): no flip makes an
// append cut off or change any byte of the entries that were stored.
TEST_F(Loader, NoFlippedBitOfAnOlderSizeCutsAStoredEntry) {
  std::vector<std::string> files;
  for (const char* name : {"ls", "cat", "cp", "mv", "ln", "tar", "sed", "grep", "env", "date"}) {
    const std::string path = std::string("/usr/bin/") + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::close(fd);
    std::string bytes = readFile(path);
    // Enough of each program for its headers, tables and runs of NULs.
    if (bytes.size() > 200000) bytes.resize(200000);
    files.push_back(std::move(bytes));
  }
  if (files.size() < 2) GTEST_SKIP() << "fewer than two of the programs looked for are in /usr/bin";
  writeFile("new", "the new entry");
  int flips = 0;
  for (std::size_t k = 0; k + 1 < files.size(); ++k) {
    const std::string good = archiveBytes({{"older", files[k]}, {"newest", files[k + 1]}});
    for (int bit = 0; bit < 32; ++bit) {
      SCOPED_TRACE(testing::Message() << "file " << k << ", bit " << bit);
      std::string flipped = good;
      flipped[4 + 256 + bit / 8] = static_cast<char>(flipped[4 + 256 + bit / 8] ^ (1 << (bit % 8)));
      // A walk that ends in a fragment no append leaves fails the load,
      // which touches nothing either.
      auto archive = load(flipped, Access{true, false, "new"});
      if (archive != nullptr) {
        if (repairTornTail(*archive)) (void)append(*archive, "new");
        finalize(std::move(archive));
      }
      const std::string after = readFile("archive.bin");
      ASSERT_GE(after.size(), flipped.size()) << out;
      ASSERT_EQ(after.substr(0, flipped.size()), flipped) << out;
      ++flips;
    }
  }
  EXPECT_GE(flips, 32);
}

// Descriptors that check out, chained inside a stored file, thousands of
// them: the walk from each ends in bytes that are no entry, so none is an
// entry that the walk jumped over, and the torn tail behind them is cut off.
// (Each chain is followed once: walking it again from each of its
// descriptors took minutes.) Where one more chain leads on to the torn tail,
// as entries jumped over do, the append still refuses.
TEST_F(Loader, DescriptorsChainedInAStoredFileAreNoHiddenEntries) {
  constexpr std::size_t kChained = 20000;
  constexpr std::size_t kDataStart = 4 + 264;
  // kChained descriptors of one byte each from `at` in the data, each
  // valid at its place in the archive, then `after`.
  const auto chain = [&](std::string& data, const std::string& after) {
    for (std::size_t k = 0; k < kChained; ++k) {
      const std::size_t place = kDataStart + data.size();
      data += descriptorBytes("c", 1, static_cast<std::uint32_t>(place + 264)) + "Z";
    }
    data += after;
  };
  std::string deadEnds;
  chain(deadEnds, std::string(300, '\xFF'));
  std::string leadingOn = deadEnds;
  chain(leadingOn, "");
  const std::string tail(300, '\0');
  writeFile("new", "the new entry");
  struct Case {
    const char* what;
    std::string data;
    bool refused;
  };
  const Case cases[] = {{"every chain a dead end", deadEnds, false},
                        {"the last chain leading on to the torn tail", leadingOn, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stored = archiveBytes({{"chains", c.data}});
    auto archive = load(stored + tail, Access{true, false, "new"});
    ASSERT_NE(archive, nullptr) << out;
    ASSERT_TRUE(repairTornTail(*archive)) << out;
    EXPECT_EQ(append(*archive, "new"), c.refused ? -1 : 0) << out;
    finalize(std::move(archive));
    EXPECT_EQ(readFile("archive.bin"),
              c.refused ? stored + tail : archiveBytes({{"chains", c.data}, {"new", "the new entry"}}));
  }
}

}  // namespace
}  // namespace keslo::test
