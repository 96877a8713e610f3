#!/usr/bin/env bash
# Drives keslo's bash completion the way bash does, by setting COMP_WORDS and
# COMP_CWORD and calling the function registered for keslo, in a scratch
# directory with a real archive made by the keslo binary.
#
#   completion_test.sh <completion script> <keslo binary>
set -u
completion=$(realpath "$1")
keslo_binary=$(realpath "$2")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# keslo on PATH is a wrapper that records each run, so the tests can tell
# whether completion ran keslo at all.
mkdir "$scratch/bin" "$scratch/work"
runs="$scratch/runs"
: >"$runs"
cat >"$scratch/bin/keslo" <<EOF
#!/bin/sh
echo "\$*" >>'$runs'
exec '$keslo_binary' "\$@"
EOF
chmod +x "$scratch/bin/keslo"
PATH="$scratch/bin:$PATH"
cd "$scratch/work" || exit 1

# shellcheck source=../completion/keslo.bash
source "$completion"
function=$(complete -p keslo 2>/dev/null | sed -n 's/.*-F \([^ ]*\).*/\1/p')
if [[ -z $function ]]; then
  echo "FAIL: sourcing $completion registers no completion function for keslo"
  exit 1
fi

failures=0

# complete WORD... : COMPREPLY for the command line WORD..., completing the last.
complete_line() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  local previous=''
  ((COMP_CWORD > 0)) && previous=${COMP_WORDS[COMP_CWORD - 1]}
  "$function" keslo "${COMP_WORDS[COMP_CWORD]}" "$previous"
}

