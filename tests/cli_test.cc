// End-to-end tests: the real keslo binary in a fresh directory, checked by its
// exact output bytes, exit status, and the bytes of archive.bin and of the
// files it writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "keslo_config.h"
#include "support.h"

#if KESLO_HAVE_FSTATFS
#include <sys/sysmacros.h>
#endif

namespace keslo::test {
namespace {

const std::string kEmptyArchive = std::string("XQ\x01\x00", 4);

std::string usage(Encoding encoding = Encoding::eucKr) {
  return encoded(
      "keslo <명령> <파일명>\n\n"
      "명령:\n"
      "    append   파일 추가\n"
      "    list     파일 목록 출력\n"
      "    extract  파일 추출\n",
      encoding);
}

// Whether /dev/full is there and refuses every write, as on Linux and
// Cygwin; macOS and some BSDs have no such device.
bool haveFullDevice() {
  int fd = ::open("/dev/full", O_WRONLY);
  if (fd < 0) return false;
  const char byte = 0;
  const bool full = ::write(fd, &byte, 1) < 0 && errno == ENOSPC;
  ::close(fd);
  return full;
}

// Whether a file size limit set by setrlimit stops writes here, as it does
// on Linux, macOS and the BSDs; not every system enforces one (Cygwin).
bool fileSizeLimitsApply() {
  static const bool apply = [] {
    TempDir scratch;
    const std::string probe = scratch / "probe";
    pid_t child = forkRetrying();
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit {
        1, 1
      };
      int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT, 0600);
      bool stopped = false;
      if (fd >= 0 && ::setrlimit(RLIMIT_FSIZE, &limit) == 0) {
        ssize_t n = ::write(fd, "ab", 2);
        stopped = n == 1 || (n < 0 && errno == EFBIG);
      }
      ::_exit(stopped ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return apply;
}

constexpr const char* kNoFileSizeLimits =
    "setrlimit(RLIMIT_FSIZE) does not stop writes here: writes failing at a file size limit were not tried";

using Cli = BinaryTest;

TEST_F(Cli, NoArgumentsShowsUsageAndCreatesNothing) {
  RunResult run = keslo({});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, usage());
  EXPECT_FALSE(exists(path("archive.bin")));
}

TEST_F(Cli, CommandWithoutFileNameShowsUsageWithStatusOne) {
  for (const char* word : {"append", "extract"}) {
    SCOPED_TRACE(word);
    RunResult run = keslo({word});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, usage());
    EXPECT_FALSE(exists(path("archive.bin")));
  }
}

// KESLO_CHARSET=UTF-8, in any letter case and with or without its hyphen,
// makes every message UTF-8, the usage included; any other value, a
// mistyped one or a locale's name included, leaves the EUC-KR that scripts
// expect.
TEST_F(Cli, KesloCharsetChoosesTheEncodingOfEveryMessage) {
  struct Case {
    const char* value;  // nullptr: unset
    Encoding encoding;
  };
  const Case cases[] = {
      {nullptr, Encoding::eucKr},   {"", Encoding::eucKr},
      {"EUC-KR", Encoding::eucKr},  {"euc-kr", Encoding::eucKr},
      {"EUCKR", Encoding::eucKr},   {"eucKR", Encoding::eucKr},
      {"cp949", Encoding::eucKr},   {"CP949", Encoding::eucKr},
      {"UTF-8", Encoding::utf8},    {"utf-8", Encoding::utf8},
      {"utf8", Encoding::utf8},     {"UTF8", Encoding::utf8},
      {"Utf-8", Encoding::utf8},    {"uTf8", Encoding::utf8},
      {"latin1", Encoding::eucKr},  {"UTF-16", Encoding::eucKr},
      {"UTF", Encoding::eucKr},     {"UTF-8 ", Encoding::eucKr},
      {" UTF-8", Encoding::eucKr},  {"UTF--8", Encoding::eucKr},
      {"UTF_8", Encoding::eucKr},   {"UTF-8x", Encoding::eucKr},
      {"utf-88", Encoding::eucKr},  {"ko_KR.UTF-8", Encoding::eucKr},
      {"C.UTF-8", Encoding::eucKr}, {"\xef\xbc\xb5TF-8", Encoding::eucKr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? std::string("KESLO_CHARSET unset")
                                    : std::string("KESLO_CHARSET=").append(c.value));
    const RunOptions options = c.value == nullptr ? RunOptions{} : withCharset(c.value);
    RunResult run = keslo({}, options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, usage(c.encoding));
    EXPECT_EQ(keslo({"append", "missing.txt"}, options).out,
              encoded("missing.txt 파일이 없습니다.\nmissing.txt 파일 추가 실패\n", c.encoding));
    EXPECT_EQ(keslo({"list"}, options).out, listing({}, c.encoding));
  }
}

// In UTF-8 a Korean UTF-8 name goes in, is listed and comes out in one
// readable UTF-8 text. Names are bytes in either encoding and are never
// converted: an EUC-KR name is stored and echoed as typed, and extraction
// selects by the exact bytes, not by the text they spell.
TEST_F(Cli, InUtf8AKoreanNameAndTheMessagesReadAsOneUtf8Text) {
  if (underWine()) {
    GTEST_SKIP() << "under wine: an EUC-KR name cannot be typed on Windows, whose command line is UTF-16 (the Korean "
                    "UTF-8 name is in RealFilesGoInAndComeOutByteForByte and tests/wine_test.sh)";
  }
  const RunOptions utf8 = withCharset("UTF-8");
  const std::string korean = "한글 이름.txt";
  const std::string eucName = euc("보고서.txt");
  put(korean, "UTF-8 name");
  put(eucName, "EUC-KR name");
  EXPECT_EQ(keslo({"append", korean}, utf8).out, "한글 이름.txt 파일 추가 성공\n크기: 10\n");
  EXPECT_EQ(keslo({"append", eucName}, utf8).out, eucName + " 파일 추가 성공\n크기: 11\n");
  EXPECT_EQ(keslo({"append", korean}, utf8).out, "이미 한글 이름.txt 파일이 추가되어 있습니다.\n");
  EXPECT_EQ(archive(), archiveBytes({{korean, "UTF-8 name"}, {eucName, "EUC-KR name"}}));
  EXPECT_EQ(keslo({"list"}, utf8).out, "파일 목록:\n    " + eucName + "\n    한글 이름.txt\n");
  EXPECT_EQ(keslo({"list"}).out, listing({eucName, korean}));

  ASSERT_EQ(::unlink(path(korean).c_str()), 0);
  ASSERT_EQ(::unlink(path(eucName).c_str()), 0);
  RunResult run = keslo({"extract", korean}, utf8);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "한글 이름.txt 파일 추출 성공\n크기: 10\n");
  EXPECT_EQ(readFile(path(korean)), "UTF-8 name");
  EXPECT_EQ(keslo({"extract", "보고서.txt"}, utf8).out, "보고서.txt 파일이 없습니다.\n");
  EXPECT_FALSE(exists(path("보고서.txt")));
  EXPECT_EQ(keslo({"extract", eucName}, utf8).out, eucName + " 파일 추출 성공\n크기: 11\n");
  EXPECT_EQ(readFile(path(eucName)), "EUC-KR name");
}

