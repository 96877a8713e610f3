// Unit tests of the archive format, the loader and lookup.
#include "archive/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <thread>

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

  std::unique_ptr<Archive> load(const std::string& bytes) {
    writeFile("archive.bin", bytes);
    out.clear();
    return initialize();
  }
  static std::vector<std::string> names(const Archive& archive) {
    std::vector<std::string> result;
    for (const FileNode* node = archive.fileList.next; node != nullptr; node = node->next) {
      result.emplace_back(storedName(node->info));
    }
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
  const FileNode* found = findEntry(*archive, "same");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->info.size, 5U);
}

TEST_F(Loader, NewArchiveIsCreatedWithItsHeader) {
  auto archive = initialize();
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(archive->fileList.next, nullptr);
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

TEST_F(Loader, IndexOfTensOfThousandsOfEntriesSpansManyBlocks) {
  // Enough nodes to fill the small blocks and several of the largest.
  constexpr int kEntries = 40000;
  auto entryName = [](int i) { return std::string("e").append(std::to_string(i)); };
  std::string bytes = headerBytes();
  for (int i = 0; i < kEntries; ++i) {
    bytes += descriptorBytes(entryName(i), 1, static_cast<std::uint32_t>(bytes.size() + 264)) + "d";
  }
  auto archive = load(bytes);
  ASSERT_NE(archive, nullptr);
  int expected = kEntries;
  for (const FileNode* node = archive->fileList.next; node != nullptr; node = node->next) {
    ASSERT_EQ(storedName(node->info), entryName(--expected));
    ASSERT_EQ(node->info.size, 1U);
  }
  EXPECT_EQ(expected, 0);
  const FileNode* oldest = findEntry(*archive, "e0");
  ASSERT_NE(oldest, nullptr);
  EXPECT_EQ(oldest->info.offset, 268U);
  EXPECT_EQ(findEntry(*archive, "e40000"), nullptr);
  finalize(std::move(archive));
}

// Every cut of a valid archive either loads, and then every entry extracts
// exactly or reports the read failure, or is refused with the right message.
// A source that delivers fewer bytes than its length promised, whether
// within the first write or after several, is a failed read, and whatever
// was written of the entry is taken back.
TEST_F(Loader, ASourceThatEndsEarlyIsAFailedReadAndRolledBack) {
  struct Case {
    std::uint32_t promised;
    std::size_t delivered;
  };
  for (const Case c : {Case{1000, 500}, Case{3U << 20, 1536U << 10}, Case{3U << 20, (3U << 20) - 1}}) {
    SCOPED_TRACE(c.delivered);
    auto archive = load(archiveBytes({{"old", "stored"}}));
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

TEST_F(Loader, EveryTruncationLoadsOrIsRefused) {
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"one", "first entry"}, {"two", patternBytes(700)}, {"three", "3"}};
  const std::string full = archiveBytes(entries);
  const std::string headerFailed = euc("아카이브 헤더 읽기 실패\n");
  const std::string readFailed = euc("아카이브 파일 읽기 실패\n");
  // Where each descriptor starts and its data ends.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t at = 4; at < full.size();) {
    std::size_t size = entries[spans.size()].second.size();
    spans.emplace_back(at, at + 264 + size);
    at += 264 + size;
  }
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto archive = load(full.substr(0, cut));
    if (cut < 4) {
      EXPECT_EQ(archive, nullptr);
      EXPECT_EQ(out, headerFailed);
      continue;
    }
    bool descriptorCut = false;
    for (auto [start, end] : spans) descriptorCut |= cut > start && cut < start + 264;
    if (descriptorCut) {
      EXPECT_EQ(archive, nullptr);
      EXPECT_EQ(out, readFailed);
      continue;
    }
    ASSERT_NE(archive, nullptr) << out;
    for (std::size_t i = 0; i < spans.size() && spans[i].first < cut; ++i) {
      const auto& [name, data] = entries[i];
      ::unlink(name.c_str());
      out.clear();
      int result = extract(*archive, name);
      if (spans[i].second <= cut) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(readFile(name), data);
      } else {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(out, readFailed);
        EXPECT_FALSE(exists(name));
      }
    }
    finalize(std::move(archive));
  }
}

}  // namespace
}  // namespace keslo::test
