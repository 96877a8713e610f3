// Archives that are not the user's own: names from an archive shown on a
// terminal, archives that may only be read (permission bits, a read-only
// mount), and runs under an address-space limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace keslo::test {
namespace {

// The lines of `text`, each without its newline.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Whether `bytes` hold a control byte other than the newline that ends a
// line: 0x00-0x1F, 0x7F, or a C1 control in UTF-8.
bool holdsRawControl(const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if ((byte < 0x20 && byte != '\n') || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < bytes.size() && (static_cast<unsigned char>(bytes[i + 1]) & 0xE0) == 0x80) return true;
  }
  return false;
}

// Runs of keslo whose standard output is a pseudo-terminal, as in a
// terminal window; the terminal passes bytes through as they are written.
class Terminal : public BinaryTest {
 protected:
  RunResult onTerminal(const std::vector<std::string>& args, RunOptions options = {}) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
    struct termios raw {};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    std::string shown;
    std::thread reader([&] { shown = readAll(master); });
    options.stdoutFd = slave;
    RunResult run = keslo(args, options);
    ::close(slave);
    reader.join();
    ::close(master);
    EXPECT_EQ(run.out, "") << "the output went around the terminal";
    run.out = shown;
    return run;
  }
};

struct Hostile {
  const char* what;
  std::string name;
  std::string shown;             // as the list line shows it after its four spaces
  std::string shownInUtf8 = {};  // as KESLO_CHARSET=UTF-8 shows it, where that differs
};

const std::vector<Hostile>& hostileNames() {
  static const std::vector<Hostile> names = {
      {"escape sequence", "a\x1b[2Jb", "'a'$'\\033''[2Jb'"},
      {"window title", "\x1b]0;owned\a.txt", "$'\\033'']0;owned'$'\\a''.txt'"},
      {"clipboard (OSC 52)", "\x1b]52;c;ZXZpbA==\x1b\\x", "$'\\033'']52;c;ZXZpbA=='$'\\033''\\x'"},
      {"carriage return", "evil\rgood", "'evil'$'\\r''good'"},
      {"backspaces", "bad\b\b\bok", "'bad'$'\\b\\b\\b''ok'"},
      {"forged line", "x\n    y", "'x'$'\\n''    y'"},
      {"tab", "a\tb", "'a'$'\\t''b'"},
      {"delete", "\x7f", "$'\\177'"},
      {"C1 CSI in UTF-8",
       "a\xc2\x9b"
       "2J",
       "'a'$'\\302\\233''2J'"},
      {"C1 at the end", "z\xc2\x80", "'z'$'\\302\\200'"},
      {"quote and control", "it's\x01", "'it'\\''s'$'\\001'"},
      {"quotes only around controls", "''\x02''", "\\'\\'$'\\002'\\'\\'"},
      {"shell words", "$HOME `id` \"*\" \\ !\x1b", "'$HOME `id` \"*\" \\ !'$'\\033'"},
      // In UTF-8 the EUC-KR bytes D1 B1 happen to be U+0471 and are shown;
      // the others are no UTF-8 and are escaped.
      {"EUC-KR and a control", "\xc7\xd1\xb1\xdb\x1b", "'\xc7\xd1\xb1\xdb'$'\\033'", "$'\\307''\xd1\xb1'$'\\333\\033'"},
      // In EUC-KR every byte of 0x80 and up that is not in a pair of bytes
      // from 0xA1 up is escaped, as ls escapes it in a ko_KR.EUC-KR locale:
      // UTF-8, cp949's own pairs, lone bytes, and single C1 controls.
      {"UTF-8 and a control", "\xed\x95\x9c\n", "$'\\355\\225\\234\\n'", "'\xed\x95\x9c'$'\\n'"},
      {"UTF-8 Korean", "\xed\x95\x9c.txt", "$'\\355\\225\\234''.txt'", "\xed\x95\x9c.txt"},
      {"single C1 CSI",
       "x\x9b"
       "2Jy",
       "'x'$'\\233''2Jy'", "'x'$'\\233''2Jy'"},
      {"single C1 NEL and RI", "a\x85\x8d", "'a'$'\\205\\215'", "'a'$'\\205\\215'"},
      {"cp949 beyond EUC-KR", "\x81\x41\xc7\xd1", "$'\\201''A\xc7\xd1'", "$'\\201''A'$'\\307\\321'"},
      {"a pair cut short", "\xc7\xd1\xb1", "'\xc7\xd1'$'\\261'", "$'\\307''\xd1\xb1'"},
      {"a lead byte alone", "end\xc2", "'end'$'\\302'"},
      {"lone 0xFF", "\xff\xfe", "$'\\377\\376'"},
      // Pairs of bytes from 0xA1 up that EUC-KR leaves empty: the first
      // byte is escaped, and the second starts a pair of its own.
      {"an empty row of EUC-KR", "\xad\xa1x", "$'\\255\\241''x'"},
      {"an empty cell of EUC-KR", "\xa2\xe9z", "$'\\242\\351''z'"},
      {"no-break space in UTF-8", "\xc2\xa0nbsp", "$'\\302\\240''nbsp'", "\xc2\xa0nbsp"},
      // What bash would read as more than one word, or as something else.
      {"a space", "with space", "'with space'"},
      {"Korean and a space", "\xbf\xa9\xb8\xa7 \xc8\xde\xb0\xa1.jpg", "'\xbf\xa9\xb8\xa7 \xc8\xde\xb0\xa1.jpg'",
       "$'\\277\\251\\270\\247'' '$'\\310''\xde\xb0'$'\\241''.jpg'"},
      {"a quote", "it's", "\"it's\""},
      {"a quote and a dollar", "it's$", "'it'\\''s$'"},
      {"globs", "*.txt?[ab]", "'*.txt?[ab]'"},
      {"a variable", "$HOME", "'$HOME'"},
      {"a backslash", "back\\slash", "'back\\slash'"},
      {"a leading tilde", "~root", "'~root'"},
      {"a leading hash", "#x", "'#x'"},
      {"an equals sign", "a=b", "'a=b'"},
      {"a brace alone", "{", "'{'"},
      // Braces that bash expands into several words, which ls shows bare.
      {"a brace expansion", "x{a,b}", "'x{a,b}'"},
      {"a brace sequence", "p{1..3}.jpg", "'p{1..3}.jpg'"},
      {"a quote and a brace expansion", "it's {a,b}", "\"it's {a,b}\""},
      {"operators", "a;b&c|d<e>f(g)", "'a;b&c|d<e>f(g)'"},
      {"a backquote and a bang", "`id`!", "'`id`!'"},
      {"255 controls", std::string(255, '\x1b'),
       "$'" +
           [] {
             std::string all;
             for (int i = 0; i < 255; ++i) all += "\\033";
             return all;
           }() +
           "'"},
  };
  return names;
}

