#!/usr/bin/env bash
# Checks, from the system calls keslo makes, that nothing is reported done
# before it is on the disk, and that nothing becomes visible before what it
# points to is:
#   - a new archive's header is synced before the file is linked (or
#     renamed) into place as archive.bin, then the file is synced whole
#     (fsync) with its name, and the directory after that;
#   - an append writes and syncs its data, then writes its descriptor and
#     syncs again, and only then writes its success message;
#   - an append that cuts off a torn tail first copies it into a new file,
#     syncs that, names it archive.bin.cut-1 and syncs the name, then cuts
#     and syncs the cut, then writes NULs in the place of its descriptor and
#     syncs them before its first write;
#   - an extraction syncs the file it wrote, and the directory it created
#     the file in (or, through a dangling symbolic link, the file system),
#     before its success message.
# A build without fdatasync, O_TMPFILE or renameat2 syncs with fsync and
# places the archive with link alone; either is accepted. Given the shim
# that makes every O_TMPFILE open fail (tests/shims/no_tmpfile.cc), a build
# that makes its new archive without a name is run once more with it, so
# that the path through a temporary name is checked in every build.
#   sync_order_test.sh <keslo> [<libkeslo_no_tmpfile.so>]
set -u
keslo=$(realpath "$1")
no_tmpfile=${2:+$(realpath "$2")}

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
  strace -f -qq -o trace -e trace=%file,%desc,sync "$keslo" "$@" >out || fail "keslo $* ended with status $?"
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

# The first matching call after line $1, or the last one before it; 0 for
# none.
after() {
  local n
  n=$(tail -n +"$(($1 + 1))" trace | grep -nE "^[0-9]+ +$2" | head -n 1 | cut -d: -f1)
  echo $((${n:-0} == 0 ? 0 : $1 + ${n:-0}))
}
before() {
  local n
  n=$(head -n "$(($1 > 0 ? $1 - 1 : 0))" trace | grep -nE "^[0-9]+ +$2" | tail -n 1 | cut -d: -f1)
  echo "${n:-0}"
}

