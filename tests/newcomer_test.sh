#!/usr/bin/env bash
# What someone without GoogleTest meets in a fresh clone: the Quick start's
# first command configures keslo alone and says in one line how to get the
# tests, and as both READMEs give it, builds keslo and prints its usage in
# UTF-8; an explicit -DKESLO_BUILD_TESTS=ON stops; and tests/run asks apt-get
# for GoogleTest and, when it cannot be installed, names it in one line and
# stops before building anything.
#
# GoogleTest is hidden from CMake with CMAKE_DISABLE_FIND_PACKAGE_GTest;
# apt-get is a stand-in that records what it is asked and installs nothing,
# as on a machine without network.
#
#   newcomer_test.sh <cmake> <source dir>
set -u
cmake=$1
source=$(realpath "$2")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  failures=$((failures + 1))
  echo "FAIL: $*"
}
hidden=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON

# The Quick start's first command, up to the build.
if ! "$cmake" -S "$source" -B "$scratch/quick" "$hidden" >"$scratch/quick.log" 2>&1; then
  cat "$scratch/quick.log"
  fail "without GoogleTest, configuring fails"
fi
said=$(grep -i 'googletest' "$scratch/quick.log")
[[ $(grep -c . <<<"$said") == 1 && $said == *'tests/run'* ]] ||
  fail "without GoogleTest, configuring says, instead of one line naming tests/run:"$'\n'"$said"
[[ -e $scratch/quick/tests ]] && fail "without GoogleTest, configuring still sets up the tests"

if "$cmake" -S "$source" -B "$scratch/required" "$hidden" -DKESLO_BUILD_TESTS=ON >"$scratch/required.log" 2>&1; then
  fail "without GoogleTest, configuring with -DKESLO_BUILD_TESTS=ON succeeds"
fi

# The Quick start's first command, word for word as both READMEs give it,
# run in a copy of the tree: it builds keslo and prints the usage. (GoogleTest
# is hidden by configuring the copy first; the command keeps that cache.)
quick_start='cmake -S . -B build && cmake --build build -j && KESLO_CHARSET=UTF-8 ./build/keslo'
for readme in README.md README.ko.md; do
  first=$(awk '/^## (Quick start|빠른 시작)$/ { on = 1; next } on && /^    / { print substr($0, 5); exit }' \
    "$source/$readme")
  [[ $first == "$quick_start" ]] ||
    fail "$readme: the Quick start's first command is not the one this test runs:"$'\n'"  $first"
done
mkdir "$scratch/clone"
tar -C "$source" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$scratch/clone" -xf -
if "$cmake" -S "$scratch/clone" -B "$scratch/clone/build" "$hidden" >/dev/null 2>&1 &&
  (cd "$scratch/clone" && PATH="$(dirname "$cmake"):$PATH" CMAKE_BUILD_PARALLEL_LEVEL=4 \
    bash -c "$quick_start") >"$scratch/usage" 2>"$scratch/usage.log"; then
  # The usage ends what the build prints, whole and in UTF-8, as the
  # command asks for it with KESLO_CHARSET.
  expected=$'keslo <명령> <파일명>\n\n명령:\n    append   파일 추가\n    list     파일 목록 출력\n    extract  파일 추출'
  [[ $(tail -n 6 "$scratch/usage") == "$expected" ]] ||
    fail "the Quick start's first command does not end with the usage in UTF-8; it printed:"$'\n'"$(cat -v "$scratch/usage")"
else
  fail "the Quick start's first command fails in a fresh tree:"$'\n'"$(tail -n 20 "$scratch/usage.log")"
fi

# tests/run, where apt-get is but installs nothing. As root it runs apt-get
# itself; otherwise through sudo, here a stand-in that runs it.
mkdir "$scratch/bin"
cat >"$scratch/bin/apt-get" <<EOF
#!/bin/sh
echo "apt-get \$*" >>'$scratch/asked'
[ "\$1" = update ] || exit 100
EOF
cat >"$scratch/bin/sudo" <<'EOF'
#!/bin/sh
exec "$@"
EOF
chmod +x "$scratch/bin/apt-get" "$scratch/bin/sudo"
PATH="$scratch/bin:$(dirname "$cmake"):$PATH" bash "$source/tests/run" "$scratch/run" "$hidden" >"$scratch/run.log" 2>&1
status=$?
[[ $status == 1 ]] || fail "tests/run without GoogleTest ends with status $status, not 1"
last=$(tail -n 1 "$scratch/run.log")
[[ $last == 'tests/run: '*'apt-get install '*libgtest-dev* ]] ||
  fail "tests/run without GoogleTest ends with, instead of one line naming libgtest-dev:"$'\n'"$(cat "$scratch/run.log")"
grep -q 'install .*libgtest-dev' "$scratch/asked" 2>/dev/null ||
  fail "tests/run did not ask apt-get for libgtest-dev; it ran: $(cat "$scratch/asked" 2>/dev/null)"
[[ -e $scratch/run/keslo ]] && fail "tests/run built keslo although the tests cannot be built"

if ((failures > 0)); then
  echo "newcomer: $failures problems"
  exit 1
fi
echo "newcomer: without GoogleTest the Quick start builds keslo and shows its usage with one line of advice, and tests/run names what to install"
