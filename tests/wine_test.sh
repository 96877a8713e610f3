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
  } >"$console/archive.bin"
  printf 'x' >"$console/한글.txt"
  printf 'y' >"$console/it's.txt"
  session=keslo-wine-$$
  tmux new-session -d -s "$session" -x 100 -y 30 "export LANG=C.UTF-8 WINEDEBUG=-all WINEPREFIX=$WINEPREFIX
    cd $(printf %q "$console") && wine cmd /c 'chcp 437 & $(printf %q "$exe") append 한글.txt & $(printf %q "$exe") append it'\"'\"'s.txt & $(printf %q "$exe") list'
    touch done; sleep 60"
  for _ in $(seq 100); do
    [ -e "$console/done" ] && break
    sleep 0.2
  done
  screen=$(tmux capture-pane -p -t "$session")
  tmux kill-session -t "$session"
  expected=(
    'Active code page: 437'
    '한글.txt 파일 추가 성공'
    '크기: 1'
    "\"it's.txt\" 파일 추가 성공"
    '크기: 1'
    '파일 목록:'
    "    \"it's.txt\""
    '    한글.txt'
    "    '여름 휴가.txt'"
    "    'bell'\$'\\a''.txt'"
    "    \$'\\272\\270\\260\\355\\274\\255''.txt'"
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
