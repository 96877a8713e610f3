#!/usr/bin/env bash
# Installs keslo from the build tree into scratch directories, once staged
# with DESTDIR below /usr and once with --prefix, and checks the layout: the
# binary, both manual pages and the bash completion, the same files as in the
# source tree, and nothing else.
#
#   install_test.sh <cmake> <build dir> <source dir>
set -u
cmake=$1
build=$2
source=$(realpath "$3")

# keslo's messages are checked as EUC-KR, what it prints with KESLO_CHARSET unset.
unset KESLO_CHARSET

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  failures=$((failures + 1))
  echo "FAIL: $*"
}

expected_files='bin/keslo
share/bash-completion/completions/keslo
share/man/ko/man1/keslo.1
share/man/man1/keslo.1'

# check_layout ROOT: ROOT holds exactly the installed files, and they work.
check_layout() {
  local root=$1
  local files
  files=$(cd "$root" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
  [[ $files == "$expected_files" ]] || fail "$root holds"$'\n'"$files"$'\n'"instead of"$'\n'"$expected_files"
  [[ -x $root/bin/keslo ]] || fail "$root/bin/keslo is not executable"
  cmp -s "$root/share/man/man1/keslo.1" "$source/doc/keslo.1" || fail "$root: English manual differs from doc/keslo.1"
  cmp -s "$root/share/man/ko/man1/keslo.1" "$source/doc/keslo.ko.1" || fail "$root: Korean manual differs from doc/keslo.ko.1"
  cmp -s "$root/share/bash-completion/completions/keslo" "$source/completion/keslo.bash" ||
    fail "$root: completion differs from completion/keslo.bash"

  # The installed binary shows its usage and creates nothing.
  local work="$scratch/run"
  rm -rf "$work" && mkdir "$work"
  local usage status
  usage=$(cd "$work" && "$root/bin/keslo" | head -n 1 | od -An -tx1 | tr -d ' \n')
  (cd "$work" && "$root/bin/keslo" >/dev/null)
  status=$?
  # "keslo <명령> <파일명>" in EUC-KR
  [[ $usage == 6b65736c6f203cb8edb7c93e203cc6c4c0cfb8ed3e0a ]] || fail "$root/bin/keslo printed no usage (first line $usage)"
  [[ $status -eq 0 ]] || fail "$root/bin/keslo without arguments exited with $status"
  [[ -e $work/archive.bin ]] && fail "$root/bin/keslo without arguments created archive.bin"

  # The installed completion registers itself for keslo.
  bash -c 'source "$1" && complete -p keslo' _ "$root/share/bash-completion/completions/keslo" >/dev/null ||
    fail "$root: the installed completion registers nothing for keslo"
}

if ! DESTDIR="$scratch/stage" "$cmake" --install "$build" --prefix /usr >"$scratch/log" 2>&1; then
  cat "$scratch/log"
  fail "cmake --install with DESTDIR failed"
else
  check_layout "$scratch/stage/usr"
  leftover=$(cd "$scratch/stage" && find . -mindepth 1 -maxdepth 1 ! -name usr)
  [[ -z $leftover ]] && grep -q "$scratch/stage/usr/bin/keslo" "$scratch/log" ||
    fail "DESTDIR install did not stay below \$DESTDIR/usr:"$'\n'"$(cat "$scratch/log")"
fi

if ! "$cmake" --install "$build" --prefix "$scratch/prefix" >"$scratch/log" 2>&1; then
  cat "$scratch/log"
  fail "cmake --install --prefix failed"
else
  check_layout "$scratch/prefix"
fi

if ((failures > 0)); then
  echo "install: $failures problems"
  exit 1
fi
echo "install: both layouts hold the binary, the manuals and the completion"
