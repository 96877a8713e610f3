#!/usr/bin/env bash
# Checks, from the system calls keslo makes, that nothing is reported done
# before it is on the disk:
#   - a new archive's header is synced before the file is linked (or
#     renamed) into place as archive.bin, and the directory after that;
#   - an append syncs the archive after the last write of its entry and
#     before it writes its success message;
#   - an extraction syncs the file it wrote before its success message.
# A build without fdatasync or renameat2 syncs with fsync and places the
# archive with link alone; either is accepted.
#
#   sync_order_test.sh <keslo>
set -u
keslo=$(realpath "$1")

if ! type -P strace >/dev/null; then
  echo "skipped: strace not found (apt-get install strace); the order of keslo's syncs was not checked"
  exit 77
fi
if ! strace -o /dev/null true 2>/dev/null; then
  echo "skipped: strace cannot trace here (ptrace not permitted); the order of keslo's syncs was not checked"
  exit 77
fi
# LeakSanitizer stops the world with ptrace, which fails under strace.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

failures=0
fail() {
  failures=$((failures + 1))
  echo "FAIL: $*"
}

# Runs keslo under strace, its calls in $work/trace, one per line, each
# line starting with the process id.
traced() {
  strace -f -qq -o trace -e trace=%file,%desc "$keslo" "$@" >out || fail "keslo $* ended with status $?"
  [ -s out ] || fail "keslo $* printed nothing"
}

# Line number of the first (or, with -l, last) call matching an extended
# regular expression for the call itself, after the process id; 0 for none.
at() {
  local pick=head
  if [ "$1" = -l ]; then
    pick=tail
    shift
  fi
  local n
  n=$(grep -nE "^[0-9]+ +$1" trace | "$pick" -n 1 | cut -d: -f1)
  echo "${n:-0}"
}

# The descriptor an open of the quoted file name returned.
fd_of() {
  sed -nE "s/^[0-9]+ +openat\(AT_FDCWD, \"$1\", [^)]*\) += ([0-9]+)$/\1/p" trace | head -n 1
}

sync_of() { echo "(fdatasync|fsync)\($1\) += 0$"; }

# Passes when the lines are in increasing order and none is missing; the
# arguments alternate a description and a line number.
in_order() {
  local what=$1 previous=0 previous_name="the start"
  shift
  while [ $# -gt 0 ]; do
    if [ "$2" -eq 0 ]; then
      fail "$what: no $1"
    elif [ "$2" -le "$previous" ]; then
      fail "$what: $1 (line $2) does not come after $previous_name (line $previous)"
    fi
    previous=$2
    previous_name=$1
    shift 2
  done
}

show_on_failure() {
  if [ "$failures" -gt "$1" ]; then
    echo "--- the calls keslo made:"
    grep -vE '"/(lib|usr|proc|etc|sys)/' trace | cut -c 1-160
  fi
}

head -c 3000000 /dev/urandom >first
head -c 5000000 /dev/urandom >second

# A new archive, with its first entry.
before=$failures
traced append first
temporary=$(fd_of 'archive\.bin\.[^"]+')
directory=$(fd_of '\.')
if [ -z "$temporary" ] || [ -z "$directory" ]; then
  fail "new archive: no temporary file or no directory opened"
else
  in_order "new archive" \
    "header write" "$(at "pwrite64\($temporary, \"XQ\\\\1\\\\0\", 4, 0\) += 4$")" \
    "header sync" "$(at "$(sync_of "$temporary")")" \
    "placing as archive.bin" "$(at '(link|linkat|renameat2)\(.*"archive\.bin"(, [A-Z_0-9]+)?\) += 0$')" \
    "directory sync" "$(at "fsync\($directory\) += 0$")" \
    "last write of the entry" "$(at -l "pwrite64\($temporary, ")" \
    "entry sync" "$(at -l "$(sync_of "$temporary")")" \
    "success message" "$(at 'write\(1, ')"
fi
show_on_failure "$before"

# A second entry, into the archive as it now is.
before=$failures
traced append second
archive=$(fd_of 'archive\.bin')
if [ -z "$archive" ]; then
  fail "append: archive.bin not opened"
else
  in_order "append" \
    "first write of the entry" "$(at "pwrite64\($archive, ")" \
    "last write of the entry" "$(at -l "pwrite64\($archive, ")" \
    "entry sync" "$(at -l "$(sync_of "$archive")")" \
    "success message" "$(at 'write\(1, ')"
fi
show_on_failure "$before"

# The second entry extracted again, over nothing.
before=$failures
rm second
traced extract second
output=$(fd_of 'second')
if [ -z "$output" ]; then
  fail "extract: second not opened"
else
  in_order "extract" \
    "first write of the file" "$(at "write\($output, ")" \
    "last write of the file" "$(at -l "write\($output, ")" \
    "file sync" "$(at -l "$(sync_of "$output")")" \
    "success message" "$(at 'write\(1, ')"
fi
show_on_failure "$before"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "every sync comes where it should"
