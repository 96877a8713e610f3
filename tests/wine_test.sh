#!/usr/bin/env bash
# keslo.exe under wine, against keslo on Linux:
#
#   tests/wine_test.sh WINDOWS_BUILD LINUX_BUILD
#
# WINDOWS_BUILD holds keslo.exe (cmake/mingw-w64.cmake), LINUX_BUILD the
# Linux build with its tests (keslo and tests/keslo_tests). Checks, in turn:
# that keslo.exe needs no DLL but Windows's own; the same commands, run by
# both in directories of their own, give the same standard output byte for
# byte, the same status and the same archive, in both encodings, with
# Korean UTF-8 names, torn tails and their repair, and damage; and the
# black-box cases of keslo_tests (Cli, Parallel, Durability, Extraction,
# LargeIndex) run against keslo.exe, each case that needs what only Linux
# has skipping and saying why. The cases that test keslo's code in the test
# process itself (the format, the loader, the progress line) are not run:
# they would test the Linux build.
#
# wine runs with a prefix of its own in WINDOWS_BUILD/wineprefix and a
# wineserver kept running meanwhile (-p). Exits 77 where wine is missing.
set -u
windows_build=$(realpath "$1")
linux_build=$(realpath "$2")
exe=$windows_build/keslo.exe
linux=$linux_build/keslo
tests=$linux_build/tests/keslo_tests

if ! type -P wine >/dev/null || ! type -P wineserver >/dev/null; then
  echo "SKIP: wine is not installed (apt-get install wine wine64); keslo.exe was not tested"
  exit 77
fi
for file in "$exe" "$linux" "$tests"; do
  [ -x "$file" ] || {
    echo "FAIL: $file is missing"
    exit 1
  }
done

export WINEPREFIX=$windows_build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# wine hands a program its Linux command line decoded in the locale's
# encoding: UTF-8, so that it stands for what Windows hands a program typed
# in UTF-16.
export LC_ALL=C.UTF-8
unset KESLO_CHARSET DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  # wineboot returns before its wineserver has saved the new registry, PATH
  # among it; until then a wineserver killed at the end of the run leaves a
  # prefix in which cmd finds no program (chcp) the next time.
  { wineboot -i >/dev/null 2>&1 && wineserver -w; } || {
    echo "FAIL: wineboot could not make $WINEPREFIX"
    exit 1
  }
fi
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT

failures=0
fail() {
  failures=$((failures + 1))
  echo "FAIL: $*"
}

# No DLL but Windows's own: the C runtime and libstdc++ are linked in.
objdump=$(type -P x86_64-w64-mingw32-objdump || type -P objdump)
dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
for dll in $dlls; do
  case $dll in
    kernel32.dll | msvcrt.dll | shell32.dll | advapi32.dll | user32.dll) ;;
    *) fail "keslo.exe needs $dll, which is not Windows's own (it needs: $dlls)" ;;
  esac
done

# The zip, where cpack made it: keslo.exe, both READMEs, both manual pages
# in HTML with their Korean text, and the PowerShell completion.
for zip in "$windows_build"/keslo-*-win64.zip; do
  [ -f "$zip" ] || continue
  base=$(basename "$zip" .zip)
  expected=$(printf '%s\n' keslo.exe README.md README.ko.md keslo.html keslo.ko.html keslo.ps1 | sed "s|^|$base/|" | sort)
  contents=$(unzip -Z1 "$zip" | grep -v '/$' | sort)
  [ "$contents" = "$expected" ] || fail "$zip holds: $contents"
  unzip -p "$zip" "$base/keslo.ko.html" | grep -q '&#xC544;&#xCE74;&#xC774;&#xBE0C;' ||
    fail "$zip: keslo.ko.html lost its Korean text"
  [ "$(unzip -p "$zip" "$base/keslo.exe" | head -c 2)" = MZ ] || fail "$zip: keslo.exe is no Windows program"
  # Every link of the zip's READMEs leads to a file in the zip.
  for readme in README.md README.ko.md; do
    links=$(unzip -p "$zip" "$base/$readme" | grep -o '](\([^)]*\))' | sed 's/^](//; s/)$//; s/#.*//' | sort -u)
    [ -n "$links" ] || fail "$zip: $readme links to nothing"
    for link in $links; do
      printf '%s\n' "$contents" | grep -qxF "$base/$link" || fail "$zip: $readme links to $link, which is not in the zip"
    done
  done
  # Each manual page has a title of its own.
  titles=$(for page in keslo.html keslo.ko.html; do unzip -p "$zip" "$base/$page" | grep -o '<title>[^<]*</title>'; done | sort -u | wc -l)
  [ "$titles" = 2 ] || fail "$zip: the manual pages in HTML do not have a title each"
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"; wineserver -k 2>/dev/null || true' EXIT
mkdir "$scratch/linux" "$scratch/windows"

