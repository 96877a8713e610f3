#!/usr/bin/env bash
# Checks which of the optional system calls the keslo binary imports from the
# C library: a portable build none of them, so that it runs only the
# fallbacks; a default build on Linux the fast ones it finds there, so that
# a check in cmake/Platform.cmake that stops finding one cannot go unnoticed.
#
#   imports_test.sh <keslo binary> <KESLO_PORTABLE: ON or OFF> <system name> [nm]
set -u
binary=$1
portable=$2
system=$3
nm=${4:-nm}

# Each name may carry a version (renameat2@GLIBC_2.28), and with 64-bit
# offsets glibc gives some a 64 suffix (mkostemp64).
optional=(renameat2 fdatasync flock fstatfs mkostemp copy_file_range madvise syncfs linkat sync_file_range)
# fstatfs is not among them: a sanitizer build defines it in the binary,
# which takes its place in the C library.
linux_fast=(renameat2 fdatasync flock syncfs linkat sync_file_range copy_file_range)

if ! type -P "$nm" >/dev/null; then
  echo "SKIP: $nm is not installed (binutils); the imports of $binary were not checked"
  exit 77
fi
magic=$(LC_ALL=C head -c 4 "$binary" 2>/dev/null)
if [[ $magic != $'\x7fELF' ]]; then
  echo "SKIP: $binary is not an ELF file; its imports were not checked"
  exit 77
fi

if ! listing=$("$nm" -D --undefined-only "$binary" 2>&1); then
  echo "FAIL: $nm -D --undefined-only $binary failed:"$'\n'"$listing"
  exit 1
fi
if ! grep -q ' U ' <<<"$listing"; then
  echo "SKIP: $binary imports nothing from shared libraries (linked statically?); its imports were not checked"
  exit 77
fi
declare -A imported=()
while read -r _ symbol; do
  symbol=${symbol%%@*}
  imported[${symbol%64}]=1
done <<<"$listing"

failures=0
if [[ $portable == ON ]]; then
  for name in "${optional[@]}"; do
    if [[ -n ${imported[$name]:-} ]]; then
      echo "FAIL: the portable build imports $name"
      failures=$((failures + 1))
    fi
  done
elif [[ $system == Linux ]]; then
  for name in "${linux_fast[@]}"; do
    if [[ -z ${imported[$name]:-} ]]; then
      echo "FAIL: the default build on Linux does not import $name"
      failures=$((failures + 1))
    fi
  done
else
  echo "note: a default build on $system; only a portable build's imports are checked here"
fi

# keslo takes no memory from the C++ allocator and throws nothing: where
# memory runs out, a throw needs memory too and ends in std::terminate, an
# abort with a line on standard error. operator new and new[] (_Znw, _Zna),
# the throw itself, and the library's throwing helpers (std::__throw_*).
for symbol in "${!imported[@]}"; do
  if [[ $symbol == _Zn[wa]* || $symbol == __cxa_throw || $symbol == __cxa_allocate_exception ||
    $symbol == _ZSt*__throw_* ]]; then
    echo "FAIL: keslo imports $symbol, which takes memory from the C++ allocator or throws"
    failures=$((failures + 1))
  fi
done

if ((failures > 0)); then
  echo "imports: $failures problems"
  echo "$listing"
  exit 1
fi
echo "imports: as expected for KESLO_PORTABLE=$portable on $system"
