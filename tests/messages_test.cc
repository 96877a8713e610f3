// Every text keslo prints is its readable Korean, in UTF-8 and, the same
// text, in EUC-KR; keslo prints the encoding it was asked for.
#include "message/messages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "message/output.h"
#include "support.h"

namespace keslo::test {
namespace {

using namespace keslo::message;

TEST(Messages, AreTheirTextInUtf8AndTheSameTextInEucKr) {
  const std::vector<std::pair<const Message*, std::string_view>> table = {
      {&kUsage,
       "keslo <명령> <파일명>\n\n명령:\n    append   파일 추가\n    list     파일 목록 출력\n"
       "    extract  파일 추출\n"},
      {&kHeaderWriteFailed, "아카이브 헤더 쓰기 실패\n"},
      {&kHeaderReadFailed, "아카이브 헤더 읽기 실패\n"},
      {&kNotAnArchive, "아카이브 파일이 아닙니다.\n"},
      {&kVersionMismatch, "버전이 맞지 않습니다.\n"},
      {&kArchiveReadFailed, "아카이브 파일 읽기 실패\n"},
      {&kArchiveOpenFailed, "아카이브 파일 열기 실패\n"},
      {&kArchiveDamaged, "아카이브 파일이 손상되었습니다.\n"},
      {&kOutOfMemory, "메모리가 부족합니다.\n"},
      {&kTornEntryRemoved, "아카이브 끝의 불완전한 %s 파일을 제거했습니다.\n"},
      {&kTornTailRemoved, "아카이브 끝의 불완전한 항목을 제거했습니다.\n"},
      {&kCutBytesKept, "잘라낸 %d바이트는 %s 파일에 보관했습니다.\n"},
      {&kCutNotKept, "아카이브 끝의 %d바이트를 보관할 수 없어 아카이브를 고치지 않았습니다.\n"},
      {&kListHeading, "파일 목록:\n"},
      {&kListEntry, "    %s\n"},
      {&kAlreadyAdded, "이미 %s 파일이 추가되어 있습니다.\n"},
      {&kNameTooLong, "%s 파일 이름이 너무 깁니다.\n"},
      {&kFileTooBig, "%s 파일이 너무 큽니다.\n"},
      {&kFileReadFailed, "%s 파일 읽기 실패\n"},
      {&kInfoWriteFailed, "파일 정보 쓰기 실패\n"},
      {&kDataWriteFailed, "파일 데이터 쓰기 실패\n"},
      {&kAppendSucceeded, "%s 파일 추가 성공\n크기: %d\n"},
      {&kInterrupted, "작업이 중단되었습니다.\n"},
      {&kAppendFailed, "%s 파일 추가 실패\n"},
      {&kNoSuchFile, "%s 파일이 없습니다.\n"},
      {&kNameNotUsable, "%s 파일 이름은 이 시스템에서 쓸 수 없습니다.\n"},
      {&kFileOpenFailed, "%s 파일 열기 실패\n"},
      {&kFileWriteFailed, "%s 파일 쓰기 실패\n"},
      {&kExtractSucceeded, "%s 파일 추출 성공\n크기: %d\n"},
      {&kExtractFailed, "%s 파일 추출 실패\n"},
  };
  for (const auto& [message, text] : table) {
    SCOPED_TRACE(text);
    EXPECT_EQ(message->utf8, text);
    EXPECT_EQ(message->eucKr, euc(text));
  }
}

TEST(Messages, NamesAndNumbersAreSubstitutedVerbatim) {
  std::string out;
  captureOutput(&out);
  print({"%s=%d;%x%", "%s=%d;%x%"}, "100%s %d", 4294967295ULL);
  print({"%s and %s", "%s and %s"}, "a");
  captureOutput(nullptr);
  EXPECT_EQ(out, "100%s %d=4294967295;%x%a and a");
}

// The encoding set for the run, EUC-KR until it is set, goes back to
// EUC-KR at the end of a test.
class InCharset {
 public:
  explicit InCharset(Charset charset) { useCharset(charset); }
  ~InCharset() { useCharset(Charset::eucKr); }
  InCharset(const InCharset&) = delete;
  InCharset& operator=(const InCharset&) = delete;
};

TEST(Messages, ArePrintedInTheEncodingSetForTheRun) {
  std::string out;
  captureOutput(&out);
  print(kAppendSucceeded, "a", 1);
  {
    InCharset utf8(Charset::utf8);
    print(kAppendSucceeded, "a", 2);
  }
  print(kAppendSucceeded, "a", 3);
  captureOutput(nullptr);
  EXPECT_EQ(out,
            euc("a 파일 추가 성공\n크기: 1\n") + "a 파일 추가 성공\n크기: 2\n" + euc("a 파일 추가 성공\n크기: 3\n"));
}

// A name with control bytes too long to quote in the output buffer goes out
// quoted a piece at a time; the pieces together still read back as the
// name, a C1 control that straddles two pieces included. Off a terminal, or
// without control bytes, it goes out as stored. In UTF-8 the pieces are
// valid UTF-8 and cut no character in two: a character across the end of
// the first piece is shown as it is, not as two runs of invalid bytes.
TEST(Messages, ALongStoredNameIsQuotedInPiecesThatReadBackAsIt) {
  std::string name;
  for (int i = 0; name.size() < 100000; ++i) name += i % 3 == 0 ? "ab'c\x1b" : "\xed\x95\x9c";
  name[1023] = '\xc2';
  name[1024] = '\x9b';
  const std::string plain(100000, 'p');
  std::string acrossPieces = std::string(1022, 'x') + "\x1b\xed\x95\x9c";
  for (int i = 0; acrossPieces.size() < 100000; ++i) acrossPieces += i % 3 == 0 ? "ab'c\x1b\xff" : "\xed\x95\x9c";
  struct Case {
    const char* what;
    Charset charset;
    bool terminal;
    std::string name;
    bool quoted;
  };
  const Case cases[] = {
      {"EUC-KR, on a terminal", Charset::eucKr, true, name, true},
      {"EUC-KR, into a pipe", Charset::eucKr, false, name, false},
      {"EUC-KR, nothing to quote", Charset::eucKr, true, plain, false},
      {"UTF-8, on a terminal", Charset::utf8, true, name, true},
      {"UTF-8, a character across two pieces", Charset::utf8, true, acrossPieces, true},
      {"UTF-8, into a pipe", Charset::utf8, false, acrossPieces, false},
      {"UTF-8, nothing to quote", Charset::utf8, true, plain, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InCharset charset(c.charset);
    std::string out;
    captureOutput(&out, c.terminal);
    print({"<%s>", "<%s>"}, c.name);
    captureOutput(nullptr);
    if (!c.quoted) {
      EXPECT_TRUE(out == "<" + c.name + ">");
      continue;
    }
    ASSERT_EQ(out.find('\x1b'), std::string::npos) << "a raw control byte was shown";
    ASSERT_EQ(out.find('\x9b'), std::string::npos) << "a C1 control cut in two was shown raw";
    ASSERT_EQ(out.front(), '<');
    ASSERT_EQ(out.back(), '>');
    if (c.charset == Charset::utf8) {
      EXPECT_TRUE(isUtf8(out)) << "bytes that are not UTF-8 were shown raw";
    }
    if (c.name == acrossPieces) {
      EXPECT_EQ(out.find("\\355"), std::string::npos) << "a character cut in two was shown escaped";
    }
    std::optional<std::string> readBack = throughShell(out.substr(1, out.size() - 2));
    if (!readBack) GTEST_SKIP() << "no shell that reads $'...' here; the quoted name was not read back";
    EXPECT_TRUE(*readBack == c.name) << "the quoted pieces read back as other bytes";
  }
}

}  // namespace
}  // namespace keslo::test
