// Every text keslo prints, in one place.
//
// keslo speaks Korean in EUC-KR (code page 949) whatever the locale, so each
// text is kept here as the exact bytes it prints, with the readable text in the
// comment above it. The bytes are escapes because the compilers that build keslo
// take their execution character set as UTF-8. messages_test.cc converts every
// readable text with iconv and checks it against these bytes.
//
// In a template, %s stands for a file name (printed exactly as received) and
// %d for an unsigned decimal number; see output.h.
#pragma once

#include <string_view>

namespace keslo::message {

// Usage, shown for a bare `keslo` and for a command that lacks its file name.
// "keslo <명령> <파일명>\n"
// "명령:"
// "    append   파일 추가"
// "    list     파일 목록 출력"
// "    extract  파일 추출"
inline constexpr std::string_view kUsage =
    "keslo <\xb8\xed\xb7\xc9> <\xc6\xc4\xc0\xcf\xb8\xed>\n\n"
    "\xb8\xed\xb7\xc9:\n"
    "    append   \xc6\xc4\xc0\xcf \xc3\xdf\xb0\xa1\n"
    "    list     \xc6\xc4\xc0\xcf \xb8\xf1\xb7\xcf \xc3\xe2\xb7\xc2\n"
    "    extract  \xc6\xc4\xc0\xcf \xc3\xdf\xc3\xe2\n";

// Opening and loading archive.bin.

// "아카이브 헤더 쓰기 실패"
inline constexpr std::string_view kHeaderWriteFailed =
    "\xbe\xc6\xc4\xab\xc0\xcc\xba\xea \xc7\xec\xb4\xf5 \xbe\xb2\xb1\xe2 \xbd\xc7\xc6\xd0\n";
// "아카이브 헤더 읽기 실패"
inline constexpr std::string_view kHeaderReadFailed =
    "\xbe\xc6\xc4\xab\xc0\xcc\xba\xea \xc7\xec\xb4\xf5 \xc0\xd0\xb1\xe2 \xbd\xc7\xc6\xd0\n";
// "아카이브 파일이 아닙니다."
inline constexpr std::string_view kNotAnArchive =
    "\xbe\xc6\xc4\xab\xc0\xcc\xba\xea \xc6\xc4\xc0\xcf\xc0\xcc \xbe\xc6\xb4\xd5\xb4\xcf\xb4\xd9.\n";
// "버전이 맞지 않습니다."
inline constexpr std::string_view kVersionMismatch =
    "\xb9\xf6\xc0\xfc\xc0\xcc \xb8\xc2\xc1\xf6 \xbe\xca\xbd\xc0\xb4\xcf\xb4\xd9.\n";
// "아카이브 파일 읽기 실패"
inline constexpr std::string_view kArchiveReadFailed =
    "\xbe\xc6\xc4\xab\xc0\xcc\xba\xea \xc6\xc4\xc0\xcf \xc0\xd0\xb1\xe2 \xbd\xc7\xc6\xd0\n";
// "아카이브 파일 열기 실패"
inline constexpr std::string_view kArchiveOpenFailed =
    "\xbe\xc6\xc4\xab\xc0\xcc\xba\xea \xc6\xc4\xc0\xcf \xbf\xad\xb1\xe2 \xbd\xc7\xc6\xd0\n";
// "아카이브 파일이 손상되었습니다."
inline constexpr std::string_view kArchiveDamaged =
    "\xbe\xc6\xc4\xab\xc0\xcc\xba\xea \xc6\xc4\xc0\xcf\xc0\xcc "
    "\xbc\xd5\xbb\xf3\xb5\xc7\xbe\xfa\xbd\xc0\xb4\xcf\xb4\xd9.\n";
// "메모리가 부족합니다."
inline constexpr std::string_view kOutOfMemory =
    "\xb8\xde\xb8\xf0\xb8\xae\xb0\xa1 \xba\xce\xc1\xb7\xc7\xd5\xb4\xcf\xb4\xd9.\n";

// Repairing the end of an archive where an append was cut off.

// "아카이브 끝의 불완전한 %s 파일을 제거했습니다.\n"
inline constexpr std::string_view kTornEntryRemoved =
    "\xbe\xc6\xc4\xab\xc0\xcc\xba\xea \xb3\xa1\xc0\xc7 \xba\xd2\xbf\xcf\xc0\xfc\xc7\xd1 %s "
    "\xc6\xc4\xc0\xcf\xc0\xbb \xc1\xa6\xb0\xc5\xc7\xdf\xbd\xc0\xb4\xcf\xb4\xd9.\n";
// "아카이브 끝의 불완전한 항목을 제거했습니다."
inline constexpr std::string_view kTornTailRemoved =
    "\xbe\xc6\xc4\xab\xc0\xcc\xba\xea \xb3\xa1\xc0\xc7 \xba\xd2\xbf\xcf\xc0\xfc\xc7\xd1 "
    "\xc7\xd7\xb8\xf1\xc0\xbb \xc1\xa6\xb0\xc5\xc7\xdf\xbd\xc0\xb4\xcf\xb4\xd9.\n";

// list

// "파일 목록:"
inline constexpr std::string_view kListHeading = "\xc6\xc4\xc0\xcf \xb8\xf1\xb7\xcf:\n";
// "    %s\n"
inline constexpr std::string_view kListEntry = "    %s\n";

// append

// "이미 %s 파일이 추가되어 있습니다.\n"
inline constexpr std::string_view kAlreadyAdded =
    "\xc0\xcc\xb9\xcc %s \xc6\xc4\xc0\xcf\xc0\xcc \xc3\xdf\xb0\xa1\xb5\xc7\xbe\xee \xc0\xd6\xbd\xc0\xb4\xcf\xb4\xd9.\n";
// "%s 파일 이름이 너무 깁니다.\n"
inline constexpr std::string_view kNameTooLong =
    "%s \xc6\xc4\xc0\xcf \xc0\xcc\xb8\xa7\xc0\xcc \xb3\xca\xb9\xab \xb1\xe9\xb4\xcf\xb4\xd9.\n";
// "%s 파일이 너무 큽니다.\n"
inline constexpr std::string_view kFileTooBig =
    "%s \xc6\xc4\xc0\xcf\xc0\xcc \xb3\xca\xb9\xab \xc5\xae\xb4\xcf\xb4\xd9.\n";
// "%s 파일 읽기 실패\n"
inline constexpr std::string_view kFileReadFailed = "%s \xc6\xc4\xc0\xcf \xc0\xd0\xb1\xe2 \xbd\xc7\xc6\xd0\n";
// "파일 정보 쓰기 실패"
inline constexpr std::string_view kInfoWriteFailed =
    "\xc6\xc4\xc0\xcf \xc1\xa4\xba\xb8 \xbe\xb2\xb1\xe2 \xbd\xc7\xc6\xd0\n";
// "파일 데이터 쓰기 실패"
inline constexpr std::string_view kDataWriteFailed =
    "\xc6\xc4\xc0\xcf \xb5\xa5\xc0\xcc\xc5\xcd \xbe\xb2\xb1\xe2 \xbd\xc7\xc6\xd0\n";
// "%s 파일 추가 성공\n크기: %d\n"
inline constexpr std::string_view kAppendSucceeded =
    "%s \xc6\xc4\xc0\xcf \xc3\xdf\xb0\xa1 \xbc\xba\xb0\xf8\n\xc5\xa9\xb1\xe2: %d\n";
// "작업이 중단되었습니다."
inline constexpr std::string_view kInterrupted =
    "\xc0\xdb\xbe\xf7\xc0\xcc \xc1\xdf\xb4\xdc\xb5\xc7\xbe\xfa\xbd\xc0\xb4\xcf\xb4\xd9.\n";
// "%s 파일 추가 실패\n"
inline constexpr std::string_view kAppendFailed = "%s \xc6\xc4\xc0\xcf \xc3\xdf\xb0\xa1 \xbd\xc7\xc6\xd0\n";

// append and extract

// "%s 파일이 없습니다.\n"
inline constexpr std::string_view kNoSuchFile = "%s \xc6\xc4\xc0\xcf\xc0\xcc \xbe\xf8\xbd\xc0\xb4\xcf\xb4\xd9.\n";

// extract

// "%s 파일 열기 실패\n"
inline constexpr std::string_view kFileOpenFailed = "%s \xc6\xc4\xc0\xcf \xbf\xad\xb1\xe2 \xbd\xc7\xc6\xd0\n";
// "%s 파일 쓰기 실패\n"
inline constexpr std::string_view kFileWriteFailed = "%s \xc6\xc4\xc0\xcf \xbe\xb2\xb1\xe2 \xbd\xc7\xc6\xd0\n";
// "%s 파일 추출 성공\n크기: %d\n"
inline constexpr std::string_view kExtractSucceeded =
    "%s \xc6\xc4\xc0\xcf \xc3\xdf\xc3\xe2 \xbc\xba\xb0\xf8\n\xc5\xa9\xb1\xe2: %d\n";
// "%s 파일 추출 실패\n"
inline constexpr std::string_view kExtractFailed = "%s \xc6\xc4\xc0\xcf \xc3\xdf\xc3\xe2 \xbd\xc7\xc6\xd0\n";

}  // namespace keslo::message