std::vector<std::pair<std::string, std::string>> entriesNamed(const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const std::string& name : names) entries.emplace_back(name, "data");
  return entries;
}

TEST_F(Terminal, EachHostileNameIsShownQuotedAndReadsBackAsItsBytes) {
  const bool shellReadsDollarQuotes = throughShell("$'\\101'") == "A";
  std::vector<std::string> stored;
  for (const Hostile& h : hostileNames()) stored.push_back(h.name);
  put("archive.bin", archiveBytes(entriesNamed(stored)));
  RunResult run = onTerminal({"list"});
  EXPECT_EQ(run.status, 0);
  EXPECT_FALSE(holdsRawControl(run.out));
  const std::vector<std::string> lines = linesOf(run.out);
  ASSERT_EQ(lines.size(), stored.size() + 1);
  EXPECT_EQ(lines[0] + "\n", listing({}));
  for (std::size_t k = 0; k < stored.size(); ++k) {
    const Hostile& h = hostileNames()[stored.size() - 1 - k];
    SCOPED_TRACE(h.what);
    EXPECT_EQ(lines[k + 1], "    " + h.shown);
    if (!shellReadsDollarQuotes) continue;
    EXPECT_EQ(throughShell(lines[k + 1].substr(4)), h.name) << "the shown name reads back as other bytes";
  }
  if (!shellReadsDollarQuotes)
    std::cout << "note: no shell that reads $'...' here; the shown names were not read back\n";

  // Into a pipe the same archive lists every name exactly as stored.
  std::vector<std::string> newestFirst(stored.rbegin(), stored.rend());
  EXPECT_EQ(keslo({"list"}).out, listing(newestFirst));
}

// With KESLO_CHARSET=UTF-8 a terminal is taken for a UTF-8 one, as ls takes
// it in a UTF-8 locale: the listing is UTF-8 throughout, each name that holds
// a control or bytes that are no UTF-8 is shown quoted, and each quoted name
// reads back through the shell as its stored bytes.
TEST_F(Terminal, InUtf8EachHostileNameIsShownAsValidUtf8ThatReadsBackAsItsBytes) {
  struct Shown {
    const char* what;
    std::string name;
    std::string shown;  // after the list line's four spaces
  };
  std::vector<Shown> all = {
      {"EUC-KR", "\xc7\xd1\xb1\xdb.txt", "$'\\307''\xd1\xb1'$'\\333''.txt'"},
      {"cp949 beyond EUC-KR", "\x81\x41\x85", "$'\\201''A'$'\\205'"},
      {"lone 0xFF", "\xff", "$'\\377'"},
      {"0xFF 0xFE", "\xff\xfe", "$'\\377\\376'"},
      {"a character cut short at the end", "a\xed\x95", "'a'$'\\355\\225'"},
      {"a character cut short inside", "x\xe2\x82y", "'x'$'\\342\\202''y'"},
      {"a lead byte alone at the end", "end\xc2", "'end'$'\\302'"},
      {"C1 bytes without their lead", "\x9b\x85 bare C1", "$'\\233\\205'' bare C1'"},
      {"overlong slash", "a\xc0\xaf/", "'a'$'\\300\\257''/'"},
      {"overlong in three bytes", "\xe0\x80\xaf", "$'\\340\\200\\257'"},
      {"overlong in four bytes", "\xf0\x8f\xbf\xbf", "$'\\360\\217\\277\\277'"},
      {"surrogate", "\xed\xa0\x80", "$'\\355\\240\\200'"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "$'\\364\\220\\200\\200'"},
      {"five-byte form", "\xf8\x88\x80\x80\x80", "$'\\370\\210\\200\\200\\200'"},
      {"quote and a byte that is no UTF-8", "it's\xff", "'it'\\''s'$'\\377'"},
      {"between two Korean characters", "\xed\x95\x9c\xff\xea\xb8\x80", "'\xed\x95\x9c'$'\\377''\xea\xb8\x80'"},
      {"a C1 control among bytes that are no UTF-8", "\xff\xc2\x85\xfe", "$'\\377\\302\\205\\376'"},
      // Valid UTF-8 that a terminal draws as nothing, or as a box: shown
      // escaped, as ls shows it, so that what is copied off the screen is
      // the name.
      {"line separator U+2028",
       "a\xe2\x80\xa8"
       "b",
       "'a'$'\\342\\200\\250''b'"},
      {"paragraph separator U+2029", "a\xe2\x80\xa9", "'a'$'\\342\\200\\251'"},
      {"unassigned U+0378", "\xcd\xb8x", "$'\\315\\270''x'"},
      {"unassigned U+D7FF", "\xed\x9f\xbf", "$'\\355\\237\\277'"},
      {"noncharacters U+FFFE and U+FFFF", "\xef\xbf\xbe\xef\xbf\xbf", "$'\\357\\277\\276\\357\\277\\277'"},
      {"the last code point, a noncharacter", "\xf4\x8f\xbf\xbf", "$'\\364\\217\\277\\277'"},
  };
  for (const Hostile& h : hostileNames()) {
    all.push_back({h.what, h.name, h.shownInUtf8.empty() ? h.shown : h.shownInUtf8});
  }
  const bool shellReadsDollarQuotes = throughShell("$'\\101'") == "A";
  std::vector<std::string> stored;
  for (const Shown& h : all) stored.push_back(h.name);
  put("archive.bin", archiveBytes(entriesNamed(stored)));
  RunResult run = onTerminal({"list"}, withCharset("UTF-8"));
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(isUtf8(run.out)) << "the terminal was sent bytes that are no UTF-8";
  EXPECT_FALSE(holdsRawControl(run.out));
  const std::vector<std::string> lines = linesOf(run.out);
  ASSERT_EQ(lines.size(), stored.size() + 1);
  EXPECT_EQ(lines[0] + "\n", listing({}, Encoding::utf8));
  for (std::size_t k = 0; k < stored.size(); ++k) {
    const Shown& h = all[stored.size() - 1 - k];
    SCOPED_TRACE(h.what);
    EXPECT_EQ(lines[k + 1], "    " + h.shown);
    EXPECT_TRUE(isUtf8(lines[k + 1]));
    if (!shellReadsDollarQuotes) continue;
    EXPECT_EQ(throughShell(lines[k + 1].substr(4)), h.name) << "the shown name reads back as other bytes";
  }
  if (!shellReadsDollarQuotes)
    std::cout << "note: no shell that reads $'...' here; the shown names were not read back\n";

  // Into a pipe both encodings list every name exactly as stored; only the
  // heading differs.
  std::vector<std::string> newestFirst(stored.rbegin(), stored.rend());
  EXPECT_EQ(keslo({"list"}, withCharset("UTF-8")).out, listing(newestFirst, Encoding::utf8));
  EXPECT_EQ(keslo({"list"}).out, listing(newestFirst));
}