# The descriptor an open of the quoted file name returned, with flags that
# match the second argument, if one is given.
fd_of() {
  sed -nE "s/^[0-9]+ +openat\(AT_FDCWD, \"$1\", ${2:-}[^)]*\) += ([0-9]+)$/\1/p" trace | head -n 1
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

# A new archive, with its first entry, in the trace. It is made unnamed
# where the system can, else under a temporary name (which `named` requires).
check_new_archive() {
  local temporary directory descriptor placed
  temporary=$(fd_of '\.' 'O_RDWR\|[^)]*O_TMPFILE')
  [ -n "$temporary" ] || temporary=$(fd_of 'archive\.bin\.[^"]+')
  directory=$(fd_of '\.' 'O_RDONLY')
  if [ -z "$temporary" ] || [ -z "$directory" ]; then
    fail "new archive: no temporary file or no directory opened"
    return
  fi
  if [ "${1:-}" = named ] && [ -z "$(fd_of 'archive\.bin\.[^"]+')" ]; then
    fail "new archive without O_TMPFILE: no temporary name opened"
    return
  fi
  descriptor=$(at "pwrite64\($temporary, \"first\\\\0")
  in_order "new archive" \
    "header write" "$(at "pwrite64\($temporary, \"XQ\\\\1\\\\0\", 4, 0\) += 4$")" \
    "header sync" "$(at "$(sync_of "$temporary")")" \
    "placing as archive.bin" "$(at '(link|linkat|renameat2)\(.*"archive\.bin"(, [A-Z_0-9]+)?\) += 0$')" \
    "whole sync of the named file" "$(after "$(at '(link|linkat|renameat2)\(.*"archive\.bin"(, [A-Z_0-9]+)?\) += 0$')" "fsync\($temporary\) += 0$")" \
    "directory sync" "$(at "fsync\($directory\) += 0$")" \
    "last write of the data" "$(before "$descriptor" "pwrite64\($temporary, ")" \
    "data sync" "$(after "$(before "$descriptor" "pwrite64\($temporary, ")" "$(sync_of "$temporary")")" \
    "descriptor write" "$descriptor" \
    "descriptor sync" "$(after "$descriptor" "$(sync_of "$temporary")")" \
    "success message" "$(at 'write\(1, ')"
  # A file that had a temporary name: on FAT its removal is written only by
  # a sync of the whole file system, which the file's sync then flushes.
  if [ -n "$(fd_of 'archive\.bin\.[^"]+')" ]; then
    placed=$(at '(link|linkat|renameat2)\(.*"archive\.bin"(, [A-Z_0-9]+)?\) += 0$')
    in_order "new archive under a temporary name" \
      "placing as archive.bin" "$placed" \
      "file system sync" "$(after "$placed" '(syncfs\([0-9]+\)|sync\(\)) += 0$')" \
      "whole sync of the named file" "$(after "$placed" "fsync\($temporary\) += 0$")"
  fi
}
before_run=$failures
traced append first
check_new_archive
show_on_failure "$before_run"
# The same where no file can be made without a name, in a build that would
# make one.
if [ -n "$no_tmpfile" ] && [ -n "$(fd_of '\.' 'O_RDWR\|[^)]*O_TMPFILE')" ]; then
  mkdir named
  cp first named/first
  (
    cd named || exit 1
    before_run=$failures
    LD_PRELOAD=$no_tmpfile traced append first
    check_new_archive named
    show_on_failure "$before_run"
    exit $((failures - before_run))
  ) || failures=$((failures + $?))
fi

# A second entry, into the archive as it now is: its data in many pieces.
before_run=$failures
traced append second
archive=$(fd_of 'archive\.bin')
if [ -z "$archive" ]; then
  fail "append: archive.bin not opened"
else
  descriptor=$(at "pwrite64\($archive, \"second\\\\0")
  last_data=$(before "$descriptor" "pwrite64\($archive, ")
  in_order "append" \
    "first write of the data" "$(at "pwrite64\($archive, ")" \
    "last write of the data" "$last_data" \
    "data sync" "$(after "$last_data" "$(sync_of "$archive")")" \
    "descriptor write" "$descriptor" \
    "descriptor sync" "$(after "$descriptor" "$(sync_of "$archive")")" \
    "success message" "$(at 'write\(1, ')"
  [ "$(at -l "pwrite64\($archive, ")" = "$descriptor" ] || fail "append: a write comes after the descriptor"
fi
show_on_failure "$before_run"

# An append cut off in its descriptor leaves part of it at the end; the
# next append keeps that part in a new file, on the disk with its name, then
# cuts it off, and the cut is on the disk before anything is written after
# it, the NULs in the place of the new descriptor first.
before_run=$failures
length=$(stat -c %s archive.bin)
{
  printf 'torn'
  head -c 96 /dev/zero
} >>archive.bin
head -c 100 /dev/urandom >third
traced append third
archive=$(fd_of 'archive\.bin')
if [ -z "$archive" ]; then
  fail "repair: archive.bin not opened"
else
  # The kept bytes: a new file that has no name (or a temporary one) while
  # they are written, then archive.bin.cut-1: copied inside the kernel
  # where the build can, else written.
  kept=$(at "(pwrite64\([0-9]+, \"torn(\\\\0)+\"\.*, 100, 0\)|copy_file_range\($archive, \[$length\], [0-9]+, \[0\], 100, 0\)) += 100$")
  keeper=$(sed -nE "${kept}s/^[0-9]+ +(pwrite64\(|copy_file_range\([0-9]+, \[[0-9]+\], )([0-9]+), .*/\2/p" trace)
  named=$(at '(link|linkat|renameat2)\(.*"archive\.bin\.cut-1"(, [A-Z_0-9]+)?\) += 0$')
  directory=$(fd_of '\.' 'O_RDONLY')
  cut=$(at "ftruncate(64)?\($archive, $length\) += 0$")
  cleared=$(at "pwrite64\($archive, \"(\\\\0)+\"\.*, 264, $length\) += 264$")
  in_order "repair" \
    "copy of the torn part" "$kept" \
    "sync of the copy" "$(after "$kept" "$(sync_of "${keeper:-none}")")" \
    "its name" "$named" \
    "whole sync of the named copy" "$(after "$named" "fsync\(${keeper:-none}\) += 0$")" \
    "directory sync" "$(after "$named" "fsync\(${directory:-none}\) += 0$")" \
    "cut" "$cut" \
    "sync of the cut" "$(after "$cut" "$(sync_of "$archive")")" \
    "NULs in the place of the descriptor" "$cleared" \
    "sync of the NULs" "$(after "$cleared" "$(sync_of "$archive")")" \
    "first write of the entry" "$(after "$cleared" "pwrite64\($archive, ")" \
    "success message" "$(at 'write\(1, ')"
  cmp -s archive.bin.cut-1 <(printf 'torn'; head -c 96 /dev/zero) || fail "repair: archive.bin.cut-1 is not the torn part"
fi
show_on_failure "$before_run"

# The second entry extracted again, over nothing: the file is created, and
# its directory synced.
before_run=$failures
rm second
traced extract second
output=$(fd_of 'second')
directory=$(fd_of '\.' 'O_RDONLY')
if [ -z "$output" ] || [ -z "$directory" ]; then
  fail "extract: second or its directory not opened"
else
  in_order "extract" \
    "first write of the file" "$(at "write\($output, ")" \
    "last write of the file" "$(at -l "write\($output, ")" \
    "file sync" "$(at -l "$(sync_of "$output")")" \
    "directory sync" "$(at -l "fsync\($directory\) += 0$")" \
    "success message" "$(at 'write\(1, ')"
fi
show_on_failure "$before_run"

# A stored name that is a dangling symbolic link gets its file where the
# link points, in a directory that keslo does not name: the file system that
# holds the file is synced, after the file and before the success message.
before_run=$failures
cp third third.copy
rm third
mkdir elsewhere
ln -s elsewhere/target third
strace -f -qq -o trace -e trace=%file,%desc,syncfs,sync "$keslo" extract third >out ||
  fail "keslo extract third, through a dangling link, ended with status $?"
cmp -s third.copy elsewhere/target || fail "extract through a dangling link: elsewhere/target is not the stored file"
output=$(fd_of 'third' 'O_WRONLY\|O_CREAT\|O_NONBLOCK')
if [ -z "$output" ]; then
  fail "extract through a dangling link: the file was not created"
else
  in_order "extract through a dangling link" \
    "last write of the file" "$(at -l "write\($output, ")" \
    "file sync" "$(at -l "$(sync_of "$output")")" \
    "file system sync" "$(after "$(at 'openat\(AT_FDCWD, "\.", O_RDONLY[^)]*\) += -1 EACCES')" '(syncfs\([0-9]+\)|sync\(\)) += 0$')" \
    "success message" "$(at 'write\(1, ')"
fi
show_on_failure "$before_run"

# A directory that its user may write but not read cannot be opened to be
# synced: the file system that holds it is synced instead, before the
# success message. Only root can trace keslo as another user.
if [ "$(id -u)" = 0 ] && id nobody >/dev/null 2>&1 && runuser -u nobody -- test -x "$keslo" 2>/dev/null; then
  before_run=$failures
  mkdir unreadable
  chmod 0733 unreadable
  chmod 0755 "$work"
  head -c 100 /dev/urandom >unreadable/fourth
  chmod 0644 unreadable/fourth
  (cd unreadable && strace -f -qq -u nobody -o ../trace -e trace=%file,%desc,syncfs,sync "$keslo" append fourth >../out) ||
    fail "keslo append fourth, as nobody, ended with status $?"
  in_order "new archive in an unreadable directory" \
    "failed open of the directory" "$(at 'openat\(AT_FDCWD, "\.", O_RDONLY[^)]*\) += -1 EACCES')" \
    "file system sync" "$(after "$(at 'openat\(AT_FDCWD, "\.", O_RDONLY[^)]*\) += -1 EACCES')" '(syncfs\([0-9]+\)|sync\(\)) += 0$')" \
    "success message" "$(at 'write\(1, ')"
  show_on_failure "$before_run"
else
  echo "note: not root, or no user nobody who can run $keslo: the sync of an unreadable directory was not checked"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "every sync comes where it should"
