// Every text keslo prints, in one place.
//
// Each message is kept twice: its readable text in UTF-8, as written here,
// and the same text as EUC-KR (code page 949) bytes, which keslo prints
// unless KESLO_CHARSET asks for UTF-8 (message/charset.h). The EUC-KR bytes
// are escapes: the compilers that build keslo take UTF-8 as the execution
// character set and have no other, and keslo converts nothing while it
// runs. messages_test.cc converts every UTF-8 text with iconv and checks it
// against the EUC-KR bytes beside it.
//
// In a template, %s stands for a file name (printed exactly as received into
// a pipe or a file, on Windows in the messages' encoding, and on a terminal
// by the rule for names there) and %d for an unsigned decimal number; see
// output.h.
#pragma once

#include <string_view>

namespace keslo::message {

struct Message {
  std::string_view utf8;
  std::string_view eucKr;
};

// The UTF-8 texts below are plain literals, so they are UTF-8 only where the
// source is read as UTF-8 and the execution character set is UTF-8 too.
static_assert(std::string_view("명령") == "\xeb\xaa\x85\xeb\xa0\xb9",
              "keslo is compiled with UTF-8 as both the source and the execution character set");

// Usage, shown for a bare `keslo` and for a command that lacks its file name.
inline constexpr Message kUsage = {
    .utf8 =
        "keslo <명령> <파일명>\n\n"
        "명령:\n"
        "    append   파일 추가\n"
        "    list     파일 목록 출력\n"
        "    extract  파일 추출\n",
    .eucKr =
        "keslo <\xb8\xed\xb7\xc9> <\xc6\xc4\xc0\xcf\xb8\xed>\n\n"
        "\xb8\xed\xb7\xc9:\n"
        "    append   \xc6\xc4\xc0\xcf \xc3\xdf\xb0\xa1\n"
        "    list     \xc6\xc4\xc0\xcf \xb8\xf1\xb7\xcf \xc3\xe2\xb7\xc2\n"
        "    extract  \xc6\xc4\xc0\xcf \xc3\xdf\xc3\xe2\n",
};

// Opening and loading archive.bin.

inline constexpr Message kHeaderWriteFailed = {
    .utf8 = "아카이브 헤더 쓰기 실패\n",
    .eucKr = "\xbe\xc6\xc4\xab\xc0\xcc\xba\xea \xc7\xec\xb4\xf5 \xbe\xb2\xb1\xe2 \xbd\xc7\xc6\xd0\n",
};
inline constexpr Message kHeaderReadFailed = {
    .utf8 = "아카이브 헤더 읽기 실패\n",
    .eucKr = "\xbe\xc6\xc4\xab\xc0\xcc\xba\xea \xc7\xec\xb4\xf5 \xc0\xd0\xb1\xe2 \xbd\xc7\xc6\xd0\n",
};
inline constexpr Message kNotAnArchive = {
    .utf8 = "아카이브 파일이 아닙니다.\n",
    .eucKr = "\xbe\xc6\xc4\xab\xc0\xcc\xba\xea \xc6\xc4\xc0\xcf\xc0\xcc \xbe\xc6\xb4\xd5\xb4\xcf\xb4\xd9.\n",
};
inline constexpr Message kVersionMismatch = {
    .utf8 = "버전이 맞지 않습니다.\n",
    .eucKr = "\xb9\xf6\xc0\xfc\xc0\xcc \xb8\xc2\xc1\xf6 \xbe\xca\xbd\xc0\xb4\xcf\xb4\xd9.\n",
};
inline constexpr Message kArchiveReadFailed = {
    .utf8 = "아카이브 파일 읽기 실패\n",
    .eucKr = "\xbe\xc6\xc4\xab\xc0\xcc\xba\xea \xc6\xc4\xc0\xcf \xc0\xd0\xb1\xe2 \xbd\xc7\xc6\xd0\n",
};
inline constexpr Message kArchiveOpenFailed = {
    .utf8 = "아카이브 파일 열기 실패\n",
    .eucKr = "\xbe\xc6\xc4\xab\xc0\xcc\xba\xea \xc6\xc4\xc0\xcf \xbf\xad\xb1\xe2 \xbd\xc7\xc6\xd0\n",
};
inline constexpr Message kArchiveDamaged = {
    .utf8 = "아카이브 파일이 손상되었습니다.\n",
    .eucKr =
        "\xbe\xc6\xc4\xab\xc0\xcc\xba\xea \xc6\xc4\xc0\xcf\xc0\xcc "
        "\xbc\xd5\xbb\xf3\xb5\xc7\xbe\xfa\xbd\xc0\xb4\xcf\xb4\xd9.\n",
};
inline constexpr Message kOutOfMemory = {
    .utf8 = "메모리가 부족합니다.\n",
    .eucKr = "\xb8\xde\xb8\xf0\xb8\xae\xb0\xa1 \xba\xce\xc1\xb7\xc7\xd5\xb4\xcf\xb4\xd9.\n",
};

// Repairing the end of an archive where an append was cut off.

inline constexpr Message kTornEntryRemoved = {
    .utf8 = "아카이브 끝의 불완전한 %s 파일을 제거했습니다.\n",
    .eucKr =
        "\xbe\xc6\xc4\xab\xc0\xcc\xba\xea \xb3\xa1\xc0\xc7 \xba\xd2\xbf\xcf\xc0\xfc\xc7\xd1 %s "
        "\xc6\xc4\xc0\xcf\xc0\xbb \xc1\xa6\xb0\xc5\xc7\xdf\xbd\xc0\xb4\xcf\xb4\xd9.\n",
};
inline constexpr Message kTornTailRemoved = {
    .utf8 = "아카이브 끝의 불완전한 항목을 제거했습니다.\n",
    .eucKr =
        "\xbe\xc6\xc4\xab\xc0\xcc\xba\xea \xb3\xa1\xc0\xc7 \xba\xd2\xbf\xcf\xc0\xfc\xc7\xd1 "
        "\xc7\xd7\xb8\xf1\xc0\xbb \xc1\xa6\xb0\xc5\xc7\xdf\xbd\xc0\xb4\xcf\xb4\xd9.\n",
};
// After either of those, where the cut removed more than NULs: the file
// beside archive.bin that holds the bytes it removed, and how many.
inline constexpr Message kCutBytesKept = {
    .utf8 = "잘라낸 %d바이트는 %s 파일에 보관했습니다.\n",
    .eucKr =
        "\xc0\xdf\xb6\xf3\xb3\xbd %d\xb9\xd9\xc0\xcc\xc6\xae\xb4\xc2 %s "
        "\xc6\xc4\xc0\xcf\xbf\xa1 \xba\xb8\xb0\xfc\xc7\xdf\xbd\xc0\xb4\xcf\xb4\xd9.\n",
};
// The bytes a cut would remove could not be kept (a full disk, a directory
// that may not be written): nothing was cut, and the append refuses.
inline constexpr Message kCutNotKept = {
    .utf8 = "아카이브 끝의 %d바이트를 보관할 수 없어 아카이브를 고치지 않았습니다.\n",
    .eucKr =
        "\xbe\xc6\xc4\xab\xc0\xcc\xba\xea \xb3\xa1\xc0\xc7 %d\xb9\xd9\xc0\xcc\xc6\xae\xb8\xa6 "
        "\xba\xb8\xb0\xfc\xc7\xd2 \xbc\xf6 \xbe\xf8\xbe\xee "
        "\xbe\xc6\xc4\xab\xc0\xcc\xba\xea\xb8\xa6 \xb0\xed\xc4\xa1\xc1\xf6 "
        "\xbe\xca\xbe\xd2\xbd\xc0\xb4\xcf\xb4\xd9.\n",
};

// list

inline constexpr Message kListHeading = {
    .utf8 = "파일 목록:\n",
    .eucKr = "\xc6\xc4\xc0\xcf \xb8\xf1\xb7\xcf:\n",
};
inline constexpr Message kListEntry = {
    .utf8 = "    %s\n",
    .eucKr = "    %s\n",
};

// append

inline constexpr Message kAlreadyAdded = {
    .utf8 = "이미 %s 파일이 추가되어 있습니다.\n",
    .eucKr =
        "\xc0\xcc\xb9\xcc %s \xc6\xc4\xc0\xcf\xc0\xcc \xc3\xdf\xb0\xa1\xb5\xc7\xbe\xee "
        "\xc0\xd6\xbd\xc0\xb4\xcf\xb4\xd9.\n",
};
inline constexpr Message kNameTooLong = {
    .utf8 = "%s 파일 이름이 너무 깁니다.\n",
    .eucKr = "%s \xc6\xc4\xc0\xcf \xc0\xcc\xb8\xa7\xc0\xcc \xb3\xca\xb9\xab \xb1\xe9\xb4\xcf\xb4\xd9.\n",
};
inline constexpr Message kFileTooBig = {
    .utf8 = "%s 파일이 너무 큽니다.\n",
    .eucKr = "%s \xc6\xc4\xc0\xcf\xc0\xcc \xb3\xca\xb9\xab \xc5\xae\xb4\xcf\xb4\xd9.\n",
};
inline constexpr Message kFileReadFailed = {
    .utf8 = "%s 파일 읽기 실패\n",
    .eucKr = "%s \xc6\xc4\xc0\xcf \xc0\xd0\xb1\xe2 \xbd\xc7\xc6\xd0\n",
};
inline constexpr Message kInfoWriteFailed = {
    .utf8 = "파일 정보 쓰기 실패\n",
    .eucKr = "\xc6\xc4\xc0\xcf \xc1\xa4\xba\xb8 \xbe\xb2\xb1\xe2 \xbd\xc7\xc6\xd0\n",
};
inline constexpr Message kDataWriteFailed = {
    .utf8 = "파일 데이터 쓰기 실패\n",
    .eucKr = "\xc6\xc4\xc0\xcf \xb5\xa5\xc0\xcc\xc5\xcd \xbe\xb2\xb1\xe2 \xbd\xc7\xc6\xd0\n",
};
inline constexpr Message kAppendSucceeded = {
    .utf8 = "%s 파일 추가 성공\n크기: %d\n",
    .eucKr = "%s \xc6\xc4\xc0\xcf \xc3\xdf\xb0\xa1 \xbc\xba\xb0\xf8\n\xc5\xa9\xb1\xe2: %d\n",
};
inline constexpr Message kInterrupted = {
    .utf8 = "작업이 중단되었습니다.\n",
    .eucKr = "\xc0\xdb\xbe\xf7\xc0\xcc \xc1\xdf\xb4\xdc\xb5\xc7\xbe\xfa\xbd\xc0\xb4\xcf\xb4\xd9.\n",
};
inline constexpr Message kAppendFailed = {
    .utf8 = "%s 파일 추가 실패\n",
    .eucKr = "%s \xc6\xc4\xc0\xcf \xc3\xdf\xb0\xa1 \xbd\xc7\xc6\xd0\n",
};

// append and extract

inline constexpr Message kNoSuchFile = {
    .utf8 = "%s 파일이 없습니다.\n",
    .eucKr = "%s \xc6\xc4\xc0\xcf\xc0\xcc \xbe\xf8\xbd\xc0\xb4\xcf\xb4\xd9.\n",
};

// A name that the system cannot give a file of its own (on Windows: a
// device such as CON, a component that ends in a dot or a blank, a colon,
// a name that is not UTF-8; file.h).
inline constexpr Message kNameNotUsable = {
    .utf8 = "%s 파일 이름은 이 시스템에서 쓸 수 없습니다.\n",
    .eucKr =
        "%s \xc6\xc4\xc0\xcf \xc0\xcc\xb8\xa7\xc0\xba \xc0\xcc \xbd\xc3\xbd\xba\xc5\xdb\xbf\xa1\xbc\xad "
        "\xbe\xb5 \xbc\xf6 \xbe\xf8\xbd\xc0\xb4\xcf\xb4\xd9.\n",
};

// extract

inline constexpr Message kFileOpenFailed = {
    .utf8 = "%s 파일 열기 실패\n",
    .eucKr = "%s \xc6\xc4\xc0\xcf \xbf\xad\xb1\xe2 \xbd\xc7\xc6\xd0\n",
};
inline constexpr Message kFileWriteFailed = {
    .utf8 = "%s 파일 쓰기 실패\n",
    .eucKr = "%s \xc6\xc4\xc0\xcf \xbe\xb2\xb1\xe2 \xbd\xc7\xc6\xd0\n",
};
inline constexpr Message kExtractSucceeded = {
    .utf8 = "%s 파일 추출 성공\n크기: %d\n",
    .eucKr = "%s \xc6\xc4\xc0\xcf \xc3\xdf\xc3\xe2 \xbc\xba\xb0\xf8\n\xc5\xa9\xb1\xe2: %d\n",
};
inline constexpr Message kExtractFailed = {
    .utf8 = "%s 파일 추출 실패\n",
    .eucKr = "%s \xc6\xc4\xc0\xcf \xc3\xdf\xc3\xe2 \xbd\xc7\xc6\xd0\n",
};

}  // namespace keslo::message