TEST_F(Cli, UnknownWordsDoNothingButCreateTheArchive) {
  for (const char* word : {"help", "LIST", "Append", ""}) {
    SCOPED_TRACE(word);
    ::unlink(path("archive.bin").c_str());
    RunResult run = keslo({word, "x"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(archive(), kEmptyArchive);
  }
}

TEST_F(Cli, ListOfANewArchiveIsTheHeadingAlone) {
  RunResult run = keslo({"list"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, listing({}));
  EXPECT_EQ(archive(), kEmptyArchive);
  struct stat status {};
  ASSERT_EQ(::stat(path("archive.bin").c_str(), &status), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask) << "created like any new file";
  EXPECT_EQ(keslo({"list", "ignored", "arguments"}).out, listing({}));
}

TEST_F(Cli, AppendWritesTheExactBytesAndListShowsNewestFirst) {
  put("a.txt", "0123456789");
  put("b.txt", "abcde");
  EXPECT_EQ(keslo({"append", "a.txt"}).out, appended("a.txt", 10));
  EXPECT_EQ(archive(), kEmptyArchive + descriptorBytes("a.txt", 10, 268) + "0123456789");
  EXPECT_EQ(keslo({"append", "b.txt"}).out, appended("b.txt", 5));
  std::string bytes = archive();
  ASSERT_EQ(bytes.size(), 547U);
  EXPECT_EQ(bytes.substr(278, 264), descriptorBytes("b.txt", 5, 542));
  EXPECT_EQ(bytes.substr(542), "abcde");
  EXPECT_EQ(keslo({"list"}).out, listing({"b.txt", "a.txt"}));
}

TEST_F(Cli, RealFilesGoInAndComeOutByteForByte) {
  ASSERT_EQ(::mkdir(path("docs").c_str(), 0777), 0);
  std::string everyByte;
  for (int i = 0; i < 256; ++i) everyByte.push_back(static_cast<char>(i));
  const std::vector<std::pair<std::string, std::string>> files = {
      {"notes.txt", "line one\r\nline two\n"},
      {"every byte.bin", everyByte + everyByte},
      {"docs/report 2026.dat", patternBytes(3 * 1024 * 1024 + 17)},
      {"한글 이름.txt", "UTF-8 name"},
      {euc("보고서.txt"), "EUC-KR name"},
      {"%s%d%n.txt", "percent signs are not formats"},
      {"x", "1"},
  };
  std::vector<std::string> newestFirst;
  for (const auto& [name, data] : files) {
    // An EUC-KR name cannot be typed on Windows, whose command line is UTF-16.
    if (underWine() && !isUtf8(name)) continue;
    put(name, data);
    EXPECT_EQ(keslo({"append", name}).out, appended(name, data.size()));
    newestFirst.insert(newestFirst.begin(), name);
  }
  EXPECT_EQ(keslo({"list"}).out, listing(newestFirst));
  for (const auto& [name, data] : files) {
    SCOPED_TRACE(name);
    if (underWine() && !isUtf8(name)) continue;
    ASSERT_EQ(::unlink(path(name).c_str()), 0);
    RunResult run = keslo({"extract", name});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, extracted(name, data.size()));
    EXPECT_EQ(readFile(path(name)), data);
  }
}

TEST_F(Cli, AppendingAStoredNameAgainChangesNothing) {
  put("a.txt", "first");
  keslo({"append", "a.txt"});
  const std::string before = archive();
  put("a.txt", "second version");
  RunResult run = keslo({"append", "a.txt"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, euc("이미 a.txt 파일이 추가되어 있습니다.\n"));
  EXPECT_EQ(archive(), before);
  // A different spelling of the same path is a different name.
  EXPECT_EQ(keslo({"append", "./a.txt"}).out, appended("./a.txt", 14));
}

TEST_F(Cli, FailedAppendsReportAndLeaveTheArchiveUnchanged) {
  put("stored.txt", "kept");
  keslo({"append", "stored.txt"});
  put("empty", "");
  ASSERT_EQ(::mkdir(path("folder").c_str(), 0777), 0);
  const std::string longName(256, 'n');
  put(std::string(255, 'm'), "fits");
  struct Case {
    std::string name;
    std::string firstLine;
  };
  const std::vector<Case> cases = {
      {"missing.txt", euc("missing.txt 파일이 없습니다.\n")},
      {"nodir/x.txt", euc("nodir/x.txt 파일이 없습니다.\n")},
      {"empty", euc("empty 파일 읽기 실패\n")},
      {"folder", euc("folder 파일 읽기 실패\n")},
      {longName, longName + euc(" 파일 이름이 너무 깁니다.\n")},
  };
  const std::string before = archive();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    RunResult run = keslo({"append", c.name});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.firstLine + c.name + euc(" 파일 추가 실패\n"));
    EXPECT_EQ(archive(), before);
  }
  EXPECT_EQ(keslo({"append", std::string(255, 'm')}).out, appended(std::string(255, 'm'), 4));
}

TEST_F(Cli, DamagedArchivesAreRefusedByEveryCommandAndLeftAlone) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"empty file", "", "아카이브 헤더 읽기 실패\n"},
      {"three bytes", "XQ\x01", "아카이브 헤더 읽기 실패\n"},
      {"foreign magic", "PK\x03\x04 rest", "아카이브 파일이 아닙니다.\n"},
      {"swapped magic", std::string("QX\x01\x00", 4), "아카이브 파일이 아닙니다.\n"},
      {"foreign magic, wrong version", std::string("ZZ\x02\x00", 4), "아카이브 파일이 아닙니다.\n"},
      {"version 2", std::string("XQ\x02\x00", 4), "버전이 맞지 않습니다.\n"},
      {"version 0x0100", std::string("XQ\x00\x01", 4), "버전이 맞지 않습니다.\n"},
      {"a NUL and a stray byte", kEmptyArchive + std::string("\0x", 2), "아카이브 파일 읽기 실패\n"},
      {"263 stray bytes", kEmptyArchive + std::string(263, 'x'), "아카이브 파일 읽기 실패\n"},
      {"descriptor cut short in bytes keslo never writes",
       archiveBytes({{"a", "data"}}) + descriptorBytes("b", 1, 541).substr(0, 262), "아카이브 파일 읽기 실패\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put("archive.bin", c.bytes);
    put("a", "new");
    for (const char* word : {"list", "append", "extract", "unknown"}) {
      SCOPED_TRACE(word);
      RunResult run = keslo({word, "a"});
      EXPECT_EQ(run.status, 255);
      EXPECT_EQ(run.out, euc(c.message));
      EXPECT_EQ(archive(), c.bytes);
    }
  }
}

