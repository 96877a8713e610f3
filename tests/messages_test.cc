// Every text keslo prints must be the EUC-KR form of its readable Korean.
#include "message/messages.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace keslo::test
