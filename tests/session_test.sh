#!/usr/bin/env bash
# Runs the example sessions of keslo's documents and checks that keslo says
# what they show, in the manner of Mercurial's .t tests.
#
#   session_test.sh <keslo binary> <document>...
#
# A session is a code block whose first line begins with "$ ": an indented
# block in Markdown, lines between .nf and .fi in a manual page. Each "$ "
# line is a command; the lines after it, up to the next command, are its
# output, standard output and standard error together, as shown, byte for
# byte: the documents are UTF-8, as a reader's terminal is, so a command
# whose keslo prints EUC-KR (KESLO_CHARSET unset) and shows Korean fails,
# since a reader typing it would see other text; such a session exports
# KESLO_CHARSET=UTF-8 first, or pipes the output through iconv.
# A command that ends with a status other than 0 shows it as a last line
# "[status]"; the documents show none. Lines that begin with "> " right
# after a command continue it, as the shell prompts for them.
#
# A session starts with KESLO_CHARSET unset and may set it like any shell
# session: "$ export KESLO_CHARSET=UTF-8", after which keslo's output is
# UTF-8, or "$ KESLO_CHARSET=UTF-8 keslo ...", for that command alone. What
# counts is the value each run of keslo sees (keslo on PATH notes it): a
# command's output is UTF-8 when every keslo it ran was asked for UTF-8
# (UTF-8 or UTF8, any letter case), EUC-KR when none was; a command that
# runs both fails. A command that runs no keslo follows the KESLO_CHARSET of
# the session's shell.
#
# Each session runs in one shell, in an empty directory, with the keslo being
# tested first on PATH and nothing else made for it: a reader types it into
# a shell of their own, so its first command is cd "$(mktemp -d)", and it
# makes every file it uses itself (TMPDIR keeps that directory inside this
# test's scratch directory). Every document named must hold a session.
set -u
keslo_binary=$(realpath "$1")
shift

if ! type -P iconv >/dev/null; then
  echo "SKIP: iconv is not installed; the sessions of the documents were not run"
  exit 77
fi

# The sessions start as a user's shell does where nothing sets it.
unset KESLO_CHARSET

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin" "$scratch/sessions"
# keslo on PATH notes the KESLO_CHARSET of each run, one line a run, and
# runs the keslo being tested.
runs_log="$scratch/runs"
printf '#!%s\nprintf "%%s\\n" "${KESLO_CHARSET-}" >>%q\nexec %q "$@"\n' "$(type -P bash)" "$runs_log" \
  "$keslo_binary" >"$scratch/bin/keslo"
chmod +x "$scratch/bin/keslo"

# Whether a value of KESLO_CHARSET asks keslo for UTF-8.
asks_for_utf8() {
  local value=${1,,}
  [[ $value == utf-8 || $value == utf8 ]]
}

failures=0
fail() {
  failures=$((failures + 1))
  echo "FAIL: $*"
}