// A valid UTF-8 name of printable characters is shown as stored in UTF-8,
// at every edge of what is valid: the first character past the C1 range, the
// last drawn before the surrogates and the first after them, the longest and
// shortest of each length, the replacement character, the last code point
// that is no noncharacter.
TEST_F(Terminal, InUtf8AValidUtf8NameWithoutControlsIsShownAsStored) {
  std::string longKorean;
  while (longKorean.size() < 255) longKorean += "\xed\x95\x9c";
  const std::vector<std::string> plain = {"plain.txt",        "\xed\x95\x9c\xea\xb8\x80_\xec\x9d\xb4\xeb\xa6\x84.txt",
                                          "a~b#c{d}e",        "%+,-./:@]_",
                                          "-starts-dash",     "\xc2\xa0nbsp",
                                          "\xc2\xbf\xc3\x80", "\xdf\xbf",
                                          "\xe0\xa0\x80",     "\xed\x9f\xbb",
                                          "\xee\x80\x80",     "\xef\xbf\xbd",
                                          "\xf0\x90\x80\x80", "\xf0\x9f\x98\x80.png",
                                          "\xf4\x8f\xbf\xbd", longKorean};
  put("archive.bin", archiveBytes(entriesNamed(plain)));
  std::vector<std::string> newestFirst(plain.rbegin(), plain.rend());
  EXPECT_EQ(onTerminal({"list"}, withCharset("UTF-8")).out, listing(newestFirst, Encoding::utf8));
  EXPECT_EQ(keslo({"list"}, withCharset("UTF-8")).out, listing(newestFirst, Encoding::utf8));
}

// A name of printable ASCII that bash reads back as itself, and EUC-KR
// Korean, are shown on a terminal exactly as in a pipe: a leading '-', and a
// '~', '#' or braces that expand nothing inside a word, are no reason to
// quote, as for ls.
TEST_F(Terminal, NamesThatReadBackAsThemselvesAreShownAsStored) {
  const std::vector<std::string> plain = {
      "plain.txt", "\xc7\xd1\xb1\xdb.txt", "-starts-dash", "a~b#c{d}e",          "%+,-./:@]_", "\xb0\xa1\xfd\xfe", "{x",
      "x}",        "x{y}z,w..v",           "{a,b",         std::string(255, 'n')};
  put("archive.bin", archiveBytes(entriesNamed(plain)));
  std::vector<std::string> newestFirst(plain.rbegin(), plain.rend());
  EXPECT_EQ(onTerminal({"list"}).out, listing(newestFirst));
  EXPECT_EQ(keslo({"list"}).out, listing(newestFirst));
}

// Each printable ASCII byte, alone, at the start of a name and inside one,
// in both encodings: on a terminal the name is shown as stored unless bash
// would read that byte there as something else, exactly as ls decides. The
// short way for names of plain bytes and the rule byte by byte agree.
TEST_F(Terminal, EachPrintableByteIsQuotedWhereBashWouldReadItAsSpecial) {
  const std::string special = " !\"$&'()*;<=>?[\\^`|";
  struct Place {
    const char* what;
    std::string (*name)(char byte);
    std::string alsoSpecial;  // bytes special there alone
  };
  const Place places[] = {
      {"alone", [](char byte) { return std::string(1, byte); }, "#~{}"},
      {"first", [](char byte) { return std::string(1, byte) + "z"; }, "#~"},
      {"inside", [](char byte) { return "a" + std::string(1, byte) + "z"; }, ""},
  };
  for (const Place& place : places) {
    SCOPED_TRACE(place.what);
    std::vector<std::string> names;
    for (char byte = ' '; byte < '\x7f'; ++byte) names.push_back(place.name(byte));
    put("archive.bin", archiveBytes(entriesNamed(names)));
    for (const char* charset : {"EUC-KR", "UTF-8"}) {
      SCOPED_TRACE(charset);
      const std::vector<std::string> lines = linesOf(onTerminal({"list"}, withCharset(charset)).out);
      ASSERT_EQ(lines.size(), names.size() + 1);
      for (std::size_t k = 0; k < names.size(); ++k) {
        const char byte = static_cast<char>('\x7e' - k);
        SCOPED_TRACE(std::string("byte ") + byte);
        const bool quoted = (special + place.alsoSpecial).find(byte) != std::string::npos;
        EXPECT_EQ(lines[k + 1] == "    " + place.name(byte), !quoted) << lines[k + 1];
      }
    }
  }
}

