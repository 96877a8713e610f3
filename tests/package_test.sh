#!/usr/bin/env bash
# Builds the Debian package with CPack, lists it, and checks its control
# fields and its contents: the same layout as an install below /usr, owned by
# root, with a binary that runs.
#
#   package_test.sh <cpack> <build dir> <source dir> <version>
set -u
cpack=$1
build=$(realpath "$2")
source=$(realpath "$3")
version=$4

if ! type -P dpkg-deb >/dev/null; then
  echo "SKIP: dpkg-deb is not installed; the Debian package was not built"
  exit 77
fi

# keslo's messages are checked as EUC-KR, what it prints with KESLO_CHARSET unset.
unset KESLO_CHARSET

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  failures=$((failures + 1))
  echo "FAIL: $*"
}

if ! "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/log" 2>&1; then
  cat "$scratch/log"
  echo "FAIL: cpack -G DEB failed"
  exit 1
fi
debs=("$scratch"/out/*.deb)
if [[ ${#debs[@]} -ne 1 || ! -f ${debs[0]} ]]; then
  echo "FAIL: cpack made ${#debs[@]} packages: ${debs[*]}"
  exit 1
fi
deb=${debs[0]}
architecture=$(dpkg --print-architecture 2>/dev/null || echo amd64)
[[ $(basename "$deb") == "keslo_${version}_${architecture}.deb" ]] || fail "package file is named $(basename "$deb")"

echo "== $(basename "$deb")"
dpkg-deb --info "$deb"
listing=$(dpkg-deb --contents "$deb")
echo "$listing"

field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == keslo ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)', not $version"
[[ $(field Architecture) == "$architecture" ]] || fail "Architecture is '$(field Architecture)'"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer '$(field Maintainer)' is not 'Name <address>'"
[[ $(field Section) == utils ]] || fail "Section is '$(field Section)'"
description=$(field Description)
[[ $(head -n 1 <<<"$description") == *archiver* && $(wc -l <<<"$description") -ge 3 ]] ||
  fail "Description lacks a summary and a long text: $description"
depends=$(field Depends)
depended=$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }')
for library in libc6 libstdc++6; do
  grep -qxF "$library" <<<"$depended" || fail "Depends '$depends' does not name $library"
done

# Regular files with their modes and owners, as dpkg will install them.
files=$(awk '$1 !~ /^d/ { print $1, $2, $6 }' <<<"$listing" | LC_ALL=C sort -k3)
expected='-rwxr-xr-x root/root ./usr/bin/keslo
-rw-r--r-- root/root ./usr/share/bash-completion/completions/keslo
-rw-r--r-- root/root ./usr/share/fish/vendor_completions.d/keslo.fish
-rw-r--r-- root/root ./usr/share/man/ko/man1/keslo.1
-rw-r--r-- root/root ./usr/share/man/man1/keslo.1
-rw-r--r-- root/root ./usr/share/zsh/vendor-completions/_keslo'
[[ $files == "$expected" ]] || fail "package files are"$'\n'"$files"$'\n'"instead of"$'\n'"$expected"

dpkg-deb --extract "$deb" "$scratch/root"
cmp -s "$scratch/root/usr/share/man/man1/keslo.1" "$source/doc/keslo.1" || fail "packaged English manual differs"
cmp -s "$scratch/root/usr/share/man/ko/man1/keslo.1" "$source/doc/keslo.ko.1" || fail "packaged Korean manual differs"
cmp -s "$scratch/root/usr/share/bash-completion/completions/keslo" "$source/completion/keslo.bash" ||
  fail "packaged bash completion differs"
cmp -s "$scratch/root/usr/share/zsh/vendor-completions/_keslo" "$source/completion/keslo.zsh" ||
  fail "packaged zsh completion differs"
cmp -s "$scratch/root/usr/share/fish/vendor_completions.d/keslo.fish" "$source/completion/keslo.fish" ||
  fail "packaged fish completion differs"
mkdir "$scratch/run"
output=$(cd "$scratch/run" && "$scratch/root/usr/bin/keslo" append missing.txt)
status=$?
# "missing.txt 파일이 없습니다." then "missing.txt 파일 추가 실패", in EUC-KR
expected_output=$'missing.txt \xc6\xc4\xc0\xcf\xc0\xcc \xbe\xf8\xbd\xc0\xb4\xcf\xb4\xd9.\nmissing.txt \xc6\xc4\xc0\xcf \xc3\xdf\xb0\xa1 \xbd\xc7\xc6\xd0'
[[ $status -eq 0 && $output == "$expected_output" ]] || fail "packaged keslo: status $status, output '$output'"

if ((failures > 0)); then
  echo "package: $failures problems"
  exit 1
fi
echo "package: $(basename "$deb") has its fields and the install layout"