TEST_F(Cli, AnArchiveThatCannotBeOpenedForUpdateIsLeftAlone) {
  ASSERT_EQ(::mkdir(path("archive.bin").c_str(), 0777), 0);
  RunResult run = keslo({"list"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, euc("아카이브 파일 열기 실패\n"));
  ASSERT_EQ(::rmdir(path("archive.bin").c_str()), 0);

  // A dangling link: creating the archive would have to go through it.
  if (underWine()) GTEST_SKIP() << "under wine: its rename without replacing goes over a dangling symbolic link";
  ASSERT_EQ(::symlink("elsewhere/archive.bin", path("archive.bin").c_str()), 0);
  run = keslo({"list"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, euc("아카이브 파일 열기 실패\n"));
  EXPECT_FALSE(exists(path("elsewhere")));
}

TEST_F(Cli, CreatingTheArchiveLeavesNothingElseBehind) {
  EXPECT_EQ(keslo({"list"}).status, 0);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"archive.bin"});
}

TEST_F(Cli, ExtractOverwritesAndWritesIntoExistingDirectories) {
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0777), 0);
  put("sub/a.txt", "stored data");
  keslo({"append", "sub/a.txt"});
  put("sub/a.txt", "something much longer that must be replaced");
  EXPECT_EQ(keslo({"extract", "sub/a.txt"}).out, extracted("sub/a.txt", 11));
  EXPECT_EQ(readFile(path("sub/a.txt")), "stored data");
}

// A failed extraction prints its reason and the summary line and leaves the
// file at the path as it was: an existing one keeps its bytes and its
// modification time, a missing one is not created.
TEST_F(Cli, FailedExtractionsReportAndTouchNothing) {
  put("archive.bin", archiveBytes({{"A.txt", "upper"}, {"gone/x.txt", "x"}}) +
                         descriptorBytes("cut.txt", 100, 4 + 264 + 5 + 264 + 1 + 264) + "only part");
  put("cut.txt", "existing file");
  setModified(path("cut.txt"));
  const std::string before = archive();
  struct Case {
    std::string name;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"a.txt", euc("a.txt 파일이 없습니다.\n")},
      {"./A.txt", euc("./A.txt 파일이 없습니다.\n")},
      {"cut.txt", euc("아카이브 파일 읽기 실패\ncut.txt 파일 추출 실패\n")},
      {"gone/x.txt", euc("gone/x.txt 파일 열기 실패\ngone/x.txt 파일 추출 실패\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = keslo({"extract", c.name});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out);
  }
  EXPECT_EQ(readFile(path("cut.txt")), "existing file");
  EXPECT_TRUE(isSetModified(path("cut.txt")));
  EXPECT_FALSE(exists(path("a.txt")));
  EXPECT_FALSE(exists(path("gone")));
  EXPECT_EQ(archive(), before);
}

// Each entry named "damaged" here has data that is not all where its
// descriptor says: the offset is not the descriptor's position + 264, though
// it may point at another entry's good data of the same size, or the data
// runs past the end of the archive, or there is none. extract refuses it
// before it opens the output, even when most of the data is there to copy,
// and does not fall back on an older entry of the same name.
TEST_F(Cli, ADamagedEntryIsRefusedBeforeItsPathIsTouched) {
  const std::string older = patternBytes(5000, 21);
  const std::string own = patternBytes(5000, 22);
  const std::string newer = patternBytes(5000, 23);
  // "older" at 4 with its data at 268, "damaged" at 5268 with its data at
  // 5532, and "newer" after that when the damaged entry's data is all there.
  constexpr std::uint32_t kOlderData = 268;
  constexpr std::uint32_t kDescriptor = 5268;
  constexpr std::uint32_t kOwnData = kDescriptor + 264;
  constexpr std::uint32_t kNewerData = kOwnData + 5000 + 264;
  const auto around = [&](std::uint32_t size, std::uint32_t offset, const std::string& data) {
    std::string bytes = headerBytes() + descriptorBytes("older", 5000, kOlderData) + older +
                        descriptorBytes("damaged", size, offset) + data;
    if (data.size() == size) {
      bytes += descriptorBytes("newer", 5000, static_cast<std::uint32_t>(bytes.size() + 264)) + newer;
    }
    return bytes;
  };
  using Entries = std::vector<std::pair<std::string, std::string>>;
  const Entries both = {{"older", older}, {"newer", newer}};
  struct Case {
    const char* what;
    std::string bytes;
    Entries good;  // entries of the same archive that do come out
  };
  const std::vector<Case> cases = {
      {"offset at the older entry's data", around(5000, kOlderData, own), both},
      {"offset at the newer entry's data", around(5000, kNewerData, own), both},
      {"offset one byte early", around(5000, kOwnData - 1, own), both},
      {"offset one byte late", around(5000, kOwnData + 1, own), both},
      {"offset at its own descriptor", around(5000, kDescriptor, own), both},
      {"offset at the header", around(5000, 0, own), both},
      {"offset past the end", around(5000, 0xFFFFF000U, own), both},
      {"no data", around(0, kOwnData, ""), both},
      {"newest, data one byte short", around(5000, kOwnData, own.substr(0, 4999)), {{"older", older}}},
      // Whole pieces of it could be copied before the end is reached.
      {"newest, data cut after two copy pieces",
       around(3U << 20, kOwnData, patternBytes((2U << 20) + 10, 22)),
       {{"older", older}}},
      // The offset leads to data enough, but at the wrong place.
      {"newest, cut, offset back at good data", around(5000, kOlderData, own.substr(0, 10)), {{"older", older}}},
      {"newest of two under the name, offset at the older one's data",
       headerBytes() + descriptorBytes("damaged", 5000, kOlderData) + older +
           descriptorBytes("damaged", 5000, kOlderData) + own,
       {}},
  };
  const std::string expected = euc("아카이브 파일 읽기 실패\ndamaged 파일 추출 실패\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put("archive.bin", c.bytes);
    for (bool existing : {true, false}) {
      SCOPED_TRACE(existing ? "over an existing file" : "where there is no file");
      ::unlink(path("damaged").c_str());
      if (existing) {
        put("damaged", "must stay as it is");
        setModified(path("damaged"));
      }
      RunResult run = keslo({"extract", "damaged"});
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out, expected);
      if (existing) {
        EXPECT_TRUE(readFile(path("damaged")) == "must stay as it is") << "the file was written";
        EXPECT_TRUE(isSetModified(path("damaged")));
      } else {
        EXPECT_FALSE(exists(path("damaged")));
      }
    }
    for (const auto& [name, data] : c.good) {
      SCOPED_TRACE(name);
      EXPECT_EQ(keslo({"extract", name}).out, extracted(name, data.size()));
      EXPECT_TRUE(readFile(path(name)) == data) << "extracted bytes differ";
    }
    EXPECT_EQ(archive(), c.bytes);
  }
}

