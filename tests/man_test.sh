#!/usr/bin/env bash
# Checks keslo's manual pages: they format with every groff warning turned on
# and none given, no rendered line is wider than 80 columns unless it cannot
# be broken, archive.bin and every other word are never hyphenated but at a
# hyphen of their own, Korean words are never spread apart by wide gaps
# nor a particle from its word,
# they carry the version being built, each of them quotes
# every message keslo prints, and they are built alike: the same sections,
# paragraphs, tagged entries and examples in the same order, so that what is
# said in one language is not missing from the other.
#
#   man_test.sh <version> <messages.h> <page>...
#
# The pages are UTF-8 (both quote the Korean messages), so they are formatted
# the way man does it on a UTF-8 terminal: preconv (-k) and the utf8 device.
set -u
# Lengths below count bytes; only the width check reads UTF-8, by its own locale.
export LC_ALL=C
version=$1
messages=$2
shift 2

if ! type -P groff >/dev/null || ! type -P preconv >/dev/null; then
  echo "SKIP: groff is not installed (apt-get install groff-base); the manual pages were not checked"
  exit 77
fi

# The locale in which groff renders as on a UTF-8 terminal.
utf8_locale=$(locale -a 2>/dev/null | grep -ixE 'c\.utf-?8' | head -n 1)

failures=0
fail() {
  failures=$((failures + 1))
  echo "FAIL: $*"
}