// A shown name as a list of pieces, each the bytes shown as they are or the
// text of an escape ($'...' without its quotes), neighbours of a kind
// joined and empty quotes dropped: two ways of quoting that show the same
// bytes raw and the same escapes compare equal.
std::vector<std::pair<bool, std::string>> piecesOf(const std::string& shown) {
  std::vector<std::pair<bool, std::string>> pieces;
  auto add = [&](bool escaped, const std::string& text) {
    if (text.empty()) return;
    if (!pieces.empty() && pieces.back().first == escaped) {
      pieces.back().second += text;
    } else {
      pieces.emplace_back(escaped, text);
    }
  };
  for (std::size_t i = 0; i < shown.size();) {
    if (shown.compare(i, 2, "$'") == 0) {
      const std::size_t end = shown.find('\'', i + 2);
      add(true, shown.substr(i + 2, end - i - 2));
      i = end + 1;
    } else if (shown[i] == '\'' || shown[i] == '"') {
      const std::size_t end = shown.find(shown[i], i + 1);
      add(false, shown.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (shown[i] == '\\') {
      add(false, shown.substr(i + 1, 1));
      i += 2;
    } else {
      add(false, shown.substr(i, 1));
      ++i;
    }
  }
  return pieces;
}

// What `ls -d --quoting-style=shell-escape` prints for `name`, a file in
// `directory`, with LC_ALL=`locale` and, where given, LOCPATH=`locales`.
std::string lsShows(const std::string& directory, const std::string& name, const std::string& locale,
                    const std::string& locales) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    if (::chdir(directory.c_str()) != 0) ::_exit(126);
    ::setenv("LC_ALL", locale.c_str(), 1);
    if (!locales.empty()) ::setenv("LOCPATH", locales.c_str(), 1);
    ::execlp("ls", "ls", "-d", "--quoting-style=shell-escape", "--", name.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string printed = readAll(out[0]);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!printed.empty() && printed.back() == '\n') printed.pop_back();
  return printed;
}

// Every name of a table is shown on a terminal as GNU ls shows the file of
// that name: in UTF-8 as ls in C.UTF-8, in EUC-KR as ls in ko_KR.EUC-KR,
// the same bytes shown as they are and the same escapes, so that the
// characters that keslo shows raw are the ones that ls, and so the C
// library, calls printable. Names that bash would expand as braces, which ls
// leaves bare, are left out, and so are names that no file can have.
TEST_F(Terminal, EachNameIsShownAsLsShowsItInBothEncodings) {
  if (lsShows("/", "/", "C", "") != "/") GTEST_SKIP() << "no ls that takes --quoting-style=shell-escape (GNU ls)";
  std::vector<std::string> names = {
      "a\xe2\x80\xa8"
      "b",
      "\xe2\x80\xa9",
      "\xcd\xb8",
      "\xed\x9f\xbf",
      "\xed\x9f\xbb",
      "\xef\xbf\xbe",
      "\xef\xbf\xbf",
      "\xef\xbf\xbd",
      "\xf4\x8f\xbf\xbf",
      "\xf4\x8f\xbf\xbd",
      "\xee\x80\x80",
      "\xf3\xa0\x80\x81",
      "\xe2\x80\x8b",
      "\xc2\xad",
      "a\xcc\x81",
      "\xef\xbb\xbf",
      "\xe3\x80\x80",
      "\xc2\xa0",
      "\xc2\x85",
      "\xc2\x9b",
      "\a\b\t\n\v\f\r\x1b\x7f",
      "x\x01y",
      "\x9b",
      "\xff",
      "\xed\x95\x9c\xea\xb8\x80",
      "\xc7\xd1\xb1\xdb",
      "\xad\xa1",
      "\xc9\xa1\xb0\xa1",
      "\xfe\xfe",
      "\xa2\xe9",
      "\xa2\xe8",
      "\xa1\xa1",
      "\x81\x41",
      "\xa1",
      "it's\x01",
      "\x01it's",
      "''\x02''",
      "~\x01",
      "#\x01",
      "-x",
      "\x01",
      "\xb0\xa1"};
  for (const Hostile& h : hostileNames()) names.push_back(h.name);
  std::vector<std::string> tried;
  for (const std::string& name : names) {
    if (name.find_first_of("/{}") != std::string::npos || name.find('\0') != std::string::npos) continue;
    put(name, "");
    tried.push_back(name);
  }
  put("archive.bin", archiveBytes(entriesNamed(tried)));

  TempDir locales;
  const bool eucKrLocale =
      std::system(
          ("localedef -i ko_KR -f EUC-KR '" + std::string(locales / "ko_KR.EUC-KR") + "' >/dev/null 2>&1").c_str()) ==
          0 &&
      lsShows(dir.path(), "\xb0\xa1", "ko_KR.EUC-KR", locales.path()) == "\xb0\xa1";
  struct Mode {
    const char* what;
    RunOptions options;
    std::string locale;
    std::string locales;
  };
  std::vector<Mode> modes = {{"UTF-8", withCharset("UTF-8"), "C.UTF-8", ""}};
  if (eucKrLocale) {
    modes.push_back({"EUC-KR", {}, "ko_KR.EUC-KR", locales.path()});
  } else {
    std::cout << "note: no ko_KR.EUC-KR locale could be made (localedef and glibc's ko_KR and EUC-KR); "
                 "the EUC-KR names were not compared with ls\n";
  }
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.what);
    if (lsShows(dir.path(), "\x01", mode.locale, mode.locales) != "''$'\\001'") {
      std::cout << "note: ls does not quote as GNU ls 9 does in " << mode.locale << "; not compared\n";
      continue;
    }
    const std::vector<std::string> lines = linesOf(onTerminal({"list"}, mode.options).out);
    ASSERT_EQ(lines.size(), tried.size() + 1);
    for (std::size_t k = 0; k < tried.size(); ++k) {
      const std::string& name = tried[tried.size() - 1 - k];
      const std::string shown = lines[k + 1].substr(4);
      const std::string byLs = lsShows(dir.path(), name, mode.locale, mode.locales);
      EXPECT_EQ(piecesOf(shown), piecesOf(byLs)) << "keslo shows " << shown << ", ls " << byLs;
      EXPECT_EQ(throughShell(shown).value_or(name), name) << shown << " reads back as other bytes";
    }
  }
}