TEST_F(Cli, ExtractingOntoTheArchiveItselfIsRefused) {
  put("data", "payload");
  keslo({"append", "data"});
  ASSERT_EQ(::link(path("archive.bin").c_str(), path("hard link").c_str()), 0);
  ASSERT_EQ(::symlink("archive.bin", path("soft link").c_str()), 0);
  const std::string stored =
      archiveBytes({{"data", "payload"}, {"./archive.bin", "x"}, {"hard link", "y"}, {"soft link", "z"}});
  put("archive.bin", stored);
  for (const char* name : {"./archive.bin", "hard link", "soft link"}) {
    SCOPED_TRACE(name);
    RunResult run = keslo({"extract", name});
    EXPECT_EQ(run.out, name + euc(" 파일 열기 실패\n") + name + euc(" 파일 추출 실패\n"));
    EXPECT_EQ(archive(), stored);
  }
}

TEST_F(Cli, ExtractionOntoAFullDeviceIsAFailure) {
  if (!haveFullDevice()) GTEST_SKIP() << "/dev/full not available: extraction onto a full device was not tried";
  ASSERT_EQ(::symlink("/dev/full", path("full").c_str()), 0);
  const std::string stored = archiveBytes({{"/dev/full", "cannot be written"}, {"full", patternBytes(100000)}});
  put("archive.bin", stored);
  for (const char* name : {"/dev/full", "full"}) {
    SCOPED_TRACE(name);
    RunResult run = keslo({"extract", name});
    EXPECT_EQ(run.status, 0);
    // keslo.exe writes only to a file on a disk, and refuses a device
    // before a byte is written.
    const std::string failure = underWine() ? " 파일 열기 실패\n" : " 파일 쓰기 실패\n";
    EXPECT_EQ(run.out, name + euc(failure) + name + euc(" 파일 추출 실패\n"));
  }
  EXPECT_EQ(archive(), stored);
}

TEST_F(Cli, ForeignNameWithoutNulIsTheWholeField) {
  // 256 bytes, with a directory part since no single file name may be that long.
  const std::string name = "d/" + std::string(254, 'z');
  ASSERT_EQ(::mkdir(path("d").c_str(), 0777), 0);
  put("archive.bin", headerBytes() + descriptorBytes(name, 3, 268) + "abc");
  EXPECT_EQ(keslo({"list"}).out, listing({name}));
  EXPECT_EQ(keslo({"extract", name}).out, extracted(name, 3));
  EXPECT_EQ(readFile(path(name)), "abc");
}

TEST_F(Cli, HugeSizesNeitherWrapTheWalkNorPrintNegative) {
  // In 32-bit arithmetic this size carries the walk back to position 4, forever.
  put("archive.bin", headerBytes() + descriptorBytes("loop", 0xFFFFFFFFU - 263U, 268) + "tiny");
  EXPECT_EQ(keslo({"list"}).out, listing({"loop"}));
  EXPECT_EQ(keslo({"extract", "loop"}).out, euc("아카이브 파일 읽기 실패\nloop 파일 추출 실패\n"));

  // A 3 GiB entry (sparse, so it costs no disk) is past any signed 32-bit size and still lists.
  const std::uint64_t big = 3ULL << 30;
  makeSparseFile(path("archive.bin"), 268 + big, headerBytes() + descriptorBytes("big", big, 268));
  EXPECT_EQ(keslo({"list"}).out, listing({"big"}));
}