# same CHARSET ARGS...: runs keslo with ARGS in both directories, KESLO_CHARSET
# set to CHARSET (or unset for -), and compares what each printed, its
# status and then both directories' files.
same() {
  local charset=$1 step=$((++steps))
  shift
  local env=(env -u KESLO_CHARSET)
  [ "$charset" = - ] || env=(env KESLO_CHARSET="$charset")
  (cd "$scratch/linux" && "${env[@]}" "$linux" "$@" >"$scratch/out.linux" 2>"$scratch/err.linux")
  local linux_status=$?
  # In EUC-KR keslo.exe writes a UTF-8 name in code page 949, the messages'
  # own, where keslo on Linux writes its bytes.
  local name
  if [ "$charset" = - ]; then
    for name in "${korean_names[@]}"; do
      LC_ALL=C sed -i "s|$name|$(printf '%s' "$name" | iconv -f UTF-8 -t CP949)|g" "$scratch/out.linux"
    done
  fi
  (cd "$scratch/windows" && "${env[@]}" wine "$exe" "$@" >"$scratch/out.windows" 2>"$scratch/err.windows")
  local windows_status=$?
  local what="step $step (KESLO_CHARSET=$charset keslo $*)"
  cmp -s "$scratch/out.linux" "$scratch/out.windows" ||
    fail "$what: standard output differs: $(od -c "$scratch/out.windows" | head -n 4)"
  [ $linux_status = $windows_status ] || fail "$what: status $windows_status under wine, $linux_status on Linux"
  [ ! -s "$scratch/err.windows" ] || fail "$what: wrote to standard error: $(head -c 300 "$scratch/err.windows")"
  local listing_linux listing_windows
  listing_linux=$(cd "$scratch/linux" && ls -A)
  listing_windows=$(cd "$scratch/windows" && ls -A)
  [ "$listing_linux" = "$listing_windows" ] || fail "$what: files differ: $listing_windows (Linux: $listing_linux)"
  local file
  for file in "$scratch/linux"/*; do
    [ -f "$file" ] || continue
    cmp -s "$file" "$scratch/windows/${file##*/}" || fail "$what: ${file##*/} differs"
  done
}
# put NAME BYTES: the same file in both directories.
put() {
  printf "$2" >"$scratch/linux/$1"
  printf "$2" >"$scratch/windows/$1"
}
remove() { rm -f "$scratch/linux/$1" "$scratch/windows/$1"; }
steps=0
korean_names=('한글 이름.txt' 'sub/깊은 파일')

