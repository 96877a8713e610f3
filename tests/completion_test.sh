#!/usr/bin/env bash
# Drives keslo's completion for bash, zsh or fish through the shell itself,
# in a scratch directory with a real archive made by the keslo binary, over
# one table of command lines and the words each shell must offer:
#
#   bash  sources the completion and calls the function registered for keslo
#         with COMP_WORDS and COMP_CWORD set, as bash does;
#   zsh   runs an interactive zsh -f on a pseudo-terminal (zsh/zpty), with
#         compinit and the completion as _keslo in $fpath, and completes each
#         line with complete-word from a widget; every match is inserted
#         (compstate[insert]=all) and the line is evaluated back into words,
#         so what is checked is what the inserted text means to zsh;
#   fish  sources the completion into fish --no-config and asks
#         `complete -C LINE`; each candidate goes through fish's own escaping
#         and back. fish falls back to case-insensitive and fuzzy matches,
#         which are its own: only candidates that begin with the word typed
#         are compared.
#
# Every case runs in the C and C.UTF-8 locales, each with KESLO_CHARSET unset
# and set to UTF-8. Without zsh (or its zpty module) or fish, that shell's
# test is skipped, with status 77.
#
#   completion_test.sh bash|zsh|fish <completion script> <keslo binary>
set -u
shell=$1
completion=$(realpath "$2")
keslo_binary=$(realpath "$3")

case $shell in
  bash) ;;
  zsh)
    if ! type -P zsh >/dev/null; then
      echo "SKIP: zsh is not installed; its completion was not tested"
      exit 77
    fi
    if ! zsh -fc 'zmodload zsh/zpty' 2>/dev/null; then
      echo "SKIP: zsh has no zsh/zpty module; its completion was not tested"
      exit 77
    fi
    ;;
  fish)
    if ! type -P fish >/dev/null; then
      echo "SKIP: fish is not installed; its completion was not tested"
      exit 77
    fi
    ;;
  *)
    echo "usage: completion_test.sh bash|zsh|fish <completion script> <keslo binary>"
    exit 2
    ;;
esac

scratch=$(mktemp -d)
server=''
trap '[[ -n $server ]] && kill "$server" 2>/dev/null; rm -rf "$scratch"' EXIT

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
# Completion gives a listing two seconds, which a loaded machine can take
# for starting keslo; timeout on PATH records the limit asked for and gives
# eight seconds, less than a reply is waited for.
real_timeout=$(type -P timeout)
if [[ -n $real_timeout ]]; then
  cat >"$scratch/bin/timeout" <<EOF
#!/bin/sh
echo "\$*" >>'$scratch/limits'
shift
exec '$real_timeout' 8 "\$@"
EOF
  chmod +x "$scratch/bin/timeout"
fi
PATH="$scratch/bin:$PATH"
cd "$scratch/work" || exit 1

failures=0
fail() {
  failures=$((failures + 1))
  echo "FAIL [$shell, LC_ALL=$LC_ALL, KESLO_CHARSET=${KESLO_CHARSET-unset}] $*"
}

# The zsh and fish servers read requests from one FIFO and answer on another:
# a request is the index of the word being completed and the command line,
# each ended by a NUL; an answer is each word offered, ended by a NUL, and
# then an empty one.
cat >"$scratch/serve.zsh" <<'EOF'
PS1='' RPS1=''
unsetopt beep
fpath=("$KESLO_TEST_FPATH" $fpath)
autoload -Uz compinit && compinit -u -D
_test_matches() {
  _test_count=$compstate[nmatches]
  (( _test_count > 1 )) && compstate[insert]=all
}
_test_serve() {
  local index line requests replies
  local -a words
  exec {requests}<>"$KESLO_TEST_REQUESTS" {replies}<>"$KESLO_TEST_REPLIES"
  while IFS= read -r -d '' index <&$requests && IFS= read -r -d '' line <&$requests; do
    BUFFER=$line CURSOR=$#line
    _test_count=0 comppostfuncs=(_test_matches)
    zle complete-word
    if (( _test_count )); then
      if eval "words=( $BUFFER )" 2>/dev/null; then
        print -rN -- "${(@)words[index,-1]}" >&$replies
      else
        print -rn -- "(zsh cannot read back: $BUFFER)"$'\0' >&$replies
      fi
    fi
    print -rn -- $'\0' >&$replies
    # Another widget ends the completion, so the next line starts afresh.
    zle end-of-line
  done
  exit
}
zle -N _test_serve
bindkey '^T' _test_serve
EOF
# zsh completes only inside the line editor, which needs a terminal: this
# zsh holds the pseudo-terminal, starts the server, and reads what it shows.
cat >"$scratch/terminal.zsh" <<'EOF'
zmodload zsh/zpty || exit 1
zpty server zsh -f -i
zpty -w server "source ${(q)KESLO_TEST_SERVER}"
zpty -w -n server $'\x14'
while zpty -r server output; do print -rn -- "$output"; done
EOF
cat >"$scratch/serve.fish" <<'EOF'
source $argv[1]
while read -z -l index; and read -z -l line
    for candidate in (complete -C $line)
        set candidate (string split -m 1 \t -- $candidate)[1]
        set -e back
        eval set back (string escape -- $candidate)
        printf '%s\0' $back
    end
    printf '\0'