TEST_F(Cli, FilesAndArchivesOfFourGibibytesAreRefused) {
  makeSparseFile(path("huge"), 1ULL << 32);
  RunResult run = keslo({"append", "huge"});
  EXPECT_EQ(run.out, euc("huge 파일이 너무 큽니다.\nhuge 파일 추가 실패\n"));
  EXPECT_EQ(archive(), kEmptyArchive);

  // An entry that would end at 4 GiB.
  const std::uint64_t stored = (1ULL << 32) - 268 - 264 - 1000;
  makeSparseFile(path("archive.bin"), 268 + stored, headerBytes() + descriptorBytes("old", stored, 268));
  put("new", std::string(1000, 'n'));
  run = keslo({"append", "new"});
  EXPECT_EQ(run.out, euc("new 파일이 너무 큽니다.\nnew 파일 추가 실패\n"));
  put("fits", std::string(999, 'f'));
  EXPECT_EQ(keslo({"append", "fits"}).out, appended("fits", 999));

  makeSparseFile(path("archive.bin"), 1ULL << 32, headerBytes());
  run = keslo({"list"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, euc("아카이브 파일 읽기 실패\n"));
}

TEST_F(Cli, AppendRefusesAnArchiveWhoseNewestEntryIsDamaged) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"offset pointing back", headerBytes() + descriptorBytes("a", 4, 10) + "data"},
      {"data cut off behind a wrong offset", headerBytes() + descriptorBytes("a", 4, 10) + "da"},
      {"data cut off under a name keslo never writes", headerBytes() + descriptorBytes(std::string(256, 'n'), 4, 268)},
  };
  put("new", "new data");
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    put("archive.bin", bytes);
    RunResult run = keslo({"append", "new"});
    EXPECT_EQ(run.out, euc("아카이브 파일이 손상되었습니다.\nnew 파일 추가 실패\n"));
    EXPECT_EQ(archive(), bytes);
  }
}

// A size field gone wrong in an entry that is not the newest carries the
// walk past the entries after it: out of the file, so that the entry looks
// like the newest one with its data cut off, or into the last bytes of the
// newest entry's data, which then look like a descriptor cut off in its name.
// Either way the bytes jumped over hold descriptors that check out at their
// own positions, which no file cut off in an append can have put there by
// chance: this is damage, and the complete entries after it must stay.
TEST_F(Cli, ASizeGoneWrongIsDamageNotATornTail) {
  const std::string text(300, 't');  // no NUL: any stretch of it passes for the start of a name
  const std::string whole = archiveBytes({{"a", "0123456789"}, {"b", "stored after a"}, {"c", text}});
  const auto setSizeOfA = [&](std::uint32_t size) {
    std::string bytes = whole;
    for (int i = 0; i < 4; ++i) bytes[4 + 256 + i] = static_cast<char>(size >> (8 * i));
    return bytes;
  };
  const std::uint32_t sizeOfA = 10;
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"bit 12 flipped: past the end", setSizeOfA(sizeOfA ^ (1U << 12))},
      {"bit 20 flipped: past the end", setSizeOfA(sizeOfA ^ (1U << 20))},
      {"bit 27 flipped: past the end", setSizeOfA(sizeOfA ^ (1U << 27))},
      {"into the last 100 bytes of c", setSizeOfA(static_cast<std::uint32_t>(whole.size() - 100 - 4 - 264))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put("archive.bin", c.bytes);
    put("new", "new data");
    RunResult run = keslo({"append", "new"});
    EXPECT_EQ(run.out, euc("아카이브 파일이 손상되었습니다.\nnew 파일 추가 실패\n"));
    EXPECT_EQ(archive(), c.bytes) << "complete entries were cut off";
  }
}

// Each limit cuts one write of the append's data, which goes out before its
// descriptor: the data of a small entry, written at once, or of a
// multi-megabyte entry copied in chunks. Every time the failure is
// reported, the archive is put back byte for byte and still loads.
TEST_F(Cli, AFailedAppendRollsTheArchiveBack) {
  if (underWine()) GTEST_SKIP() << "under wine: a file size limit is Linux's, set on wine itself, which it kills";
  if (!fileSizeLimitsApply()) GTEST_SKIP() << kNoFileSizeLimits;
  put("old", "old data");
  keslo({"append", "old"});
  const std::string before = archive();
  const std::uint64_t length = before.size();
  struct Case {
    const char* what;
    std::size_t size;
    std::uint64_t limit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no byte can be written", 10, length, "파일 데이터 쓰기 실패\n"},
      {"room for part of the descriptor alone", 10, length + 100, "파일 데이터 쓰기 실패\n"},
      {"room for the descriptor alone", 1000, length + 264, "파일 데이터 쓰기 실패\n"},
      {"small data cut", 1000, length + 264 + 10, "파일 데이터 쓰기 실패\n"},
      {"small data one byte short", 1000, length + 264 + 999, "파일 데이터 쓰기 실패\n"},
      {"large data cut in its first chunk", 5 << 20, length + 300, "파일 데이터 쓰기 실패\n"},
      {"large data cut at the end of its first chunk", 5 << 20, length + (1 << 20), "파일 데이터 쓰기 실패\n"},
      {"large data cut in a later chunk", 5 << 20, length + (3 << 20), "파일 데이터 쓰기 실패\n"},
      {"large data one byte short", 5 << 20, length + 264 + (5 << 20) - 1, "파일 데이터 쓰기 실패\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put("new", patternBytes(c.size));
    RunOptions options;
    options.fileSizeLimit = c.limit;
    RunResult run = keslo({"append", "new"}, options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, euc(c.message) + euc("new 파일 추가 실패\n"));
    EXPECT_EQ(archive(), before);
    EXPECT_EQ(keslo({"list"}).out, listing({"old"}));
  }
  // The same append without a limit fits exactly where the failures were.
  RunOptions roomy;
  roomy.fileSizeLimit = length + 264 + (5 << 20);
  EXPECT_EQ(keslo({"append", "new"}, roomy).out, appended("new", 5 << 20));
  EXPECT_EQ(parseArchive(archive()),
            (std::vector<std::pair<std::string, std::string>>{{"old", "old data"}, {"new", patternBytes(5 << 20)}}));
}

// A new archive is written under a temporary name first: when even its
// header cannot be written, neither archive.bin nor the temporary file stays.
TEST_F(Cli, ANewArchiveWhoseHeaderCannotBeWrittenLeavesNothing) {
  if (underWine()) GTEST_SKIP() << "under wine: a file size limit is Linux's, set on wine itself, which it kills";
  if (!fileSizeLimitsApply()) GTEST_SKIP() << kNoFileSizeLimits;
  put("a", "data");
  for (std::uint64_t limit : {1, 3}) {
    SCOPED_TRACE(limit);
    for (const char* word : {"list", "append", "unknown"}) {
      SCOPED_TRACE(word);
      RunOptions options;
      options.fileSizeLimit = limit;
      RunResult run = keslo({word, "a"}, options);
      EXPECT_EQ(run.status, 255);
      EXPECT_EQ(run.out, euc("아카이브 헤더 쓰기 실패\n"));
      std::vector<std::string> left;
      for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        left.push_back(entry.path().filename().string());
      }
      EXPECT_EQ(left, std::vector<std::string>{"a"});
    }
  }
  // Room for the header but not the entry: the new archive stays empty.
  RunOptions options;
  options.fileSizeLimit = 100;
  EXPECT_EQ(keslo({"append", "a"}, options).out, euc("파일 데이터 쓰기 실패\na 파일 추가 실패\n"));
  EXPECT_EQ(archive(), kEmptyArchive);
  EXPECT_EQ(keslo({"list"}).out, listing({}));
}