for charset in - UTF-8; do
  rm -rf "$scratch/linux"/* "$scratch/windows"/*
  same "$charset"
  same "$charset" append
  same "$charset" extract
  same "$charset" list
  same "$charset" help
  put a.txt 'line one\r\nline two\n'
  put '한글 이름.txt' 'UTF-8 name\n'
  put '%s%d.txt' 'percent'
  mkdir -p "$scratch/linux/sub" "$scratch/windows/sub"
  put 'sub/깊은 파일' 'deep\000\001\377'
  put empty ''
  for name in a.txt '한글 이름.txt' '%s%d.txt' 'sub/깊은 파일' a.txt empty missing sub \
    "$(printf 'x%.0s' {1..300})"; do
    same "$charset" append "$name"
  done
  same "$charset" list
  remove a.txt
  remove '한글 이름.txt'
  remove 'sub/깊은 파일'
  for name in a.txt '한글 이름.txt' 'sub/깊은 파일' '%s%d.txt' missing archive.bin; do
    same "$charset" extract "$name"
  done
  # A torn tail (part of a descriptor, then half an entry's data) is cut off
  # by the next append, the same way and with the same message.
  for dir in linux windows; do
    printf 'name of a torn entry\000' >>"$scratch/$dir/archive.bin"
  done
  same "$charset" list
  put b.txt 'b'
  same "$charset" append b.txt
  for dir in linux windows; do
    head -c 300 "$scratch/$dir/archive.bin" >"$scratch/$dir/torn" && cat "$scratch/$dir/torn" >>"$scratch/$dir/archive.bin"
    rm "$scratch/$dir/torn"
  done
  same "$charset" list
  same "$charset" append a.txt
  # Damage: append refuses, list and extract read what they can.
  for dir in linux windows; do
    printf 'XX' | dd of="$scratch/$dir/archive.bin" bs=1 seek=0 conv=notrunc 2>/dev/null
  done
  same "$charset" list
  same "$charset" append b.txt
  rm -f "$scratch/linux/archive.bin" "$scratch/windows/archive.bin"
done

# A full-width letter is no ASCII one: ＵTF-8 asks for EUC-KR, as on Linux
# (the narrow getenv of Windows would make it UTF-8).
same 'ＵTF-8'
same 'ＵTF-8' list

# An archive moves between the two: what keslo.exe stored, keslo on Linux
# lists and extracts, and the other way round.
rm -rf "$scratch/linux"/* "$scratch/windows"/*
printf '안녕' >"$scratch/windows/인사.txt"
(cd "$scratch/windows" && KESLO_CHARSET=UTF-8 wine "$exe" append 인사.txt >/dev/null)
mv "$scratch/windows/archive.bin" "$scratch/linux/"
rm "$scratch/windows/인사.txt"
out=$(cd "$scratch/linux" && KESLO_CHARSET=UTF-8 "$linux" list)
[ "$out" = "$(printf '파일 목록:\n    인사.txt')" ] || fail "an archive of keslo.exe lists on Linux as: $out"
(cd "$scratch/linux" && "$linux" append 인사.txt >/dev/null)
mv "$scratch/linux/archive.bin" "$scratch/windows/"
(cd "$scratch/windows" && wine "$exe" extract 인사.txt >/dev/null)
[ "$(cat "$scratch/windows/인사.txt" 2>/dev/null)" = 안녕 ] || fail "keslo.exe did not extract what Linux stored"
echo "compared $steps runs of keslo.exe under wine with keslo on Linux"

# What is Windows's own, each in a directory of its own.
# windows_run OUT ARGS...: keslo.exe with ARGS in $scratch/windows, its
# standard output into OUT; says the status.
windows_run() {
  local out=$1
  shift
  (cd "$scratch/windows" && wine "$exe" "$@" >"$out" 2>"$scratch/err.windows")
}
expect_output() {
  local what=$1 file=$2 expected=$3
  [ "$(cat "$file")" = "$expected" ] || fail "$what prints: $(od -c "$file" | head -n 6)"
}

# No name that Windows would alias or take for a device is stored or
# extracted: an archive made on Linux holds them, and keslo.exe refuses each
# before it opens anything, so that no file appears and no entry's bytes go
# to a device (the console: see below).
rm -rf "$scratch/linux"/* "$scratch/windows"/*
aliased=(CON aux.txt COM1 Nul.tar.gz lpt9 'conout$' 'com¹' 'a.txt.' 'b ' 'sub/c.' 'x.txt:stream')
for name in "${aliased[@]}"; do
  (cd "$scratch/linux" && mkdir -p sub && printf 'data of %s' "$name" >"$name" && "$linux" append "$name" >/dev/null &&
    rm -f "$name")
done
mv "$scratch/linux/archive.bin" "$scratch/windows/"
for name in "${aliased[@]}"; do
  KESLO_CHARSET=UTF-8 windows_run "$scratch/out" extract "$name"
  expect_output "keslo.exe extract '$name'" "$scratch/out" "$name 파일 이름은 이 시스템에서 쓸 수 없습니다.
$name 파일 추출 실패"
done
# d.txt. would open d.txt.
printf 'd' >"$scratch/windows/d.txt"
for name in PRN 'd.txt.' 'nul '; do
  KESLO_CHARSET=UTF-8 windows_run "$scratch/out" append "$name"
  expect_output "keslo.exe append '$name'" "$scratch/out" "$name 파일 이름은 이 시스템에서 쓸 수 없습니다.
$name 파일 추가 실패"
done
rm -f "$scratch/windows/d.txt"
[ "$(cd "$scratch/windows" && ls -A)" = archive.bin ] || fail "refused names left files: $(ls -A "$scratch/windows")"

# Into a file, keslo.exe writes one encoding: code page 949 in the default,
# the names typed or stored included, and UTF-8 in UTF-8. A name with a
# character that code page 949 lacks, and one that begins with a quote, is
# written quoted, as bash reads it back.
rm -rf "$scratch/windows"/*
printf 'k' >"$scratch/windows/한글.txt"
printf 'e' >"$scratch/windows/웃음😀.txt"
printf 'q' >"$scratch/windows/'q.txt"
windows_run "$scratch/out" append 한글.txt
iconv -f CP949 -t UTF-8 "$scratch/out" >"$scratch/out.utf8" 2>/dev/null || fail "append into a file is not code page 949"
expect_output "keslo.exe append 한글.txt > out" "$scratch/out.utf8" "한글.txt 파일 추가 성공
크기: 1"
windows_run "$scratch/out" append 한글.txt
iconv -f CP949 -t UTF-8 "$scratch/out" >"$scratch/out.utf8" 2>/dev/null || fail "a second append into a file is not code page 949"
expect_output "keslo.exe append 한글.txt again > out" "$scratch/out.utf8" "이미 한글.txt 파일이 추가되어 있습니다."
windows_run "$scratch/out" append 웃음😀.txt
windows_run "$scratch/out" append "'q.txt"
windows_run "$scratch/out" list
iconv -f CP949 -t UTF-8 "$scratch/out" >"$scratch/out.utf8" 2>/dev/null || fail "list into a file is not code page 949"
expect_output "keslo.exe list > out" "$scratch/out.utf8" "파일 목록:
    \''q.txt'
    '웃음'\$'\360\237\230\200''.txt'
    한글.txt"
KESLO_CHARSET=UTF-8 windows_run "$scratch/out" list
expect_output "KESLO_CHARSET=UTF-8 keslo.exe list > out" "$scratch/out" "파일 목록:
    'q.txt
    웃음😀.txt
    한글.txt"
# The quoted form reads back in bash as the name.
[ "$(eval "printf '%s' $(sed -n 3p "$scratch/out.utf8")")" = '웃음😀.txt' ] ||
  fail "the quoted name does not read back in bash: $(sed -n 3p "$scratch/out.utf8")"

# A backslash is a separator on Windows: stored as a slash, so that the
# entry is the same path on every system, and found typed either way; a
# name that keslo on Linux stored with a backslash is found too.
rm -rf "$scratch/windows"/*
mkdir "$scratch/windows/sub"
printf 'f' >"$scratch/windows/sub/f.txt"
KESLO_CHARSET=UTF-8 windows_run "$scratch/out" append 'sub\f.txt'
expect_output "keslo.exe append 'sub\f.txt'" "$scratch/out" "sub/f.txt 파일 추가 성공
크기: 1"
grep -q 'sub/f\.txt' "$scratch/windows/archive.bin" || fail "sub\f.txt was not stored as sub/f.txt"
KESLO_CHARSET=UTF-8 windows_run "$scratch/out" append sub/f.txt
expect_output "keslo.exe append sub/f.txt after sub\f.txt" "$scratch/out" "이미 sub/f.txt 파일이 추가되어 있습니다."
rm "$scratch/windows/sub/f.txt"
KESLO_CHARSET=UTF-8 windows_run "$scratch/out" extract 'sub\f.txt'
expect_output "keslo.exe extract 'sub\f.txt'" "$scratch/out" "sub/f.txt 파일 추출 성공
크기: 1"
[ "$(cat "$scratch/windows/sub/f.txt" 2>/dev/null)" = f ] || fail "extract 'sub\f.txt' wrote no sub/f.txt"
rm -rf "$scratch/linux"/*
printf 'g' >"$scratch/linux/sub\g.txt"
(cd "$scratch/linux" && "$linux" append 'sub\g.txt' >/dev/null)
mv "$scratch/linux/archive.bin" "$scratch/windows/"
KESLO_CHARSET=UTF-8 windows_run "$scratch/out" extract sub/g.txt
expect_output "keslo.exe extract sub/g.txt of a stored sub\g.txt" "$scratch/out" "sub\g.txt 파일 추출 성공
크기: 1"
[ "$(cat "$scratch/windows/sub/g.txt" 2>/dev/null)" = g ] || fail "extract sub/g.txt wrote no sub/g.txt"

# A path whose full form passes MAX_PATH (the current directory and a name
# of 246 bytes) is opened behind the \\?\ prefix that keslo.exe adds
# itself: stored and extracted as typed. Wine enforces no MAX_PATH on
# files, so this shows that the prefixed form reaches the same file, not
# that Windows needs it.
rm -rf "$scratch/windows"/*
name=$(printf 'd%.0s' {1..100})/$(printf 'e%.0s' {1..90})/$(printf 'g%.0s' {1..50}).txt
mkdir -p "$scratch/windows/${name%/*}"
printf 'long' >"$scratch/windows/$name"
KESLO_CHARSET=UTF-8 windows_run "$scratch/out" append "$name"
expect_output "keslo.exe append of a path past MAX_PATH" "$scratch/out" "$name 파일 추가 성공
크기: 4"
rm "$scratch/windows/$name"
KESLO_CHARSET=UTF-8 windows_run "$scratch/out" extract "$name"
expect_output "keslo.exe extract of a path past MAX_PATH" "$scratch/out" "$name 파일 추출 성공
크기: 4"
[ "$(cat "$scratch/windows/$name" 2>/dev/null)" = long ] || fail "a path past MAX_PATH was not extracted"

# keslo.exe declares itself longPathAware, for Windows 10 and 11, in its
# manifest (the \\?\ prefix that it adds itself is what wine, which has no
# MAX_PATH, cannot show); wine runs it, so the manifest is well formed.
LC_ALL=C grep -aq '<longPathAware[^>]*>true</longPathAware>' "$exe" || fail "keslo.exe has no longPathAware manifest"
LC_ALL=C grep -aq '8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a' "$exe" || fail "keslo.exe's manifest does not name Windows 10 and 11"

# On a console: keslo.exe in tmux, under wine's console on the terminal,
# with the console's code page set to 437, which has no Hangul. The
# messages and names are handed to the console as UTF-16 and read as Korean;
# a stored name that is not UTF-8 (EUC-KR) and one with a control character
# are shown escaped, and one with a blank, and one typed with a quote in a
# message, quoted, by the terminal rule for UTF-8.
# descriptor NAME SIZE OFFSET: an entry's 264-byte descriptor.
descriptor() {
  local name=$1 size=$2 offset=$3 field=''
  printf '%s' "$name"
  head -c $((256 - $(printf '%s' "$name" | wc -c))) /dev/zero
  for field in "$size" "$offset"; do
    printf "\\$(printf %03o $((field & 255)))\\$(printf %03o $((field >> 8 & 255)))\\$(printf %03o $((field >> 16 & 255)))\\$(printf %03o $((field >> 24 & 255)))"
  done
}
if type -P tmux >/dev/null; then
  console=$scratch/console
  mkdir "$console"
  euc_name=$(printf '\272\270\260\355\274\255.txt')
  {
    printf 'XQ\001\000'
    descriptor "$euc_name" 1 268
    printf 'e'
    descriptor "$(printf 'bell\007.txt')" 1 533
    printf 'b'
    descriptor '여름 휴가.txt' 1 798
    printf 's'
    # Extracted, these bytes would rename the window and show on the console.
    descriptor CON 18 1063
    printf '\033]0;LEAKED\007LEAKED\n'
  } >"$console/archive.bin"
  printf 'x' >"$console/한글.txt"
  printf 'y' >"$console/it's.txt"
  session=keslo-wine-$$
  tmux new-session -d -s "$session" -x 100 -y 30 "export LANG=C.UTF-8 WINEDEBUG=-all WINEPREFIX=$WINEPREFIX
    cd $(printf %q "$console") && wine cmd /c 'chcp 437 & $(printf %q "$exe") append 한글.txt & $(printf %q "$exe") append it'\"'\"'s.txt & $(printf %q "$exe") list & $(printf %q "$exe") extract CON'
    touch done; sleep 60"
  for _ in $(seq 100); do
    [ -e "$console/done" ] && break
    sleep 0.2
  done
  screen=$(tmux capture-pane -p -t "$session")
  title=$(tmux display-message -p -t "$session" '#{pane_title}')
  tmux kill-session -t "$session"
  [[ $title != *LEAKED* ]] || fail "an entry's bytes reached the console: its window is titled $title"
  expected=(
    'Active code page: 437'
    '한글.txt 파일 추가 성공'
    '크기: 1'
    "\"it's.txt\" 파일 추가 성공"
    '크기: 1'
    '파일 목록:'
    "    \"it's.txt\""
    '    한글.txt'
    '    CON'
    "    '여름 휴가.txt'"
    "    'bell'\$'\\a''.txt'"
    "    \$'\\272\\270\\260\\355\\274\\255''.txt'"
    'CON 파일 이름은 이 시스템에서 쓸 수 없습니다.'
    'CON 파일 추출 실패'
  )
  shown=$(printf '%s\n' "$screen" | sed '/^$/d')
  [ "$shown" = "$(printf '%s\n' "${expected[@]}")" ] || fail "the console under wine shows:
$shown"

  # The progress line of an append slowed by the slow_write shim (which
  # slows wine's writes for keslo.exe): drawn on the console, then erased
  # before the message.
  shim=$linux_build/tests/libkeslo_slow_write.so
  if [ -f "$shim" ]; then
    head -c $((48 << 20)) /dev/zero >"$console/big"
    rm -f "$console/done"
    tmux new-session -d -s "$session" -x 80 -y 10 "export LANG=C.UTF-8 WINEDEBUG=-all WINEPREFIX=$WINEPREFIX
      cd $(printf %q "$console") && LD_PRELOAD=$(printf %q "$shim") KESLO_WRITE_DELAY_US=60000 wine $(printf %q "$exe") append big
      touch done; sleep 60"
    drawn=''
    for _ in $(seq 300); do
      [ -e "$console/done" ] && break
      line=$(tmux capture-pane -p -t "$session" | head -n 1)
      [[ $line == 'big '*'% '*' MiB'* ]] && drawn=$line
      sleep 0.05
    done
    screen=$(tmux capture-pane -p -t "$session" | sed '/^$/d')
    tmux kill-session -t "$session"
    [ -n "$drawn" ] || fail "no progress line was drawn on the console"
    [ "$screen" = "$(printf 'big 파일 추가 성공\n크기: %s' $((48 << 20)))" ] ||
      fail "the console after a slowed append shows (the progress line drawn: $drawn):
$screen"

    # With standard output in a file, the line on the console still shows a
    # Korean name as Korean: its rule follows the console it is drawn on.
    mv "$console/big" "$console/큰파일"
    rm -f "$console/done" "$console/archive.bin"
    tmux new-session -d -s "$session" -x 80 -y 10 "export LANG=C.UTF-8 WINEDEBUG=-all WINEPREFIX=$WINEPREFIX
      cd $(printf %q "$console") && LD_PRELOAD=$(printf %q "$shim") KESLO_WRITE_DELAY_US=60000 wine $(printf %q "$exe") append 큰파일 >out
      touch done; sleep 60"
    drawn=''
    for _ in $(seq 300); do
      [ -e "$console/done" ] && break
      line=$(tmux capture-pane -p -t "$session" | head -n 1)
      [[ $line == *'% '*' MiB'* ]] && drawn=$line
      sleep 0.05
    done
    tmux kill-session -t "$session"
    [[ $drawn == '큰파일 '* ]] || fail "with standard output in a file, the console's progress line shows: $drawn"
  else
    echo "SKIP: $shim is missing: the progress line on a console was not tried"
  fi
else
  echo "SKIP: tmux is not installed (apt-get install tmux): keslo.exe on a console was not tried"
fi

# The sessions of the documents, with keslo.exe as keslo.
printf '#!%s\nLC_ALL=C.UTF-8 exec wine %q "$@"\n' "$(type -P bash)" "$exe" >"$scratch/keslo"
chmod +x "$scratch/keslo"
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tests/session_test.sh" "$scratch/keslo" "$root/README.md" "$root/README.ko.md" "$root/doc/keslo.1" \
  "$root/doc/keslo.ko.1" "$root/HACKING.md" || fail "the documents' sessions with keslo.exe"

# The black-box cases, against keslo.exe.
KESLO_TEST_WINE=$exe "$tests" --gtest_filter='Cli.*:Parallel.*:Durability.*:Extraction.*:LargeIndex.*' \
  --gtest_brief=1 || fail "keslo_tests against keslo.exe"

if [ $failures -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "keslo.exe under wine: all passed"
