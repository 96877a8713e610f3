# The system calls that not every POSIX system has, found here once and
# written to keslo_config.h; each use keeps its portable fallback beside it.
#
# With KESLO_PORTABLE=ON none of them is used, so that a build on Linux runs
# exactly the code a plain POSIX system would, fallbacks included. O_BINARY
# is the exception: it is no faster path but what keeps stored bytes from
# being translated where files have a text mode, and so is used wherever the
# system defines it.
include(CheckCXXSymbolExists)

option(KESLO_PORTABLE "Use none of the optional system calls, only the portable fallbacks" OFF)

# Every file sees the whole of the C library: glibc, musl and Cygwin hide
# POSIX itself from a strict -std=c++20 without _GNU_SOURCE (g++ and clang++
# on Linux define it anyway), and macOS and the BSDs ignore it. Offsets are
# 64 bits on 32-bit Linux too: archives reach 4 GiB. The checks below see the
# same definitions, so that what they find is what the sources are given.
set(KESLO_SYSTEM_DEFINITIONS _GNU_SOURCE _FILE_OFFSET_BITS=64)
add_compile_definitions(${KESLO_SYSTEM_DEFINITIONS})
list(TRANSFORM KESLO_SYSTEM_DEFINITIONS PREPEND -D OUTPUT_VARIABLE KESLO_CHECK_DEFINITIONS)

# Sets KESLO_HAVE_<name> to whether <symbol> is declared by <header>, or to
# OFF in a portable build unless `always` is given.
function(keslo_check name symbol header)
  if(KESLO_PORTABLE AND NOT "${ARGN}" STREQUAL "always")
    set(KESLO_HAVE_${name} OFF PARENT_SCOPE)
    return()
  endif()
  set(CMAKE_REQUIRED_DEFINITIONS ${KESLO_CHECK_DEFINITIONS})
  check_cxx_symbol_exists(${symbol} ${header} KESLO_HAVE_${name})
  set(KESLO_HAVE_${name} ${KESLO_HAVE_${name}} PARENT_SCOPE)
endfunction()

# Creating archive.bin without replacing it, where hard links are missing.
keslo_check(RENAMEAT2 renameat2 stdio.h)
keslo_check(RENAME_NOREPLACE RENAME_NOREPLACE stdio.h)
if(NOT KESLO_HAVE_RENAME_NOREPLACE)
  set(KESLO_HAVE_RENAMEAT2 OFF)
endif()
# Syncing only what the data needs; without it, fsync.
keslo_check(FDATASYNC fdatasync unistd.h)
# macOS: the only sync that waits for the disk itself.
keslo_check(F_FULLFSYNC F_FULLFSYNC fcntl.h)
# Syncing the file system that holds a directory which cannot be opened to
# be synced itself; without it, sync.
keslo_check(SYNCFS syncfs unistd.h)
# A new archive written unnamed, so that a run cut off leaves no temporary
# name behind; without them, mkstemp and link.
keslo_check(O_TMPFILE O_TMPFILE fcntl.h)
keslo_check(LINKAT linkat unistd.h)
if(NOT KESLO_HAVE_LINKAT)
  set(KESLO_HAVE_O_TMPFILE OFF)
endif()
# Starting the write-back of a large entry while the rest is still being
# copied; without it, the final sync sends all of it.
keslo_check(SYNC_FILE_RANGE sync_file_range fcntl.h)
# Copying the bytes a repair cuts off inside the kernel, or as a reflink
# where the file system shares blocks (btrfs, xfs); without it, read and
# write through a buffer.
keslo_check(COPY_FILE_RANGE copy_file_range unistd.h)
# Locking the archive; without it, fcntl record locks.
keslo_check(FLOCK flock sys/file.h)
# Linux: which network file system holds the archive, to learn from
# /proc/self/mountinfo whether its locks reach the server; without it, the
# lock is trusted as the file system gives it.
keslo_check(FSTATFS fstatfs sys/vfs.h)
# A temporary file opened close-on-exec at once; without it, mkstemp.
keslo_check(MKOSTEMP mkostemp stdlib.h)
# Cygwin and Windows: opening without translating line ends.
keslo_check(O_BINARY O_BINARY fcntl.h always)

configure_file(${CMAKE_CURRENT_LIST_DIR}/keslo_config.h.in ${PROJECT_BINARY_DIR}/generated/keslo_config.h)
