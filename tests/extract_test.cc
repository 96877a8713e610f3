// The real keslo binary on the entries that stress extraction and lookup:
// entries of every size around the piece that extract copies at a time, and
// an archive of hundreds of thousands of entries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support.h"

namespace keslo::test {
namespace {

// extract copies an entry through a buffer of this size.
constexpr std::size_t kCopyPiece = std::size_t{1} << 20;

// Compares without printing megabytes: on a difference, says where the
// bytes first part.
::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  const std::size_t common = std::min(actual.size(), expected.size());
  const auto parted =
      std::mismatch(actual.begin(), actual.begin() + static_cast<std::ptrdiff_t>(common), expected.begin());
  return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                       << " were expected, the first difference at byte "
                                       << (parted.first - actual.begin());
}

std::uint64_t sizeOf(const std::string& file) {
  struct stat status {};
  return ::stat(file.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

using Extraction = BinaryTest;

using LargeIndex = Extraction;

// Entries a byte either side of a page and of one, two and three copy
// pieces, stored one after another so that each one's data starts at an
// odd position in the archive with the next entry right behind it. Each
// comes out byte for byte, with nothing missing, repeated or shifted at a
// piece's edge, and replaces a longer file at its path whole, leaving none
// of its old tail behind.
TEST_F(Extraction, EntriesAroundTheCopyPieceComeOutWhole) {
  const std::size_t sizes[] = {1,
                               2,
                               4095,
                               4096,
                               4097,
                               kCopyPiece - 1,
                               kCopyPiece,
                               kCopyPiece + 1,
                               2 * kCopyPiece - 1,
                               2 * kCopyPiece,
                               2 * kCopyPiece + 1,
                               3 * kCopyPiece + 17};
  std::vector<std::pair<std::string, std::string>> entries = {{"lead", "odd"}};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    entries.emplace_back("size " + std::to_string(sizes[i]), patternBytes(sizes[i], static_cast<unsigned>(i + 2)));
  }
  entries.emplace_back("follower", "after the last");
  const std::string stored = archiveBytes(entries);
  for (std::size_t at = 4, i = 0; i < entries.size(); at += 264 + entries[i++].second.size()) {
    ASSERT_NE((at + 264) % 512, 0U) << entries[i].first << " starts on a block boundary";
  }
  put("archive.bin", stored);

  for (std::size_t i = 1; i + 1 < entries.size(); ++i) {
    const auto& [name, data] = entries[i];
    SCOPED_TRACE(name);
    RunResult run = keslo({"extract", name});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, extracted(name, data.size()));
    EXPECT_TRUE(sameBytes(readFile(path(name)), data));

    put(name, patternBytes(data.size() + kCopyPiece + 3, 99));
    run = keslo({"extract", name});
    EXPECT_EQ(run.out, extracted(name, data.size()));
    EXPECT_TRUE(sameBytes(readFile(path(name)), data)) << "over a longer file";
  }
  EXPECT_TRUE(sameBytes(archive(), stored));
}

// An archive of hundreds of thousands of entries, written here byte by byte
// as keslo lays them out, with names of 1 to 66 bytes, of 255 bytes (the
// longest keslo stores) and of the whole 256-byte field, without a NUL, that
// a foreign archive may hold; and one name stored three times, with
// different data each time. list prints every name, newest first; extract
// finds the oldest entry, one in the middle, the newest and the newest one
// of the name stored three times; append refuses every stored name and
// stores a new one after them all.
TEST_F(LargeIndex, EveryEntryIsListedFoundAndKeptApart) {
  // A third as many in the slow instrumented build, where writing the
  // archive here would take most of the test's time.
  const int kEntries = underAddressSanitizer() ? 100000 : 300000;
  const int kMiddle = kEntries / 2;
  const std::string foreign = "d/" + std::string(254, 'z');
  const auto nameOf = [&](int i) {
    if (i == kEntries - 1) return foreign;
    if (i == 7 || i == kMiddle + 1 || i == kEntries - 2) return std::string("dup");
    const std::string number = std::to_string(i);
    if (i % 1009 == 0) return std::string(255 - number.size(), 'L') + number;
    if (i % 1013 == 0) return std::string(256 - number.size(), 'F') + number;
    switch (i % 4) {
      case 0:
        return number;
      case 1:
        return "f" + number + ".txt";
      case 2:
        return std::string(static_cast<std::size_t>(i % 61), 'p') + number;
      default:
        return "dir/" + number;
    }
  };
  // Most entries hold a byte or three; those extracted below hold more,
  // each different.
  const auto dataOf = [&](int i) {
    const auto seed = static_cast<unsigned>(i);
    if (i == 0) return patternBytes(3000, seed);
    if (i == kMiddle) return patternBytes(300000, seed);  // larger than a chunk of the loader
    if (i == kEntries - 1) return patternBytes(5000, seed);
    if (i == 7 || i == kMiddle + 1 || i == kEntries - 2) {
      return patternBytes(100 + static_cast<std::size_t>(i % 97), seed);
    }
    return std::string(static_cast<std::size_t>(1 + i % 3), static_cast<char>(i));
  };
  std::string bytes = headerBytes();
  bytes.reserve(static_cast<std::size_t>(kEntries) * 267 + 400000);
  const std::string heading = euc("파일 목록:\n");
  std::vector<std::string> lines(static_cast<std::size_t>(kEntries));
  for (int i = 0; i < kEntries; ++i) {
    const std::string name = nameOf(i);
    const std::string data = dataOf(i);
    bytes +=
        descriptorBytes(name, static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(bytes.size() + 264));
    bytes += data;
    lines[static_cast<std::size_t>(kEntries - 1 - i)] = "    " + name + "\n";
  }
  std::string names;  // as list prints them, newest first
  for (const std::string& line : lines) names += line;
  put("archive.bin", bytes);
  ASSERT_EQ(::mkdir(path("d").c_str(), 0777), 0);

  RunResult run = keslo({"list"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(sameBytes(run.out, heading + names));

  struct Wanted {
    const char* what;
    int entry;
  };
  const std::vector<Wanted> wanted = {
      {"the oldest", 0}, {"the middle one", kMiddle}, {"the newest", kEntries - 1}, {"the newest dup", kEntries - 2}};
  for (const Wanted& w : wanted) {
    SCOPED_TRACE(w.what);
    const std::string name = nameOf(w.entry);
    const std::string data = dataOf(w.entry);
    run = keslo({"extract", name});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, extracted(name, data.size()));
    EXPECT_TRUE(sameBytes(readFile(path(name)), data));
  }

  // The files just extracted are there to be appended again.
  for (const Wanted& w : wanted) {
    SCOPED_TRACE(w.what);
    const std::string name = nameOf(w.entry);
    run = keslo({"append", name});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, euc("이미 ") + name + euc(" 파일이 추가되어 있습니다.\n"));
    EXPECT_EQ(sizeOf(path("archive.bin")), bytes.size());
  }
  EXPECT_TRUE(sameBytes(archive(), bytes));

  const std::string data = patternBytes(7000, 5);
  put("new entry", data);
  run = keslo({"append", "new entry"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, appended("new entry", data.size()));
  EXPECT_TRUE(sameBytes(
      archive(), bytes + descriptorBytes("new entry", 7000, static_cast<std::uint32_t>(bytes.size() + 264)) + data));
  EXPECT_TRUE(sameBytes(keslo({"list"}).out, heading + "    new entry\n" + names));
}

}  // namespace
}  // namespace keslo::test