// Whether every byte of `bytes` from 0x80 up is in a pair of bytes from
// 0xA1 to 0xFE, as an EUC-KR terminal reads them.
bool isEucKrText(const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x80) continue;
    if (byte < 0xA1 || byte == 0xFF || i + 1 == bytes.size()) return false;
    const auto second = static_cast<unsigned char>(bytes[++i]);
    if (second < 0xA1 || second == 0xFF) return false;
  }
  return true;
}

// Every message that shows a name, typed or stored, shows it on a terminal
// by the rule of the listing, in both encodings: no control byte and, in
// EUC-KR, no byte outside a pair reaches the terminal, and the name shown
// pastes back into the shell as the name. Into a pipe the same runs print
// the name as it is. The two outputs differ in the names alone.
TEST_F(Terminal, EveryMessageShowsItsNameByTheRule) {
  const bool shellReadsDollarQuotes = throughShell("$'\\101'") == "A";
  struct Name {
    Encoding encoding;
    std::string name;
  };
  const Name names[] = {
      {Encoding::eucKr,
       "evil\x1b]0;x\a \x9b"
       "2J*.txt"},
      {Encoding::eucKr, "\xbb\xe7\xc1\xf8 \xc8\xde\xb0\xa1.jpg"},
      {Encoding::eucKr, "\xed\x95\x9c it's"},
      {Encoding::utf8,
       "evil\x1b]0;x\a \xc2\x9b"
       "2J\xff$HOME"},
      {Encoding::utf8, "\xec\x82\xac\xec\xa7\x84 \xed\x9c\xb4\xea\xb0\x80.jpg"},
  };
  for (const Name& n : names) {
    const std::string& name = n.name;
    SCOPED_TRACE(::testing::PrintToString(name));
    const RunOptions options = n.encoding == Encoding::utf8 ? withCharset("UTF-8") : RunOptions{};
    const std::string tooLong = name + std::string(256, 'x');
    const std::string unopenable = "no such directory/" + name;
    // Each step runs on a terminal and into a pipe, from the same files.
    struct Step {
      std::vector<std::string> args;
      std::string archive;  // the archive before the step; empty for a new one
      std::string shownName;
    };
    const std::string stored = archiveBytes({{name, "data"}});
    const Step steps[] = {
        {{"append", name}, "", name},                                                 // no such file
        {{"extract", name}, "", name},                                                // no such entry
        {{"append", tooLong}, "", tooLong},                                           // name too long
        {{"append", name}, stored, name},                                             // already stored
        {{"extract", unopenable}, archiveBytes({{unopenable, "data"}}), unopenable},  // cannot be opened
        {{"extract", name}, stored, name},                                            // extracted
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.args[0]);
      std::string outputs[2];
      for (int terminal = 0; terminal < 2; ++terminal) {
        ::unlink(path(name).c_str());
        ::unlink(path("archive.bin").c_str());
        if (!step.archive.empty()) put("archive.bin", step.archive);
        outputs[terminal] = terminal != 0 ? onTerminal(step.args, options).out : keslo(step.args, options).out;
      }
      const std::string& shown = outputs[1];
      EXPECT_FALSE(holdsRawControl(shown)) << shown;
      if (n.encoding == Encoding::utf8) {
        EXPECT_TRUE(isUtf8(shown)) << shown;
      } else {
        EXPECT_TRUE(isEucKrText(shown)) << shown;
      }
      // The pipe's output names the name exactly; the terminal's holds,
      // where the name was, what reads back as it.
      const std::size_t at = outputs[0].find(step.shownName);
      ASSERT_NE(at, std::string::npos) << outputs[0];
      const std::string after = outputs[0].substr(at + step.shownName.size());
      ASSERT_EQ(shown.compare(0, at, outputs[0], 0, at), 0) << shown;
      const std::size_t end = shown.find(after.substr(0, after.find(step.shownName)), at);
      ASSERT_NE(end, std::string::npos) << shown;
      const std::string quoted = shown.substr(at, end - at);
      EXPECT_NE(quoted, step.shownName) << "shown raw";
      if (shellReadsDollarQuotes) {
        EXPECT_EQ(throughShell(quoted), step.shownName) << quoted;
      }
    }
    // The append and the file stored under the name.
    ::unlink(path("archive.bin").c_str());
    put(name, "data");
    const RunResult appendedHere = onTerminal({"append", name}, options);
    EXPECT_FALSE(holdsRawControl(appendedHere.out));
    EXPECT_EQ(archive(), stored);
  }
}