TEST_F(Cli, ExtractionPastAFileSizeLimitIsAFailure) {
  if (underWine()) GTEST_SKIP() << "under wine: a file size limit is Linux's, set on wine itself, which it kills";
  if (!fileSizeLimitsApply()) GTEST_SKIP() << kNoFileSizeLimits;
  // A large entry is written in pieces; the limit may fall in any of them,
  // and the file keeps what was written before it.
  struct Case {
    const char* what;
    std::size_t size;
    std::uint64_t limit;
  };
  const std::vector<Case> cases = {
      {"in the only piece", 100000, 50000},
      {"in a later piece", (3 << 20) + 5, (2 << 20) + 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string data = patternBytes(c.size, 7);
    put("archive.bin", archiveBytes({{"big", data}}));
    ::unlink(path("big").c_str());
    RunOptions options;
    options.fileSizeLimit = c.limit;
    RunResult run = keslo({"extract", "big"}, options);
    EXPECT_EQ(run.out, euc("big 파일 쓰기 실패\nbig 파일 추출 실패\n"));
    EXPECT_EQ(readFile(path("big")), data.substr(0, c.limit));
  }
}

// The entry is copied in pieces, so it comes out whole in far less memory
// than it takes.
TEST_F(Cli, AnEntryLargerThanTheAddressSpaceIsExtracted) {
  if (underWine()) GTEST_SKIP() << "under wine: an address-space limit is Linux's, and wine needs more than it";
  if (underAddressSanitizer()) GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
  const std::uint64_t size = 384ULL << 20;
  const std::string head = patternBytes(3 << 20);
  makeSparseFile(path("archive.bin"), 268 + size, headerBytes() + descriptorBytes("big", size, 268) + head);
  RunOptions options;
  options.addressSpaceLimit = 256ULL << 20;
  RunResult run = keslo({"extract", "big"}, options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, extracted("big", size));
  struct stat status {};
  ASSERT_EQ(::stat(path("big").c_str(), &status), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), size);
  const std::string out = readFile(path("big"));
  EXPECT_TRUE(out.compare(0, head.size(), head) == 0);
  EXPECT_EQ(out.find_first_not_of('\0', head.size()), std::string::npos);
}

TEST_F(Cli, UnwritableStandardOutputFailsTheRun) {
  put("a", "data");
  const bool fullDevice = haveFullDevice();
  if (fullDevice) {
    RunOptions full;
    full.stdoutPath = "/dev/full";
    EXPECT_EQ(keslo({"append", "a"}, full).status, 1);
    EXPECT_EQ(keslo({"list"}, full).status, 1);
    EXPECT_EQ(keslo({}, full).status, 1);
  } else {
    keslo({"append", "a"});
  }
  RunOptions brokenPipe;
  brokenPipe.brokenPipeStdout = true;
  EXPECT_EQ(keslo({"list"}, brokenPipe).status, 1);
  EXPECT_EQ(keslo({"extract", "not stored"}, brokenPipe).status, 1);
  RunOptions closed;
  closed.closeStdout = true;
  EXPECT_EQ(keslo({"list"}, closed).status, 1);
  if (underWine()) {
    GTEST_SKIP() << "under wine: a standard handle that wine made of a Linux descriptor tells no file identity, so "
                    "output into the archive itself was not tried";
  }
  RunOptions intoArchive;
  intoArchive.stdoutPath = path("archive.bin");
  intoArchive.appendStdout = true;
  // The usage, printed before the archive is opened, is kept out of it too.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"list"}, {}, {"append"}}) {
    SCOPED_TRACE(args.empty() ? "no arguments" : args.front());
    EXPECT_EQ(keslo(args, intoArchive).status, 1);
    EXPECT_EQ(archive(), archiveBytes({{"a", "data"}})) << "no message may land in the archive";
  }
  if (!fullDevice) GTEST_SKIP() << "/dev/full not available: standard output on a full device was not tried";
}

// Ctrl-C or kill at any moment of an append leaves the archive either as it
// was or with the whole new entry, never with part of one.
TEST_F(Cli, ASignalDuringAnAppendNeverLeavesPartOfAnEntry) {
  put("old", "old data");
  keslo({"append", "old"});
  const std::string before = archive();
  const std::string data = patternBytes(32 << 20);
  put("big", data);
  const std::string after =
      before +
      descriptorBytes("big", static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(before.size() + 264)) +
      data;
  // Under wine SIGINT is Ctrl-C, which keslo.exe holds; wine ends a
  // program at once on SIGTERM and SIGHUP, as TerminateProcess does on
  // Windows, which nothing can hold off (that leaves a torn tail, as a kill
  // does: Durability.AKillAtAnyMomentOfAnAppendLosesNoStoredEntry).
  const std::vector<int> signals = underWine() ? std::vector<int>{SIGINT} : std::vector<int>{SIGINT, SIGTERM, SIGHUP};
  for (int signal : signals) {
    for (int delay : {0, 1000, 3000, 6000, 10000, 20000, 40000}) {
      SCOPED_TRACE(std::to_string(signal) + " after " + std::to_string(delay) + " us");
      put("archive.bin", before);
      RunOptions options;
      options.signal = signal;
      options.signalDelayMicroseconds = delay;
      keslo({"append", "big"}, options);
      const std::string now = archive();
      EXPECT_TRUE(now == before || now == after) << "archive.bin is " << now.size() << " bytes";
    }
  }
  EXPECT_EQ(keslo({"list"}).status, 0);
}