end
EOF

# start_shell, stop_shell: a shell that completes, in the locale and with the
# KESLO_CHARSET of the moment.
start_shell() {
  case $shell in
    bash)
      # shellcheck source=../completion/keslo.bash
      source "$completion"
      function=$(complete -p keslo 2>/dev/null | sed -n 's/.*-F \([^ ]*\).*/\1/p')
      if [[ -z $function ]]; then
        echo "FAIL: sourcing $completion registers no completion function for keslo"
        exit 1
      fi
      return
      ;;
  esac
  rm -f "$scratch/requests" "$scratch/replies"
  mkfifo "$scratch/requests" "$scratch/replies"
  exec {requests}<>"$scratch/requests" {replies}<>"$scratch/replies"
  if [[ $shell == zsh ]]; then
    mkdir -p "$scratch/fpath"
    cp "$completion" "$scratch/fpath/_keslo"
    KESLO_TEST_FPATH="$scratch/fpath" KESLO_TEST_SERVER="$scratch/serve.zsh" \
      KESLO_TEST_REQUESTS="$scratch/requests" KESLO_TEST_REPLIES="$scratch/replies" \
      zsh -f "$scratch/terminal.zsh" >"$scratch/terminal.log" 2>&1 &
  else
    fish --no-config "$scratch/serve.fish" "$completion" <&"$requests" >&"$replies" 2>"$scratch/terminal.log" &
  fi
  server=$!
}

stop_shell() {
  [[ $shell == bash ]] && return
  exec {requests}>&- {replies}<&-
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  server=''
}