# expect "description" "expected reply, one per line" WORD...
expect() {
  local description=$1 expected=$2
  shift 2
  complete_line "$@"
  local actual
  actual=$(if ((${#COMPREPLY[@]})); then printf '%s\n' "${COMPREPLY[@]}"; fi | LC_ALL=C sort)
  expected=$(if [[ -n $expected ]]; then printf '%s\n' "$expected"; fi | LC_ALL=C sort)
  if [[ $actual != "$expected" ]]; then
    failures=$((failures + 1))
    printf 'FAIL [%s] %s: completing' "$LC_ALL" "$description"
    printf ' <%s>' "$@"
    printf '\n  expected:\n%s\n  got:\n%s\n' "$expected" "$actual"
  fi
}

fail() {
  failures=$((failures + 1))
  echo "FAIL [$LC_ALL] $*"
}

korean=$'\xed\x95\x9c\xea\xb8\x80.txt'   # 한글.txt in UTF-8
euc_kr=$'\xc7\xd1\xb1\xdb.txt'           # 한글.txt in EUC-KR

run_all() {
  rm -rf ./* ./.[!.]* 2>/dev/null

  expect "all command words" $'append\nlist\nextract' keslo ''
  expect "command word by prefix" 'extract' keslo e
  expect "command word by prefix" 'list' keslo li
  expect "no such command word" '' keslo x
  expect "command words are case-sensitive" '' keslo L

  # Without an archive, extract offers nothing, and keslo is not run, since
  # any run would create archive.bin.
  : >"$runs"
  expect "extract without an archive" '' keslo extract ''
  [[ -s $runs ]] && fail "completion ran keslo without an archive: $(cat "$runs")"
  [[ -e archive.bin ]] && fail "completion created archive.bin"
  mkdir archive.bin
  expect "extract where archive.bin is a directory" '' keslo extract ''
  [[ -s $runs ]] && fail "completion ran keslo on a directory named archive.bin"
  rmdir archive.bin

  # Files to append, and then to extract.
  mkdir dir
  for name in a.txt a.txt.bak 'my file.txt' 'dir/inner file' '  leading' 'trailing  ' \
    "$korean" "$euc_kr" "it's" 'back\slash' '$HOME' '*'; do
    printf 'data of %s\n' "$name" >"$name"
  done
  : >empty

  expect "append offers files and directories" \
    "$(printf '%s\n' a.txt a.txt.bak 'my file.txt' dir '  leading' 'trailing  ' "$korean" "$euc_kr" \
      "it's" 'back\slash' '$HOME' '*' empty)" keslo append ''
  expect "append by prefix" $'a.txt\na.txt.bak' keslo append a
  expect "append, escaped space" 'my file.txt' keslo append 'my\ f'
  expect "append, double-quoted" 'my file.txt' keslo append '"my f'
  expect "append, single-quoted" 'my file.txt' keslo append "'my f"
  expect "append inside a directory" 'dir/inner file' keslo append dir/
  expect "append, escaped quote" "it's" keslo append "it\\'"
  expect "append, escaped backslash" 'back\slash' keslo append 'back\\'
  expect "append, a dollar sign is not expanded" '$HOME' keslo append '\$H'
  expect "append, a star is not a pattern" '*' keslo append '\*'

  for name in a.txt a.txt.bak 'my file.txt' 'dir/inner file' '  leading' 'trailing  ' \
    "$korean" "$euc_kr" "it's" 'back\slash' '$HOME' '*'; do
    "$keslo_binary" append "$name" >/dev/null
  done
  "$keslo_binary" append empty >/dev/null   # refused: an empty file cannot be stored
  rm -rf dir a.txt 'my file.txt'           # stored names need no file beside them
  local before
  before=$(cksum <archive.bin)

  : >"$runs"
  expect "extract offers every stored name" \
    "$(printf '%s\n' a.txt a.txt.bak 'my file.txt' 'dir/inner file' '  leading' 'trailing  ' \
      "$korean" "$euc_kr" "it's" 'back\slash' '$HOME' '*')" keslo extract ''
  [[ $(cat "$runs") == list ]] || fail "completion should run keslo list once, ran: $(cat "$runs")"
  expect "extract by prefix" $'a.txt\na.txt.bak' keslo extract a
  expect "extract, whole name" $'a.txt\na.txt.bak' keslo extract a.txt
  expect "extract, escaped space" 'my file.txt' keslo extract 'my\ f'
  expect "extract, double-quoted" 'my file.txt' keslo extract '"my file'
  expect "extract, single-quoted" 'my file.txt' keslo extract "'my"
  expect "extract, directory part" 'dir/inner file' keslo extract dir/
  expect "extract, leading spaces kept" '  leading' keslo extract '\ '
  expect "extract, trailing spaces kept" 'trailing  ' keslo extract trai
  expect "extract, UTF-8 name" "$korean" keslo extract $'\xed\x95'
  expect "extract, EUC-KR name" "$euc_kr" keslo extract $'\xc7'
  expect "extract, escaped quote" "it's" keslo extract "it\\'"
  expect "extract, a star is not a pattern" '*' keslo extract '\*'
  expect "extract, backslash in double quotes" 'back\slash' keslo extract '"back\s'
  expect "extract, nothing stored by that name" '' keslo extract zz
  expect "extract, names are case-sensitive" '' keslo extract A
  [[ $(cksum <archive.bin) == "$before" ]] || fail "completion changed archive.bin"

  # A stored name with control bytes would reach the command line, and the
  # terminal, raw: none is offered, nor the pieces of a name that holds a
  # newline, which the listing shows over more than one line.
  local hostile
  for hostile in $'x-esc\e]0;title\a' $'x-cr\rhidden' $'x-tab\tname' $'x-del\x7f' $'x-c1\xc2\x9b2J' \
    $'x-new\nx-forged' $'x-two\n\nlines' x-safe $'x-\xc2\xa0no-break space'; do
    printf 'data\n' >"$hostile"
    "$keslo_binary" append "$hostile" >/dev/null
    rm -f -- "$hostile"
  done
  expect "no name with control bytes is offered" "$(printf '%s\n' x-safe $'x-\xc2\xa0no-break space')" keslo extract x-
  # A name whose newline is followed by the four spaces of a listing line
  # reads as two names; the empty piece before the newline is never offered.
  printf 'data\n' >$'\n    x-piece'
  "$keslo_binary" append $'\n    x-piece' >/dev/null
  rm -f -- $'\n    x-piece'
  complete_line keslo extract ''
  local offered
  for offered in "${COMPREPLY[@]}"; do
    [[ -n $offered ]] || fail "an empty name was offered"
  done

  expect "list takes no file name" '' keslo list ''
  expect "unknown command takes nothing" '' keslo help ''
  expect "nothing after the file name" '' keslo extract a.txt ''
  expect "nothing after the file name" '' keslo append a.txt.bak ''

  # An archive keslo refuses offers nothing and is left as it is.
  printf 'not an archive' >archive.bin
  expect "extract from a damaged archive" '' keslo extract ''
  [[ $(cat archive.bin) == 'not an archive' ]] || fail "completion changed a damaged archive"
  : >archive.bin
  expect "extract from an empty archive.bin" '' keslo extract ''
  [[ -s archive.bin ]] && fail "completion wrote into an empty archive.bin"

  # A new archive lists its heading alone.
  rm archive.bin
  "$keslo_binary" list >/dev/null
  expect "extract from an archive with no entries" '' keslo extract ''
}

for LC_ALL in C C.UTF-8; do
  export LC_ALL
  run_all
done

# keslo waits for the lock of another run; completion gives up instead of
# leaving the shell waiting.
if type -P flock >/dev/null && type -P timeout >/dev/null; then
  printf 'data\n' >locked.txt
  "$keslo_binary" append locked.txt >/dev/null
  # The lock is taken on a descriptor of this shell, so it lasts until
  # released here, with no process left to end.
  exec {lock}<archive.bin
  flock -x "$lock"
  # A build that locks with fcntl record locks (KESLO_PORTABLE) does not see
  # a lock taken with flock; on Linux the two kinds are apart.
  if timeout 1 "$keslo_binary" list >/dev/null; then
    echo "note: keslo does not wait for a lock taken with flock(1); the locked-archive case was not run"
  else
    expect "extract while another run holds the archive" '' keslo extract ''
  fi
  flock -u "$lock"
  exec {lock}<&-
  expect "extract once the lock is released" 'locked.txt' keslo extract lo
else
  echo "note: flock or timeout missing; the locked-archive case was not run"
fi

if ((failures > 0)); then
  echo "completion: $failures cases failed"
  exit 1
fi
echo "completion: every case passed"