// The name of an entry that an append was cut off in comes from the
// archive too; the name the user typed is echoed as typed.
TEST_F(Terminal, TheCutOffEntrysNameIsQuotedOnATerminalOnly) {
  const std::string typed = "new";
  put(typed, "data");
  const std::string after = archiveBytes({{"old", "kept"}, {typed, "data"}});
  struct Case {
    const char* what;
    bool terminal;
    Encoding encoding;
    std::string tornName;
    std::string shownName;
  };
  const Case cases[] = {
      {"on a terminal", true, Encoding::eucKr, "\x1b]0;x\a", "$'\\033'']0;x'$'\\a'"},
      {"into a pipe", false, Encoding::eucKr, "\x1b]0;x\a", "\x1b]0;x\a"},
      {"on a terminal, in UTF-8", true, Encoding::utf8, "\x1b]0;x\a\xff", "$'\\033'']0;x'$'\\a\\377'"},
      {"into a pipe, in UTF-8", false, Encoding::utf8, "\x1b]0;x\a\xff", "\x1b]0;x\a\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string torn = archiveBytes({{"old", "kept"}, {c.tornName, "cut short"}});
    put("archive.bin", torn.substr(0, torn.size() - 3));
    const RunOptions options = c.encoding == Encoding::utf8 ? withCharset("UTF-8") : RunOptions{};
    RunResult run = c.terminal ? onTerminal({"append", typed}, options) : keslo({"append", typed}, options);
    EXPECT_EQ(run.out, encoded("아카이브 끝의 불완전한 ", c.encoding) + c.shownName +
                           encoded(" 파일을 제거했습니다.\n", c.encoding) +
                           encoded("잘라낸 270바이트는 archive.bin.cut-1 파일에 보관했습니다.\n", c.encoding) +
                           appended(typed, 4, c.encoding));
    EXPECT_EQ(archive(), after);
    ::unlink(path("archive.bin.cut-1").c_str());
  }
}

// Root reads and writes whatever the permission bits say, so these run keslo
// as the unprivileged user nobody. Files made here belong to root.
class ReadOnly : public BinaryTest {
 protected:
  void SetUp() override {
    if (!canRunAsNobody()) {
      GTEST_SKIP() << "needs to run as root, with a user nobody who can execute the keslo binary and reach the "
                      "temporary directory";
    }
  }
  RunResult nobody(const std::vector<std::string>& args) const {
    RunOptions options;
    options.asNobody = true;
    return keslo(args, options);
  }
};

// An archive of another user that nobody may read but not write (another
// user's 0644, or 0444) is listed and extracted; append is refused and the
// archive is left exactly as it was, a torn tail included.
TEST_F(ReadOnly, AnArchiveThatMayOnlyBeReadIsListedAndExtracted) {
  const std::string whole = archiveBytes({{"old", "kept"}, {"newer", "stored too"}});
  const std::string torn = archiveBytes({{"old", "kept"}, {"newer", "stored too"}, {"cut", "cut short"}});
  put("a", "new");
  ASSERT_EQ(::chmod(path("a").c_str(), 0644), 0);
  struct Case {
    const char* what;
    std::string bytes;
    mode_t mode;
    std::vector<std::string> listed;
  };
  // list shows the entry that an append was cut off in; only the next
  // append, which nobody may not make here, would cut it off.
  for (const Case& c :
       {Case{"another user's", whole, 0644, {"newer", "old"}}, Case{"read-only", whole, 0444, {"newer", "old"}},
        Case{"read-only with a torn tail", torn.substr(0, torn.size() - 2), 0444, {"cut", "newer", "old"}}}) {
    SCOPED_TRACE(c.what);
    put("archive.bin", c.bytes);
    ASSERT_EQ(::chmod(path("archive.bin").c_str(), c.mode), 0);
    setModified(path("archive.bin"));

    RunResult run = nobody({"list"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, listing(c.listed));
    ::unlink(path("newer").c_str());
    run = nobody({"extract", "newer"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, extracted("newer", 10));
    EXPECT_EQ(readFile(path("newer")), "stored too");
    run = nobody({"unknown"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    run = nobody({"append", "a"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, euc("아카이브 파일 열기 실패\n"));

    EXPECT_EQ(archive(), c.bytes);
    EXPECT_TRUE(isSetModified(path("archive.bin"))) << "the archive was written to";
  }
}

// An archive nobody may not read is refused by every command and left as it
// was: above all a write-only one is never taken for a missing archive and
// truncated.
TEST_F(ReadOnly, AnArchiveThatMayNotBeReadIsRefusedAndKept) {
  const std::string stored = archiveBytes({{"old", "kept"}});
  put("a", "new");
  for (mode_t mode : {0222, 0000}) {
    SCOPED_TRACE(mode);
    put("archive.bin", stored);
    ASSERT_EQ(::chmod(path("archive.bin").c_str(), mode), 0);
    for (const char* word : {"list", "append", "extract", "unknown"}) {
      SCOPED_TRACE(word);
      RunResult run = nobody({word, std::string_view(word) == "extract" ? "old" : "a"});
      EXPECT_EQ(run.status, 255);
      EXPECT_EQ(run.out, euc("아카이브 파일 열기 실패\n"));
      EXPECT_EQ(archive(), stored);
      struct stat status {};
      ASSERT_EQ(::stat(path("archive.bin").c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, mode);
    }
  }
  EXPECT_FALSE(exists(path("old")));
}

// A read-only mount (a CD, a snapshot) refuses every write, root's too. The
// mount is made in a mount namespace of this test process alone.
class ReadOnlyMount : public BinaryTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(path("files").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("mount").c_str(), 0755), 0);
    const std::string files = path("files");
    const std::string mount = path("mount");
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(files.c_str(), mount.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "no read-only mount: this process may not make a mount namespace or a bind mount ("
                   << std::strerror(errno) << ")";
    }
    mounted_ = true;
    if (::mount(nullptr, mount.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      GTEST_SKIP() << "no read-only mount: the bind mount cannot be made read-only (" << std::strerror(errno) << ")";
    }
  }
  void TearDown() override {
    if (mounted_) ::umount2(path("mount").c_str(), MNT_DETACH);
  }
  RunResult inMount(const std::vector<std::string>& args) const { return runKeslo(path("mount"), args); }

 private:
  bool mounted_ = false;
};

TEST_F(ReadOnlyMount, AnArchiveOnAReadOnlyMountIsListedAndExtractedElsewhere) {
  const std::string torn = archiveBytes({{"old", "kept"}, {"../out", "stored"}, {"cut", "cut short"}});
  const std::string stored = torn.substr(0, torn.size() - 4);
  writeFile(path("files/archive.bin"), stored);
  writeFile(path("files/new"), "new");

  RunResult run = inMount({"list"});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, listing({"cut", "../out", "old"}));
  // A stored path outside the mount can be written; one inside cannot.
  run = inMount({"extract", "../out"});
  EXPECT_EQ(run.out, extracted("../out", 6));
  EXPECT_EQ(readFile(path("out")), "stored");
  run = inMount({"extract", "old"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, euc("old 파일 열기 실패\nold 파일 추출 실패\n"));
  run = inMount({"unknown"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  run = inMount({"append", "new"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, euc("아카이브 파일 열기 실패\n"));
  EXPECT_EQ(readFile(path("files/archive.bin")), stored);
}

// Under every address-space limit at which keslo starts at all, each command
// says what it says or that memory ran out, never aborts (134) nor writes to
// standard error, and a run that did not succeed changed nothing. The limits
// go from the smallest at which `keslo` with no arguments runs up over the
// next 2 MiB, where the loader's chunk, the index, the copy buffers and the
// C runtime's own needs all fail in turn.
class MemoryLimit : public BinaryTest {
 protected:
  static constexpr std::uint64_t kPage = 4096;
  static constexpr std::uint64_t kSweep = std::uint64_t{2} << 20;
  static constexpr std::uint64_t kStep = 4 * kPage;

  void SetUp() override {
    if (underAddressSanitizer()) GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
  }
  RunResult limited(const std::vector<std::string>& args, std::uint64_t limit) const {
    RunOptions options;
    options.addressSpaceLimit = limit;
    return runKeslo(dir.path(), args, options);
  }
  // The smallest limit, in whole pages, at which keslo shows its usage.
  std::uint64_t smallestThatRuns() const {
    std::uint64_t fails = 0;
    std::uint64_t runs = std::uint64_t{256} << 20;
    if (limited({}, runs).status != 0) return 0;
    while (runs - fails > kPage) {
      const std::uint64_t middle = (fails + runs) / 2 / kPage * kPage;
      (limited({}, middle).status == 0 ? runs : fails) = middle;
    }
    return runs;
  }
};

TEST_F(MemoryLimit, EveryCommandEndsWithAMessageAtEveryLimit) {
  const std::uint64_t floor = smallestThatRuns();
  ASSERT_NE(floor, 0U) << "keslo does not start even with 256 MiB";
  // Enough entries that the index reserved for list takes more than the
  // sweep gives, and entries larger than the copy buffers.
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 4000; ++i) entries.emplace_back("entry" + std::to_string(i), "d");
  entries.emplace_back("big", patternBytes((3 << 20) / 2, 3));
  const std::string stored = archiveBytes(entries);
  const std::string newData = patternBytes((3 << 20) / 2, 4);
  put("new", newData);
  put("archive.bin", stored);

  std::vector<std::string> newestFirst;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) newestFirst.push_back(it->first);
  const std::string outOfMemory = euc("메모리가 부족합니다.\n");
  struct Case {
    std::vector<std::string> args;
    std::string succeeded;
    std::vector<std::string> failures;  // what a run that ran out of memory may print
  };
  const std::vector<Case> cases = {
      {{"list"}, listing(newestFirst), {outOfMemory}},
      {{"append", "new"}, appended("new", newData.size()), {outOfMemory, outOfMemory + euc("new 파일 추가 실패\n")}},
      {{"extract", "big"},
       extracted("big", entries.back().second.size()),
       {outOfMemory, outOfMemory + euc("big 파일 추출 실패\n")}},
      {{"extract", "missing"}, euc("missing 파일이 없습니다.\n"), {outOfMemory}},
      {{"unknown"}, "", {outOfMemory}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    std::set<std::string> seen;
    for (std::uint64_t limit = floor; limit <= floor + kSweep; limit += kStep) {
      SCOPED_TRACE("limit " + std::to_string(limit) + " bytes, " + std::to_string(limit - floor) + " above the floor");
      ::unlink(path("big").c_str());
      RunResult run = limited(c.args, limit);
      ASSERT_EQ(run.err, "");
      ASSERT_TRUE(run.status == 0 || run.status == 1 || run.status == 255) << "status " << run.status;
      seen.insert(run.out);
      if (run.out == c.succeeded) {
        if (c.args[0] == "append") {
          ASSERT_EQ(archive(), archiveBytes([&] {
                      auto more = entries;
                      more.emplace_back("new", newData);
                      return more;
                    }()));
          put("archive.bin", stored);
        }
        if (c.args[0] == "extract" && c.args[1] == "big") {
          ASSERT_TRUE(readFile(path("big")) == entries.back().second);
        }
        continue;
      }
      ASSERT_NE(std::find(c.failures.begin(), c.failures.end(), run.out), c.failures.end()) << run.out;
      ASSERT_TRUE(archive() == stored) << "a run that ran out of memory changed the archive";
      ASSERT_FALSE(exists(path("big"))) << "a run that ran out of memory made the file";
    }
    // The sweep reaches limits where the command runs out of memory, and
    // limits where it succeeds.
    EXPECT_EQ(seen.count(c.succeeded), 1U);
    EXPECT_GT(seen.size(), 1U);
  }
}

// An archive of `count` entries of one byte, named n0, n1 and on, oldest
// first (or all named `same`, with `oneName`), written straight to `path` a
// mebibyte at a time: millions of runs of keslo append would take hours.
// Each entry takes the 265 bytes that nothing can make sparse, a descriptor
// and its byte.
void writeNumberedArchive(const std::string& path, std::uint32_t count, bool oneName = false) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::vector<unsigned char> block;
  block.reserve((1 << 20) + 265);
  const unsigned char header[] = {'X', 'Q', 1, 0};
  block.insert(block.end(), header, header + 4);
  std::uint64_t position = 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = block.size();
    block.resize(at + 265, 0);
    if (oneName) {
      std::memcpy(&block[at], "same", 4);
    } else {
      std::snprintf(reinterpret_cast<char*>(&block[at]), 256, "n%u", i);
    }
    const std::uint64_t fields[] = {1, position + 264};
    for (std::size_t f = 0; f < 2; ++f) {
      for (std::size_t b = 0; b < 4; ++b)
        block[at + 256 + 4 * f + b] = static_cast<unsigned char>(fields[f] >> (8 * b));
    }
    block[at + 264] = 'd';
    position += 265;
    if (block.size() >= std::size_t{1} << 20 || i + 1 == count) {
      ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), file), block.size());
      block.clear();
    }
  }
  ASSERT_EQ(std::fclose(file), 0);
}

// Whether `listed` is the listing of the archive writeNumberedArchive wrote
// for `count` entries; where it is not, `why` says where it parts.
bool isNumberedListing(const std::string& listed, std::uint32_t count, std::string& why) {
  const std::string heading = listing({});
  if (listed.compare(0, heading.size(), heading) != 0) {
    why = "no heading: " + listed.substr(0, 100);
    return false;
  }
  std::size_t at = heading.size();
  for (std::uint32_t i = count; i-- > 0;) {
    const std::string line = "    n" + std::to_string(i) + "\n";
    if (listed.compare(at, line.size(), line) != 0) {
      why = "instead of n" + std::to_string(i) + ": " + listed.substr(at, 100);
      return false;
    }
    at += line.size();
  }
  why = "more after the oldest: " + listed.substr(at, 100);
  return at == listed.size();
}

// list of millions of entries takes the little memory the walk and the
// output buffer need, at any number of entries: within a few MiB of the
// least at which keslo starts at all, where a list that held an index of
// every entry (about 28 bytes each) ran out of memory already at a million.
TEST_F(MemoryLimit, ListsMillionsOfEntriesWithinAFewMibOfTheLeastThatRuns) {
  const std::uint64_t floor = smallestThatRuns();
  ASSERT_NE(floor, 0U) << "keslo does not start even with 256 MiB";
  const std::uint64_t limit = floor + (std::uint64_t{4} << 20);
  for (const std::uint32_t count : {1000000U, 10000000U}) {
    SCOPED_TRACE(std::to_string(count) + " entries");
    // The archive and the listing, with room to spare.
    const std::uint64_t needed = std::uint64_t{count} * (265 + 16) + (std::uint64_t{1} << 30);
    struct statvfs disk {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &disk), 0);
    if (std::uint64_t{disk.f_bavail} * disk.f_frsize < needed) {
      GTEST_SKIP() << "needs " << (needed >> 20) << " MiB free in " << dir.path();
    }
    writeNumberedArchive(path("archive.bin"), count);
    RunOptions options;
    options.addressSpaceLimit = limit;
    options.stdoutPath = path("listing");
    RunResult run = runKeslo(dir.path(), {"list"}, options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    std::string why;
    EXPECT_TRUE(isNumberedListing(readFile(path("listing")), count, why)) << why;
    ::unlink(path("listing").c_str());
    ::unlink(path("archive.bin").c_str());
  }
}

// append and extract keep the newest entries of their own name alone, so
// millions of entries all of one name (a crafted archive) cost them no more
// memory than any other archive: within a few MiB of the least at which
// keslo starts, where an index of every entry of the name (16 bytes each)
// ran out of memory at a million.
TEST_F(MemoryLimit, AppendAndExtractMillionsOfEntriesOfOneNameWithinAFewMib) {
  const std::uint64_t floor = smallestThatRuns();
  ASSERT_NE(floor, 0U) << "keslo does not start even with 256 MiB";
  constexpr std::uint32_t kCount = 1000000;
  const std::uint64_t needed = std::uint64_t{kCount} * 265 + (std::uint64_t{256} << 20);
  struct statvfs disk {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &disk), 0);
  if (std::uint64_t{disk.f_bavail} * disk.f_frsize < needed) {
    GTEST_SKIP() << "needs " << (needed >> 20) << " MiB free in " << dir.path();
  }
  writeNumberedArchive(path("archive.bin"), kCount, true);
  put("same", "typed");
  RunResult run = limited({"append", "same"}, floor + (std::uint64_t{4} << 20));
  EXPECT_EQ(run.out, euc("이미 same 파일이 추가되어 있습니다.\n"));
  ::unlink(path("same").c_str());
  run = limited({"extract", "same"}, floor + (std::uint64_t{4} << 20));
  EXPECT_EQ(run.out, extracted("same", 1));
  EXPECT_EQ(readFile(path("same")), "d");
}

// Thousands of descriptors that check out, chained inside a stored file,
// behind a torn tail: the search for hidden entries keeps the positions it
// followed, and at limits where they no longer fit, the append says that
// memory ran out and leaves the archive as it was, where going on without
// them walked every chain again from each of its descriptors, for hours.
// (The guard only keeps a run that never ends from stalling the suite.)
TEST_F(MemoryLimit, ASearchThatRunsOutOfMemoryEndsWithAMessage) {
  const std::uint64_t floor = smallestThatRuns();
  ASSERT_NE(floor, 0U) << "keslo does not start even with 256 MiB";
  constexpr std::size_t kChained = 50000;
  std::string chains;
  for (std::size_t k = 0; k < kChained; ++k) {
    const std::size_t place = 4 + 264 + chains.size();
    chains += descriptorBytes("c", 1, static_cast<std::uint32_t>(place + 264)) + "Z";
  }
  chains += std::string(300, '\xFF');
  const std::string complete = archiveBytes({{"chains", chains}});
  const std::string stored = complete + std::string(300, '\0');
  put("new", "the new entry");
  const std::string outOfMemory = euc("메모리가 부족합니다.\n");
  const std::string repairedAndAppended = euc("아카이브 끝의 불완전한 항목을 제거했습니다.\n") + appended("new", 13);
  std::set<std::string> seen;
  for (std::uint64_t limit = floor; limit <= floor + (std::uint64_t{3} << 20); limit += 16 * kPage) {
    SCOPED_TRACE("limit " + std::to_string(limit - floor) + " bytes above the floor");
    put("archive.bin", stored);
    RunOptions options;
    options.addressSpaceLimit = limit;
    StartedRun started(dir.path(), {"append", "new"}, options);
    const RunResult run = started.finish(60000);
    ASSERT_FALSE(run.timedOut) << "the append did not end";
    ASSERT_EQ(run.err, "");
    seen.insert(run.out);
    if (run.out == repairedAndAppended) {
      ASSERT_EQ(archive(), archiveBytes({{"chains", chains}, {"new", "the new entry"}}));
      continue;
    }
    ASSERT_TRUE(run.out == outOfMemory || run.out == outOfMemory + euc("new 파일 추가 실패\n")) << run.out;
    ASSERT_TRUE(archive() == stored) << "a run that ran out of memory changed the archive";
  }
  EXPECT_EQ(seen.count(repairedAndAppended), 1U);
  EXPECT_GT(seen.size(), 1U);
}

}  // namespace
}  // namespace keslo::test