// Where the archive cannot be locked at all, an append could write over
// another one's entry, so it stores nothing, into an existing archive or a
// new one; list and extract, which only read, still work.
TEST_F(Cli, AnAppendThatCannotLockTheArchiveStoresNothing) {
  if (underWine()) GTEST_SKIP() << "under wine: a shim preloaded into wine takes no locks from keslo.exe";
#ifndef KESLO_NO_LOCKS
  GTEST_SKIP() << "no LD_PRELOAD here: an archive that cannot be locked was not tried";
#else
  RunOptions noLocks;
  noLocks.preload = KESLO_NO_LOCKS;
  put("new", "new data");
  RunResult run = keslo({"append", "new"}, noLocks);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, euc("아카이브 파일 열기 실패\n"));
  std::vector<std::string> left;
  for (const auto& file : std::filesystem::directory_iterator(dir.path())) left.push_back(file.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"new"}) << "no archive, and no temporary file, may be left";

  const std::string stored = archiveBytes({{"old", "stored before"}});
  put("archive.bin", stored);
  run = keslo({"append", "new"}, noLocks);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, euc("아카이브 파일 열기 실패\n"));
  EXPECT_EQ(archive(), stored);
  EXPECT_EQ(keslo({"list"}, noLocks).out, listing({"old"}));
  EXPECT_EQ(keslo({"extract", "old"}, noLocks).out, extracted("old", 13));
  EXPECT_EQ(readFile(path("old")), "stored before");
#endif
}

// A network file system that keeps the lock on this client (NFS mounted
// nolock or local_lock, cifs mounted nobrl) lets another client take it at
// the same time: an append there stores nothing, as where there are no
// locks at all, and list and extract still work. The shim makes the
// directory's file system the given type and mountinfo the given text.
TEST_F(Cli, AnAppendWhereTheLockStaysOnThisClientStoresNothing) {
  if (underWine()) GTEST_SKIP() << "under wine: Windows sends every lock on a share to the server";
#if !KESLO_HAVE_FSTATFS
  GTEST_SKIP() << "this build cannot ask what a file system is (no fstatfs): it trusts every lock";
#elif !defined(KESLO_NETWORK_MOUNT)
  GTEST_SKIP() << "no LD_PRELOAD here: a network mount was not stood for";
#else
  struct stat directory {};
  ASSERT_EQ(::stat(dir.path().c_str(), &directory), 0);
  const std::string device = std::to_string(major(directory.st_dev)) + ":" + std::to_string(minor(directory.st_dev));
  struct Case {
    const char* what;
    const char* type;  // fstatfs's
    std::string mountInfo;
    bool refused;
  };
  const std::string nfs = "77 22 " + device + " / /srv/team rw,relatime shared:9 - nfs s:/team rw,vers=3,";
  const std::string cifs = "77 22 " + device + " / /srv/team rw,relatime - cifs //s/team rw,vers=3.1.1,";
  const std::string other = "78 22 0:999 / /srv/other rw - nfs s:/other rw,vers=3,nolock,local_lock=all\n";
  const Case cases[] = {
      {"NFS mounted nolock", "0x6969", nfs + "nolock,local_lock=all\n", true},
      {"NFS mounted local_lock=flock", "0x6969", nfs + "local_lock=flock\n", KESLO_HAVE_FLOCK == 1},
      {"NFS with its locks", "0x6969", other + nfs + "local_lock=none\n", false},
      {"cifs mounted nobrl", "0xFF534D42", cifs + "nobrl,actimeo=1\n", true},
      {"SMB 3 mounted nobrl", "0xFE534D42", cifs + "nobrl\n", true},
      {"cifs with its locks", "0xFF534D42", cifs + "actimeo=1\n", false},
      // The options of a local file system are not asked about.
      {"nolock on a local file system", "0xEF53", nfs + "nolock\n", false},
  };
  TempDir mounts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(mounts / "mountinfo", c.mountInfo);
    RunOptions mounted;
    mounted.preload = KESLO_NETWORK_MOUNT;
    mounted.environment = {{"KESLO_FS_TYPE", c.type}, {"KESLO_MOUNTINFO", mounts / "mountinfo"}};
    std::filesystem::remove(path("archive.bin"));
    put("old", "stored before");
    put("new", "new data");
    RunResult run = keslo({"append", "new"}, mounted);
    if (c.refused) {
      EXPECT_EQ(run.status, 255);
      EXPECT_EQ(run.out, euc("아카이브 파일 열기 실패\n"));
      EXPECT_FALSE(exists(path("archive.bin"))) << "a new archive is made only where it can be locked";
      put("archive.bin", archiveBytes({{"old", "stored before"}}));
      run = keslo({"append", "new"}, mounted);
      EXPECT_EQ(run.status, 255);
      EXPECT_EQ(run.out, euc("아카이브 파일 열기 실패\n"));
      EXPECT_EQ(archive(), archiveBytes({{"old", "stored before"}}));
      EXPECT_EQ(keslo({"list"}, mounted).out, listing({"old"}));
    } else {
      EXPECT_EQ(run.out, appended("new", 8));
      EXPECT_EQ(keslo({"list"}, mounted).out, listing({"new"}));
    }
    const std::string stored = c.refused ? "old" : "new";
    std::filesystem::remove(path(stored));
    EXPECT_EQ(keslo({"extract", stored}, mounted).out, extracted(stored, c.refused ? 13 : 8));
  }
#endif
}