# How many sessions have been found so far.
session_count() {
  local files=("$scratch"/sessions/*)
  if [[ -e ${files[0]} ]]; then echo ${#files[@]}; else echo 0; fi
}

# sessions DOCUMENT: writes each session of DOCUMENT to a file of its own in
# $scratch/sessions, its first line "DOCUMENT:LINE" and then its lines as
# shown, escapes of a manual page undone.
sessions() {
  local document=$1
  case $document in
    *.md)
      awk -v out="$scratch/sessions" -v document="$document" '
        function flush(  i, file) {
          while (n > 0 && lines[n] == "") n--
          if (n > 0 && lines[1] ~ /^\$ /) {
            file = sprintf("%s/%03d", out, ++count)
            print document ":" start > file
            for (i = 1; i <= n; i++) print lines[i] > file
            close(file)
          }
          n = 0
        }
        /^    / { if (n == 0) start = FNR; lines[++n] = substr($0, 5); next }
        /^$/ { if (n > 0) lines[++n] = ""; next }
        { flush() }
        END { flush() }' count="$(session_count)" "$document"
      ;;
    *)
      awk -v out="$scratch/sessions" -v document="$document" '
        function flush(  i, file) {
          if (n > 0 && lines[1] ~ /^\$ /) {
            if (bad != "") {
              print "FAIL: " document ":" bad
              failed = 1
              return
            }
            file = sprintf("%s/%03d", out, ++count)
            print document ":" start > file
            for (i = 1; i <= n; i++) print lines[i] > file
            close(file)
          }
        }
        # The escapes a session may hold; any other is reported, not guessed at.
        function unescape(line,  known) {
          known = line
          gsub(/\\(-|\(aq|\(dq|&|e)/, "", known)
          if (known ~ /\\/ && bad == "") bad = FNR ": an escape that this test does not read: " line
          gsub(/\\-/, "-", line)
          gsub(/\\\(aq/, "'\''", line)
          gsub(/\\\(dq/, "\"", line)
          gsub(/\\&/, "", line)
          gsub(/\\e/, "\\", line)
          return line
        }
        /^\.nf/ { inside = 1; n = 0; bad = ""; start = FNR + 1; next }
        /^\.fi/ { flush(); inside = 0; next }
        inside && /^[.'\'']/ { if (bad == "") bad = FNR ": a request inside the example: " $0; next }
        inside { lines[++n] = unescape($0) }
        END { exit failed }' count="$(session_count)" "$document"
      ;;
  esac
}

# encoding_of OUTPUT: the encoding that the command whose output is in the
# file OUTPUT printed in, from OUTPUT.runs and OUTPUT.shell; or what is wrong.
encoding_of() {
  local output=$1 value utf8=0 euc=0
  while IFS= read -r value; do
    if asks_for_utf8 "$value"; then utf8=$((utf8 + 1)); else euc=$((euc + 1)); fi
  done <"$output.runs"
  if ((utf8 > 0 && euc > 0)); then
    echo "runs keslo both in UTF-8 and in EUC-KR, which one output cannot show"
  elif ((utf8 > 0)) || { ((euc == 0)) && asks_for_utf8 "$(cat "$output.shell")"; }; then
    echo UTF-8
  else
    echo EUC-KR
  fi
}

# run_session FILE: runs the session in FILE and compares what it printed.
run_session() {
  local file=$1 document first work out script i=0 k=0 line expected actual status encoding
  local -a commands=() outputs=() places=()
  first=$(head -n 1 "$file")
  document=${first%:*}
  work="$scratch/work.$(basename "$file")"
  out="$scratch/out.$(basename "$file")"
  mkdir -p "$work" "$out" "$scratch/home" "$scratch/tmp"
  # Commands and the output each shows, the output as one string.
  local continuing=0
  while IFS= read -r line; do
    if [[ $line == '$ '* ]]; then
      commands+=("${line:2}")
      outputs+=("")
      places+=("$document:$((${first##*:} + k))")
      continuing=1
    elif ((continuing)) && [[ $line == '> '* ]]; then
      commands[${#commands[@]} - 1]+=$'\n'"${line:2}"
    else
      outputs[${#outputs[@]} - 1]+="$line"$'\n'
      continuing=0
    fi
    k=$((k + 1))
  done < <(tail -n +2 "$file")
  # A reader starts in a directory of their own, with files of their own:
  # the session must leave them.
  if [[ ${commands[0]} != 'cd "$(mktemp -d)"' ]]; then
    fail "$document:${first##*:}: the session does not begin with cd \"\$(mktemp -d)\""
    return
  fi

  script="$scratch/script.$(basename "$file")"
  : >"$script"
  # Before each command, the shell's KESLO_CHARSET; after it, the value
  # each run of keslo saw.
  for ((i = 0; i < ${#commands[@]}; i++)); do
    printf ': >%q; printf %%s "${KESLO_CHARSET-}" >%q\n' "$runs_log" "$out/$i.shell" >>"$script"
    printf '{\n%s\n} >%q 2>&1 </dev/null; echo $? >%q\n' "${commands[i]}" "$out/$i" "$out/$i.status" >>"$script"
    printf 'cp %q %q\n' "$runs_log" "$out/$i.runs" >>"$script"
  done
  (cd "$work" && PATH="$scratch/bin:$PATH" HOME="$scratch/home" TMPDIR="$scratch/tmp" LC_ALL=C bash --norc --noprofile "$script" \
    >/dev/null 2>&1)

  for ((i = 0; i < ${#commands[@]}; i++)); do
    expected=${outputs[i]}
    if [[ ! -f $out/$i.status ]]; then
      fail "${places[i]}: \$ ${commands[i]}: did not run (an earlier command ended the session)"
      continue
    fi
    encoding=$(encoding_of "$out/$i")
    case $encoding in
      UTF-8 | EUC-KR)
        # What a UTF-8 terminal shows: the bytes themselves, which must be
        # UTF-8 (keslo's EUC-KR Korean is not).
        if ! iconv -f UTF-8 -t UTF-8 <"$out/$i" >"$out/$i.utf8" 2>/dev/null; then
          if [[ $encoding == EUC-KR ]]; then
            fail "${places[i]}: \$ ${commands[i]}: keslo printed EUC-KR, which a UTF-8 terminal does not show" \
              "as the document does: export KESLO_CHARSET=UTF-8 first, or pipe it through iconv"
          else
            fail "${places[i]}: \$ ${commands[i]}: printed what is not UTF-8: $(cat -v "$out/$i")"
          fi
          continue
        fi
        ;;
      *)
        fail "${places[i]}: \$ ${commands[i]}: $encoding"
        continue
        ;;
    esac
    # Every byte, final line breaks included.
    actual=$(cat "$out/$i.utf8" && echo .)
    actual=${actual%.}
    status=$(cat "$out/$i.status")
    [[ $status == 0 ]] || actual+="[$status]"$'\n'
    if [[ $actual != "$expected" ]]; then
      fail "${places[i]}: \$ ${commands[i]}"$'\n'"$(diff <(printf '%s' "$expected") <(printf '%s' "$actual") |
        sed -n 's/^</  shown: /p; s/^>/  said:  /p')"
    fi
  done
}

for document in "$@"; do
  before=$(session_count)
  sessions "$document" || failures=$((failures + 1))
  (($(session_count) > before)) || fail "$document holds no session"
done
count=0
for file in "$scratch"/sessions/*; do
  [[ -f $file ]] || continue
  run_session "$file"
  count=$((count + 1))
done

if ((failures > 0)); then
  echo "sessions: $failures problems"
  exit 1
fi
echo "sessions: keslo says what the $count sessions in $* show"
