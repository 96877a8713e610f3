// Every text keslo prints must be the EUC-KR form of its readable Korean.
#include "message/messages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "message/output.h"
#include "support.h"

namespace keslo::test {
namespace {

using namespace keslo::message;

TEST(Messages, AreTheEucKrBytesOfTheirText) {
  const std::vector<std::pair<std::string_view, const char*>> table = {
      {kUsage,
       "keslo <명령> <파일명>\n\n명령:\n    append   파일 추가\n    list     파일 목록 출력\n"
       "    extract  파일 추출\n"},
      {kHeaderWriteFailed, "아카이브 헤더 쓰기 실패\n"},
      {kHeaderReadFailed, "아카이브 헤더 읽기 실패\n"},
      {kNotAnArchive, "아카이브 파일이 아닙니다.\n"},
      {kVersionMismatch, "버전이 맞지 않습니다.\n"},
      {kArchiveReadFailed, "아카이브 파일 읽기 실패\n"},
      {kArchiveOpenFailed, "아카이브 파일 열기 실패\n"},
      {kArchiveDamaged, "아카이브 파일이 손상되었습니다.\n"},
      {kOutOfMemory, "메모리가 부족합니다.\n"},
      {kTornEntryRemoved, "아카이브 끝의 불완전한 %s 파일을 제거했습니다.\n"},
      {kTornTailRemoved, "아카이브 끝의 불완전한 항목을 제거했습니다.\n"},
      {kListHeading, "파일 목록:\n"},
      {kListEntry, "    %s\n"},
      {kAlreadyAdded, "이미 %s 파일이 추가되어 있습니다.\n"},
      {kNameTooLong, "%s 파일 이름이 너무 깁니다.\n"},
      {kFileTooBig, "%s 파일이 너무 큽니다.\n"},
      {kFileReadFailed, "%s 파일 읽기 실패\n"},
      {kInfoWriteFailed, "파일 정보 쓰기 실패\n"},
      {kDataWriteFailed, "파일 데이터 쓰기 실패\n"},
      {kAppendSucceeded, "%s 파일 추가 성공\n크기: %d\n"},
      {kInterrupted, "작업이 중단되었습니다.\n"},
      {kAppendFailed, "%s 파일 추가 실패\n"},
      {kNoSuchFile, "%s 파일이 없습니다.\n"},
      {kFileOpenFailed, "%s 파일 열기 실패\n"},
      {kFileWriteFailed, "%s 파일 쓰기 실패\n"},
      {kExtractSucceeded, "%s 파일 추출 성공\n크기: %d\n"},
      {kExtractFailed, "%s 파일 추출 실패\n"},
  };
  for (const auto& [bytes, text] : table) {
    EXPECT_EQ(bytes, euc(text)) << text;
  }
}

TEST(Messages, NamesAndNumbersAreSubstitutedVerbatim) {
  std::string out;
  captureOutput(&out);
  print("%s=%d;%x%", "100%s %d", 4294967295ULL);
  print("%s and %s", "a");
  captureOutput(nullptr);
  EXPECT_EQ(out, "100%s %d=4294967295;%x%a and a");
}

// A name with control bytes too long to quote in the output buffer goes out
// quoted a piece at a time; the pieces together still read back as the
// name, a C1 control that straddles two pieces included. Off a terminal, or
// without control bytes, it goes out as stored.
TEST(Messages, ALongStoredNameIsQuotedInPiecesThatReadBackAsIt) {
  std::string name;
  for (int i = 0; name.size() < 100000; ++i) name += i % 3 == 0 ? "ab'c\x1b" : "\xed\x95\x9c";
  name[1023] = '\xc2';
  name[1024] = '\x9b';
  const std::string plain(100000, 'p');
  struct Case {
    bool terminal;
    std::string name;
    bool quoted;
  };
  for (const Case& c : {Case{true, name, true}, Case{false, name, false}, Case{true, plain, false}}) {
    std::string out;
    captureOutput(&out, c.terminal);
    printStoredName("<%s>", c.name);
    captureOutput(nullptr);
    if (!c.quoted) {
      EXPECT_TRUE(out == "<" + c.name + ">");
      continue;
    }
    ASSERT_EQ(out.find('\x1b'), std::string::npos) << "a raw control byte was shown";
    ASSERT_EQ(out.find('\x9b'), std::string::npos) << "a C1 control cut in two was shown raw";
    ASSERT_EQ(out.front(), '<');
    ASSERT_EQ(out.back(), '>');
    std::optional<std::string> readBack = throughShell(out.substr(1, out.size() - 2));
    if (!readBack) GTEST_SKIP() << "no shell that reads $'...' here; the quoted name was not read back";
    EXPECT_TRUE(*readBack == c.name) << "the quoted pieces read back as other bytes";
  }
}

}  // namespace
}  // namespace keslo::test