// Two dozen appends started at the same moment must each get the archive to
// themselves: without the lock two of them write at the same position and
// one stored file is lost, and without exclusive creation a second run
// would write a header over the first one's entry.
TEST(Parallel, AppendsStartedTogetherAreAllStoredWhole) {
  constexpr int kRuns = 24;
  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "into an existing archive" : "into no archive");
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> expected;
    if (existing) {
      expected.emplace_back("old", "stored before");
      writeFile(dir / "archive.bin", archiveBytes(expected));
    }
    std::vector<std::vector<std::string>> appends;
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < kRuns; ++i) {
      std::string name = "file" + std::to_string(i);
      files.emplace_back(name, patternBytes((2 << 20) + 4099 * i, i + 7));
      writeFile(dir / name, files.back().second);
      appends.push_back({"append", name});
    }
    std::vector<RunResult> runs = runKesloTogether(dir.path(), appends);
    for (int i = 0; i < kRuns; ++i) {
      EXPECT_EQ(runs[i].status, 0);
      EXPECT_EQ(runs[i].out, appended(files[i].first, files[i].second.size()));
      EXPECT_EQ(runs[i].err, "");
    }

    // Well formed, the old entry first, every new one exactly once in some order.
    auto stored = parseArchive(readFile(dir / "archive.bin"));
    ASSERT_TRUE(stored.has_value()) << "archive.bin is not well formed";
    ASSERT_EQ(stored->size(), expected.size() + kRuns);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), stored->begin()));
    std::vector<std::pair<std::string, std::string>> added(stored->begin() + expected.size(), stored->end());
    std::sort(added.begin(), added.end());
    std::vector<std::pair<std::string, std::string>> sortedFiles = files;
    std::sort(sortedFiles.begin(), sortedFiles.end());
    EXPECT_TRUE(added == sortedFiles) << "a stored file is missing or damaged";

    std::vector<std::string> newestFirst;
    for (auto it = stored->rbegin(); it != stored->rend(); ++it) newestFirst.push_back(it->first);
    EXPECT_EQ(runKeslo(dir.path(), {"list"}).out, listing(newestFirst));

    // Extracting them all at once gives back every byte.
    std::vector<std::vector<std::string>> extracts;
    for (const auto& [name, data] : files) {
      ASSERT_EQ(::unlink((dir / name).c_str()), 0);
      extracts.push_back({"extract", name});
    }
    runs = runKesloTogether(dir.path(), extracts);
    for (int i = 0; i < kRuns; ++i) {
      SCOPED_TRACE(files[i].first);
      EXPECT_EQ(runs[i].out, extracted(files[i].first, files[i].second.size()));
      EXPECT_TRUE(readFile(dir / files[i].first) == files[i].second) << "extracted bytes differ";
    }
  }
}

// Root reads and writes whatever the permission bits say, so these run keslo
// as the unprivileged user nobody. Files made here belong to root.
class AsNobody : public Cli {
 protected:
  void SetUp() override {
    if (!canRunAsNobody()) {
      GTEST_SKIP() << "needs to run as root, with a user nobody who can execute the keslo binary and reach the "
                      "temporary directory";
    }
  }
  RunResult nobody(const std::vector<std::string>& args, const std::string& where = {}) {
    RunOptions options;
    options.asNobody = true;
    RunResult result = runKeslo(where.empty() ? dir.path() : where, args, options);
    EXPECT_EQ(result.err, "") << "keslo wrote to standard error";
    return result;
  }
  void putAs(std::string_view name, std::string_view bytes, mode_t mode) const {
    put(name, bytes);
    ASSERT_EQ(::chmod(path(name).c_str(), mode), 0);
  }
  static mode_t modeOf(const std::string& file) {
    struct stat status {};
    return ::stat(file.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
  }
};

TEST_F(AsNobody, AnArchiveNobodyMayUpdateWorksAsForAnyone) {
  putAs("mine", "nobody's data", 0644);
  EXPECT_EQ(nobody({"append", "mine"}).out, appended("mine", 13));
  struct stat status {};
  ASSERT_EQ(::stat(path("archive.bin").c_str(), &status), 0);
  EXPECT_NE(status.st_uid, 0U) << "created by nobody";
  ASSERT_EQ(::unlink(path("mine").c_str()), 0);
  EXPECT_EQ(nobody({"extract", "mine"}).out, extracted("mine", 13));
  EXPECT_EQ(readFile(path("mine")), "nobody's data");
}

TEST_F(AsNobody, AnUnreadableSourceIsNotStored) {
  const std::string stored = archiveBytes({{"old", "kept"}});
  putAs("archive.bin", stored, 0666);
  putAs("secret", "root only", 0600);
  RunResult run = nobody({"append", "secret"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, euc("secret 파일이 없습니다.\nsecret 파일 추가 실패\n"));
  EXPECT_EQ(archive(), stored);
  EXPECT_EQ(nobody({"list"}).out, listing({"old"}));
}

TEST_F(AsNobody, NoArchiveCanBeCreatedInADirectoryNobodyMayNotWrite) {
  ASSERT_EQ(::mkdir(path("locked").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(path("locked").c_str(), 0555), 0);
  putAs("a", "data", 0644);
  for (const char* word : {"list", "append", "extract", "unknown"}) {
    SCOPED_TRACE(word);
    RunResult run = nobody({word, "../a"}, path("locked"));
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(std::filesystem::is_empty(path("locked")));
  }
}

TEST_F(AsNobody, ExtractionWhereNobodyMayNotWriteFailsAndTouchesNothing) {
  ASSERT_EQ(::mkdir(path("locked").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(path("locked").c_str(), 0555), 0);
  putAs("archive.bin", archiveBytes({{"read-only.txt", "stored"}, {"locked/x", "stored"}}), 0666);
  putAs("read-only.txt", "root's own file", 0444);
  for (const char* name : {"read-only.txt", "locked/x"}) {
    SCOPED_TRACE(name);
    RunResult run = nobody({"extract", name});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, name + euc(" 파일 열기 실패\n") + name + euc(" 파일 추출 실패\n"));
  }
  EXPECT_EQ(readFile(path("read-only.txt")), "root's own file");
  EXPECT_TRUE(std::filesystem::is_empty(path("locked")));
}

}  // namespace
}  // namespace keslo::test
