#!/usr/bin/env bash
# Installs keslo from the build tree into scratch directories, staged with
# DESTDIR below /usr and below /usr/local, and with --prefix, and checks the
# layout: the binary, both manual pages and the completions for bash, zsh and
# fish, the same files as in the source tree, and nothing else; and that each
# shell there is finds its completion where it was put; and that the
# uninstall target removes each install again.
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

# A shell for the checks that need one, with no settings of the user's.
mkdir "$scratch/home"
shell_env=(env HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share")

# check_layout ROOT ZSH_DIR: ROOT holds exactly the installed files, with the
# zsh completion in ZSH_DIR, and they work.
check_layout() {
  local root=$1 zsh_dir=$2
  local expected_files files
  expected_files=$(printf '%s\n' bin/keslo share/bash-completion/completions/keslo \
    share/fish/vendor_completions.d/keslo.fish share/man/ko/man1/keslo.1 share/man/man1/keslo.1 \
    "$zsh_dir/_keslo" | LC_ALL=C sort)
  files=$(cd "$root" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
  [[ $files == "$expected_files" ]] || fail "$root holds"$'\n'"$files"$'\n'"instead of"$'\n'"$expected_files"
  [[ -x $root/bin/keslo ]] || fail "$root/bin/keslo is not executable"
  cmp -s "$root/share/man/man1/keslo.1" "$source/doc/keslo.1" || fail "$root: English manual differs from doc/keslo.1"
  cmp -s "$root/share/man/ko/man1/keslo.1" "$source/doc/keslo.ko.1" || fail "$root: Korean manual differs from doc/keslo.ko.1"
  cmp -s "$root/share/bash-completion/completions/keslo" "$source/completion/keslo.bash" ||
    fail "$root: bash completion differs from completion/keslo.bash"
  cmp -s "$root/$zsh_dir/_keslo" "$source/completion/keslo.zsh" ||
    fail "$root: zsh completion differs from completion/keslo.zsh"
  cmp -s "$root/share/fish/vendor_completions.d/keslo.fish" "$source/completion/keslo.fish" ||
    fail "$root: fish completion differs from completion/keslo.fish"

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
    fail "$root: the installed bash completion registers nothing for keslo"
  # compinit finds _keslo in its directory and takes it for keslo.
  if type -P zsh >/dev/null; then
    "${shell_env[@]}" zsh -fc 'fpath=("$1" $fpath); autoload -Uz compinit && compinit -u -D && [[ $_comps[keslo] == _keslo ]]' \
      _ "$root/$zsh_dir" || fail "$root: compinit does not take $zsh_dir/_keslo for keslo"
  fi
  # fish looks in vendor_completions.d below each of XDG_DATA_DIRS, for a
  # keslo it finds on PATH.
  if type -P fish >/dev/null; then
    local words
    words=$("${shell_env[@]}" PATH="$root/bin:$PATH" XDG_DATA_DIRS="$root/share" fish -c 'complete -C "keslo "' 2>&1 | LC_ALL=C sort | tr '\n' ' ')
    [[ $words == 'append extract list ' ]] || fail "$root: fish completes keslo with '$words'"
  fi
}

# check_uninstall ROOT [DESTDIR]: the uninstall target, given the DESTDIR of
# the install, removes every file that the install below ROOT put there, as
# the build's install_manifest.txt lists them, and a second run finds them
# gone and still succeeds.
check_uninstall() {
  local root=$1 left
  DESTDIR=${2-} "$cmake" --build "$build" --target uninstall >"$scratch/uninstall.log" 2>&1 ||
    fail "$root: the uninstall target failed:"$'\n'"$(cat "$scratch/uninstall.log")"
  left=$(cd "$root" && find . \( -type f -o -type l \))
  [[ -z $left ]] || fail "$root: the uninstall target left"$'\n'"$left"
  DESTDIR=${2-} "$cmake" --build "$build" --target uninstall >"$scratch/uninstall.log" 2>&1 ||
    fail "$root: the uninstall target failed where nothing was left:"$'\n'"$(cat "$scratch/uninstall.log")"
}

# check_zsh_reads DIR PREFIX: the zsh here reads DIR, where an install below
# PREFIX puts _keslo; checked where zsh reads a vendor-completions
# directory, as Debian's does.
zsh_fpath=$(type -P zsh >/dev/null && zsh -fc 'print -rl -- $fpath')
if [[ $zsh_fpath != */vendor-completions* ]]; then
  echo "note: no zsh that reads vendor-completions, as Debian's does; the zsh directories were not checked against one"
fi
check_zsh_reads() {
  [[ $zsh_fpath == */vendor-completions* ]] || return 0
  grep -qxF "$1" <<<"$zsh_fpath" || fail "zsh does not read $1, where an install below $2 puts _keslo"
}

if ! DESTDIR="$scratch/stage" "$cmake" --install "$build" --prefix /usr >"$scratch/log" 2>&1; then
  cat "$scratch/log"
  fail "cmake --install with DESTDIR failed"
else
  check_layout "$scratch/stage/usr" share/zsh/vendor-completions
  check_zsh_reads /usr/share/zsh/vendor-completions /usr
  leftover=$(cd "$scratch/stage" && find . -mindepth 1 -maxdepth 1 ! -name usr)
  [[ -z $leftover ]] && grep -q "$scratch/stage/usr/bin/keslo" "$scratch/log" ||
    fail "DESTDIR install did not stay below \$DESTDIR/usr:"$'\n'"$(cat "$scratch/log")"
  check_uninstall "$scratch/stage/usr" "$scratch/stage"
fi

if ! DESTDIR="$scratch/local" "$cmake" --install "$build" --prefix /usr/local >"$scratch/log" 2>&1; then
  cat "$scratch/log"
  fail "cmake --install with DESTDIR below /usr/local failed"
else
  check_layout "$scratch/local/usr/local" share/zsh/site-functions
  check_zsh_reads /usr/local/share/zsh/site-functions /usr/local
  check_uninstall "$scratch/local/usr/local" "$scratch/local"
fi

if ! "$cmake" --install "$build" --prefix "$scratch/prefix" >"$scratch/log" 2>&1; then
  cat "$scratch/log"
  fail "cmake --install --prefix failed"
else
  check_layout "$scratch/prefix" share/zsh/site-functions
  check_uninstall "$scratch/prefix"
fi

if ((failures > 0)); then
  echo "install: $failures problems"
  exit 1
fi
echo "install: every layout holds the binary, the manuals and the completions, and uninstall removes them"