# complete_line WORD... : sets offered to the words the shell offers for the
# command line WORD..., completing the last, as the shell would pass them.
complete_line() {
  offered=()
  if [[ $shell == bash ]]; then
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    local previous=''
    ((COMP_CWORD > 0)) && previous=${COMP_WORDS[COMP_CWORD - 1]}
    "$function" keslo "${COMP_WORDS[COMP_CWORD]}" "$previous"
    offered=(${COMPREPLY[@]+"${COMPREPLY[@]}"})
    # Several stored names come quoted, as readline inserts and lists them,
    # and so does one that the terminal may not get raw, unless the word was
    # begun inside quotes; what is checked is what the shell reads back.
    if [[ ${COMP_WORDS[1]-} == extract && ${COMP_WORDS[COMP_CWORD]} != [\'\"]* ]] &&
      { ((${#offered[@]} > 1)) || [[ ${offered[0]-} == "\$'"* ]]; }; then
      local -i k
      for k in "${!offered[@]}"; do
        eval "offered[k]=${offered[k]}" || fail "bash cannot read back <${offered[k]}>"
      done
    fi
    return
  fi
  printf '%s\0%s\0' "$#" "$*" >&"$requests"
  local word typed=''
  # The word as typed, unquoted, closing a quote left open.
  [[ $shell == fish ]] && { eval "typed=${!#}" || eval "typed=${!#}\"" || eval "typed=${!#}'"; } 2>/dev/null
  while :; do
    if ! IFS= read -r -d '' -t 30 word <&"$replies"; then
      fail "$shell gave no answer for <$*>; it showed:"$'\n'"$(tail -c 2000 "$scratch/terminal.log" | cat -v)"
      exit 1
    fi
    [[ -z $word ]] && break
    # A directory comes with its slash.
    [[ $word == */ && $word != "$typed" ]] && word=${word%/}
    [[ $word == "$typed"* ]] && offered+=("$word")
  done
}

# expect "description" "expected words, one per line" WORD...
expect() {
  local description=$1 expected=$2
  shift 2
  complete_line "$@"
  local actual
  actual=$(if ((${#offered[@]})); then printf '%s\n' "${offered[@]}"; fi | LC_ALL=C sort)
  expected=$(if [[ -n $expected ]]; then printf '%s\n' "$expected"; fi | LC_ALL=C sort)
  if [[ $actual != "$expected" ]]; then
    fail "$description: completing$(printf ' <%s>' "$@")"$'\n'"  expected:"$'\n'"$expected"$'\n'"  got:"$'\n'"$actual"
  fi
}

korean=$'\xed\x95\x9c\xea\xb8\x80.txt'   # 한글.txt in UTF-8
euc_kr=$'\xc7\xd1\xb1\xdb.txt'           # 한글.txt in EUC-KR
# Files to append, and then to extract.
names=(a.txt a.txt.bak 'my file.txt' 'dir/inner file' '  leading' 'trailing  ' "$korean" "$euc_kr"
  "it's" 'back\slash' '$HOME' '*' '~tilde')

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

  mkdir dir
  local name
  for name in "${names[@]}"; do
    printf 'data of %s\n' "$name" >"$name"
  done
  : >empty

  expect "append offers files and directories" \
    "$(printf '%s\n' "${names[@]}" empty | sed 's|^dir/inner file$|dir|')" keslo append ''
  expect "append by prefix" $'a.txt\na.txt.bak' keslo append a
  expect "append, escaped space" 'my file.txt' keslo append 'my\ f'
  expect "append, double-quoted" 'my file.txt' keslo append '"my f'
  expect "append, single-quoted" 'my file.txt' keslo append "'my f"
  expect "append inside a directory" 'dir/inner file' keslo append dir/
  expect "append, escaped quote" "it's" keslo append "it\\'"
  # zsh's own file completion, for any command, makes back\\\* of back\\.
  [[ $shell == zsh ]] || expect "append, escaped backslash" 'back\slash' keslo append 'back\\'
  expect "append, a dollar sign is not expanded" '$HOME' keslo append '\$H'
  expect "append, a star is not a pattern" '*' keslo append '\*'
  expect "append, a tilde is not a home directory" '~tilde' keslo append '\~'

  for name in "${names[@]}"; do
    "$keslo_binary" append "$name" >/dev/null
  done
  "$keslo_binary" append empty >/dev/null   # refused: an empty file cannot be stored
  rm -rf dir a.txt 'my file.txt'           # stored names need no file beside them
  local before
  before=$(cksum <archive.bin)

  : >"$runs"
  expect "extract offers every stored name" "$(printf '%s\n' "${names[@]}")" keslo extract ''
  [[ $(cat "$runs") == list ]] || fail "completion should run keslo list once, ran: $(cat "$runs")"
  expect "extract by prefix" $'a.txt\na.txt.bak' keslo extract a
  expect "extract, whole name" $'a.txt\na.txt.bak' keslo extract a.txt
  expect "extract, escaped space" 'my file.txt' keslo extract 'my\ f'
  expect "extract, double-quoted" 'my file.txt' keslo extract '"my file'
  expect "extract, single-quoted" 'my file.txt' keslo extract "'my"
  expect "extract, directory part" 'dir/inner file' keslo extract dir/
  expect "extract, leading spaces kept" '  leading' keslo extract '\ '
  expect "extract, trailing spaces kept" 'trailing  ' keslo extract trai
  expect "extract, UTF-8 name" "$korean" keslo extract $'\xed\x95\x9c'
  # In a UTF-8 locale, zsh's line editor reads EUC-KR bytes typed on the
  # line as no characters at all, whatever the completion (the name is still
  # offered, above).
  [[ $shell == zsh && $LC_ALL == *UTF-8 ]] ||
    expect "extract, EUC-KR name" "$euc_kr" keslo extract $'\xc7\xd1'
  expect "extract, escaped quote" "it's" keslo extract "it\\'"
  expect "extract, a star is not a pattern" '*' keslo extract '\*'
  expect "extract, a tilde is not a home directory" '~tilde' keslo extract '\~'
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
  local word
  for word in ${offered[@]+"${offered[@]}"}; do
    [[ -n $word ]] || fail "an empty name was offered"
  done

  # bash lists and inserts a name with a byte that the terminal may not get
  # raw as keslo shows it there, in $'...', in both encodings: a lone 0xFF,
  # a lone C1 byte, U+2028 (no character in EUC-KR, no printable one in
  # UTF-8). Each reads back as the name (above, for every shell).
  if [[ $shell == bash ]]; then
    for hostile in $'y-\xff' $'y-\x9b' $'y-\xe2\x80\xa8'; do
      printf 'data\n' >"$hostile"
      "$keslo_binary" append "$hostile" >/dev/null
      rm -f -- "$hostile"
    done
    expect "a name the terminal may not get raw is offered" "$(printf '%s\n' $'y-\xff' $'y-\x9b' $'y-\xe2\x80\xa8')" \
      keslo extract y-
    complete_line keslo extract y-
    listed=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort)
    [[ $listed == "$(printf '%s\n' "\$'y-\\233'" "\$'y-\\342\\200\\250'" "\$'y-\\377'" | LC_ALL=C sort)" ]] ||
      fail "bash lists names with bytes the terminal may not get raw as:"$'\n'"$(printf '%s\n' "$listed" | cat -v)"
    expect "one such name is offered alone" $'y-\xff' keslo extract $'y-\xff'
    [[ ${COMPREPLY[*]} == "\$'y-\\377'" ]] || fail "bash inserts one name as <$(cat -v <<<"${COMPREPLY[*]}")>"
  fi

  # bash splits a word at : and = (COMP_WORDBREAKS): what readline completes
  # is the piece after the last of them, so that is what is offered.
  if [[ $shell == bash ]]; then
    for hostile in host:path.txt a=b.txt; do
      printf 'data\n' >"$hostile"
      "$keslo_binary" append "$hostile" >/dev/null
      rm -f -- "$hostile"
    done
    local split
    for split in 'host:p|host|:|p|path.txt' 'host:|host|:|path.txt' 'a=|a|=|b.txt' 'a=b|a|=|b|b.txt'; do
      # The word as typed, the pieces bash makes of it, the one offered.
      IFS='|' read -r -a pieces <<<"$split"
      COMP_WORDS=(keslo extract "${pieces[@]:1:${#pieces[@]}-2}")
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      COMP_LINE="keslo extract ${pieces[0]}"
      COMP_POINT=${#COMP_LINE}
      COMPREPLY=()
      "$function" keslo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
      [[ ${COMPREPLY[*]-} == "${pieces[${#pieces[@]} - 1]}" ]] ||
        fail "completing <$COMP_LINE>, split as bash splits it, offers <${COMPREPLY[*]-}>"
    done
  fi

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

  # The oldest name, listed last, ends in a newline: the listing ends in an
  # empty line, which is a piece of that name, and the rest is no name.
  printf 'data\n' >$'x-end\n'
  "$keslo_binary" append $'x-end\n' >/dev/null
  printf 'data\n' >x-safe
  "$keslo_binary" append x-safe >/dev/null
  rm -f -- $'x-end\n' x-safe
  expect "a name that ends in a newline is not offered" x-safe keslo extract x-
}

for charset in unset UTF-8; do
  if [[ $charset == unset ]]; then unset KESLO_CHARSET; else export KESLO_CHARSET=$charset; fi
  for LC_ALL in C C.UTF-8; do
    export LC_ALL
    start_shell
    run_all
    stop_shell
  done
done

# keslo waits for the lock of another run; completion gives up instead of
# leaving the shell waiting.
if type -P flock >/dev/null && [[ -n $real_timeout ]]; then
  start_shell
  rm -f archive.bin
  printf 'data\n' >locked.txt
  "$keslo_binary" append locked.txt >/dev/null
  # The lock is taken on a descriptor of this shell, so it lasts until
  # released here, with no process left to end.
  exec {lock}<archive.bin
  flock -x "$lock"
  : >"$scratch/limits"
  # A build that locks with fcntl record locks (KESLO_PORTABLE) does not see
  # a lock taken with flock; on Linux the two kinds are apart.
  if "$real_timeout" 1 "$keslo_binary" list >/dev/null; then
    echo "note: keslo does not wait for a lock taken with flock(1); the locked-archive case was not run"
  else
    expect "extract while another run holds the archive" '' keslo extract ''
    [[ $(cat "$scratch/limits") == '2 keslo list' ]] ||
      fail "completion should give keslo list two seconds, asked: $(cat "$scratch/limits")"
  fi
  flock -u "$lock"
  exec {lock}<&-
  expect "extract once the lock is released" 'locked.txt' keslo extract lo
  stop_shell
else
  echo "note: flock or timeout missing; the locked-archive case was not run"
fi

# bash quotes every stored name in one pass: the processes it starts for a
# completion are those of the listing, however many names there are.
if [[ $shell == bash ]] && type -P strace >/dev/null; then
  mkdir -p "$scratch/many" && cd "$scratch/many" || exit 1
  for ((k = 0; k < 300; k++)); do
    name=$(printf 'photo %03d.jpg' "$k")
    ((k % 3 == 1)) && name=$(printf '\xed\x95\x9c %03d' "$k")
    ((k % 3 == 2)) && name=$(printf 'x\xff%03d' "$k")
    printf 'data\n' >"$name"
    "$keslo_binary" append "$name" >/dev/null
    rm -f -- "$name"
  done
  for charset in '' UTF-8; do
    # LeakSanitizer cannot run under ptrace; keslo's leaks are looked for elsewhere.
    KESLO_CHARSET=$charset ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
      strace -f -qq -e trace=clone,clone3,fork,vfork -o "$scratch/forks" \
      bash -c 'source "$1"; COMP_WORDS=(keslo extract ""); COMP_CWORD=2; COMP_LINE="keslo extract "
        COMP_POINT=${#COMP_LINE}; _keslo keslo "" extract
        ((${#COMPREPLY[@]} == 300)) || echo "offered ${#COMPREPLY[@]} of 300"' _ "$completion" >"$scratch/offered"
    [[ -s $scratch/offered ]] && fail "KESLO_CHARSET=$charset: $(cat "$scratch/offered")"
    started=$(grep -cE 'clone|fork' "$scratch/forks")
    ((started <= 6)) || fail "KESLO_CHARSET=$charset: completing 300 names started $started processes"
  done
  cd "$scratch/work" || exit 1
elif [[ $shell == bash ]]; then
  echo "note: strace missing; the processes of a completion were not counted"
fi

# What readline itself lists for several stored names under one directory,
# in a bash on a terminal (tmux): the names whole, as they paste, not only
# what follows their last slash.
if [[ $shell == bash ]] && type -P tmux >/dev/null; then
  mkdir -p "$scratch/menu/dir" && cd "$scratch/menu" || exit 1
  for name in 'dir/inner file' 'dir/other file'; do
    printf 'data\n' >"$name"
    "$keslo_binary" append "$name" >/dev/null
  done
  rm -rf dir
  menu="tmux -L keslo-menu-$$ -f /dev/null"
  $menu new-session -d -x 100 -y 10 "env -i HOME='$scratch' TERM=screen LC_ALL=C.UTF-8 PATH='$PATH' bash --norc --noprofile -i"
  sleep 0.5
  $menu send-keys "source '$completion'; PS1='$ '; clear" Enter
  sleep 0.5
  $menu send-keys 'keslo extract d' Tab
  sleep 1
  $menu send-keys Tab Tab
  sleep 1
  screen=$($menu capture-pane -p)
  $menu kill-server 2>/dev/null
  [[ $screen == *'dir/inner\ file'*'dir/other\ file'* ]] ||
    fail "bash does not list the stored names whole; the terminal showed:"$'\n'"$screen"
  [[ $screen == *'keslo extract dir/'* ]] || fail "bash did not insert what the names share:"$'\n'"$screen"
  cd "$scratch/work" || exit 1
elif [[ $shell == bash ]]; then
  echo "note: tmux missing; the list bash shows was not checked"
fi

if ((failures > 0)); then
  echo "$shell completion: $failures cases failed"
  exit 1
fi
echo "$shell completion: every case passed"