# The readable text of each message is its UTF-8 literal, from `.utf8 =` up
# to `.eucKr =`, one or more strings, written out here on one line. A
# message's fixed parts, split at %s, %d and line breaks, must each appear.
mapfile -t texts < <(awk '
  /\.utf8 =/ { inside = 1; text = "" }
  /\.eucKr =/ { if (inside) print text; inside = 0 }
  inside { line = $0; while (match(line, /"[^"]*"/)) { text = text substr(line, RSTART + 1, RLENGTH - 2); line = substr(line, RSTART + RLENGTH) } }
' "$messages")
((${#texts[@]} > 0)) || fail "no message texts found in $messages"

for page in "$@"; do
  warnings=$(groff -k -Tutf8 -man -ww -z "$page" 2>&1)
  [[ $? -eq 0 && -z $warnings ]] || fail "$page: groff -k -Tutf8 -man -ww -z reports:"$'\n'"$warnings"

  grep -q "^\.TH KESLO 1 .*\"keslo $version\"" "$page" || fail "$page: .TH does not name keslo $version"

  # As a reader sees it on an 80-column UTF-8 terminal (groff counts the
  # columns of a character by the locale, two for a Hangul syllable): no line
  # is wider, unless it cannot be broken, that is, it is a single word (a
  # path, a URL) with no space after its indentation. A line of 80 bytes or
  # fewer fits.
  if [[ -z $utf8_locale ]]; then
    echo "note: no C.UTF-8 locale; the width of $page was not checked"
  else
    while IFS= read -r line; do
      ((${#line} > 80)) || continue
      width=$(printf '%s\n' "$line" | LC_ALL=$utf8_locale wc -L)
      words=$(sed 's/^ *//' <<<"$line")
      ((width <= 80)) || [[ $words != *' '* ]] || fail "$page: a rendered line is $width columns wide:"$'\n'"$line"
    done < <(LC_ALL=$utf8_locale groff -k -Tutf8 -man -P-cbou "$page" 2>/dev/null)
  fi

  # archive.bin is never hyphenated across two lines, at any line length.
  for length in 60 70 78 90 100; do
    split=$(LC_ALL=${utf8_locale:-C} groff -k -Tutf8 -man -P-cbou -rLL="${length}n" "$page" 2>/dev/null | awk '
      broken != "" { sub(/^ */, ""); split($0, next_words, " "); if ((broken next_words[1]) ~ /archive\.bin/) print broken next_words[1] }
      { broken = "" }
      /‐$/ { broken = $NF; sub(/‐$/, "", broken) }')
    [[ -z $split ]] || fail "$page: at $length columns, hyphenated across two lines: $split"
  done

  # No word is hyphenated where the page does not hold a hyphen: a code
  # word, a path or a command line that a reader pastes would take the
  # hyphen with it. A line that ends in a hyphen must join the next one as
  # the page, rendered wide enough, shows it with that hyphen.
  wide=$(LC_ALL=${utf8_locale:-C} groff -k -Tutf8 -man -P-cbou -rLL=250n "$page" 2>/dev/null)
  for length in 60 70 78 80 90 100; do
    while IFS=$'\t' read -r broken rest; do
      [[ -z $broken ]] && continue
      [[ $wide == *"$broken$rest"* && $wide != *"$broken‐$rest"* ]] &&
        fail "$page: at $length columns, a word is hyphenated: $broken‐$rest"
    done < <(LC_ALL=${utf8_locale:-C} groff -k -Tutf8 -man -P-cbou -rLL="${length}n" "$page" 2>/dev/null | awk '
      broken != "" { sub(/^ */, ""); split($0, next_words, " "); rest = next_words[1]; sub(/[.,;:)]+$/, "", rest); print broken "\t" rest }
      { broken = "" }
      /[[:alnum:]]‐$/ { broken = $NF; sub(/‐$/, "", broken); sub(/^.*[(\/]/, "", broken) }')
  done

  # Korean text is set ragged-right: justified, a line of Hangul would have
  # wide gaps between its words. No gap of three spaces or more between two
  # Hangul syllables inside a line at 80 columns (the gap after a tag, the
  # first word of its line, is the tag's column).
  if [[ -n $utf8_locale ]]; then
    gaps=$(LC_ALL=$utf8_locale groff -k -Tutf8 -man -P-cbou "$page" 2>/dev/null | sed 's/^ *//' |
      LC_ALL=$utf8_locale grep -P ' \S*\p{Hangul} {3,}\p{Hangul}' | head -n 3)
    [[ -z $gaps ]] || fail "$page: wide gaps between Korean words at 80 columns:"$'\n'"$gaps"
    # A particle or an ending joins the word before it, a command or a
    # name in bold included (\c after the macro): "KESLO_CHARSET과", never
    # "KESLO_CHARSET 과".
    apart=$(LC_ALL=$utf8_locale groff -k -Tutf8 -man -P-cbou -rLL=250n "$page" 2>/dev/null |
      LC_ALL=$utf8_locale grep -oP '[A-Za-z0-9_)\]] (과|와|은|는|을|를|의|에|으로|처럼|입니다|합니다|에서|이나|이면|까지|부터|이라는|이며)(?=[ .,)]|$)' |
      head -n 3)
    [[ -z $apart ]] || fail "$page: a particle stands apart from its word:"$'\n'"$apart"
  fi

  for text in "${texts[@]}"; do
    fragments=${text//%s/$'\n'}
    fragments=${fragments//%d/$'\n'}
    fragments=${fragments//\\n/$'\n'}
    while IFS= read -r fragment; do
      fragment=$(sed 's/^ *//; s/ *$//' <<<"$fragment")
      [[ -z $fragment ]] && continue
      grep -qF -- "$fragment" "$page" || fail "$page does not show the message \"$text\" (missing: \"$fragment\")"
    done <<<"$fragments"
  done
done

# The skeleton of a page: one line per section, subsection, paragraph,
# tagged or indented entry and example, each numbered by the section it is in.
skeleton() {
  awk '/^\.SH/ { section++ } /^\.(SH|SS|PP|TP|IP|nf)/ { print "section " section ": " $1 }' "$1"
}
reference=$1
for page in "${@:2}"; do
  difference=$(diff <(skeleton "$reference") <(skeleton "$page"))
  [[ -z $difference ]] ||
    fail "$page is not built like $reference (sections counted from 1, < $reference, > $page):"$'\n'"$(head -n 10 <<<"$difference")"
done

if ((failures > 0)); then
  echo "manual pages: $failures problems"
  exit 1
fi
echo "manual pages: $# pages format cleanly within 80 columns, show every message and are built alike"
