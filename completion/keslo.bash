# bash completion for keslo                                   -*- shell-script -*-
#
#   keslo <TAB>              append, list, extract
#   keslo append <TAB>       file names
#   keslo extract <TAB>      the names stored in ./archive.bin
#
# Stored names come from `keslo list`; one that holds control bytes or a
# newline is never offered. Every other is listed and inserted as keslo shows
# it on a terminal: a byte that the terminal must not get raw (one that is
# no character in keslo's encoding, U+2028 and the like in UTF-8) goes in
# $'...' as an escape, so that neither the list nor the line holds it. Every keslo run creates archive.bin when
# there is none, so completion runs keslo only where a regular archive.bin
# already exists. keslo waits for the lock of any other run on the archive; a
# listing that takes longer than a moment is given up rather than leaving the
# shell hanging.

# The word being completed as the shell will pass it: backslashes and quotes
# removed, so that it can be compared with names byte for byte.
_keslo_dequote() {
  local word=$1 out='' quote='' c
  local -i i
  for ((i = 0; i < ${#word}; i++)); do
    c=${word:i:1}
    if [[ $quote == "'" ]]; then
      if [[ $c == "'" ]]; then quote=''; else out+=$c; fi
    elif [[ $c == '\' ]]; then
      i+=1
      # Inside double quotes a backslash escapes only these; elsewhere anything.
      if [[ $quote == '"' && ${word:i:1} != [\$\`\"\\] ]]; then out+='\'; fi
      out+=${word:i:1}
    elif [[ $c == '"' ]]; then
      if [[ $quote == '"' ]]; then quote=''; else quote='"'; fi
    elif [[ $c == "'" && -z $quote ]]; then
      quote="'"
    elif [[ $c == '$' && ${word:i+1:1} == "'" && -z $quote ]]; then
      i+=1
      _keslo_dequote_ansi "${word:i+1}"
      out+=$_keslo_ansi
      i+=_keslo_ansi_length
    else
      out+=$c
    fi
  done
  printf '%s' "$out"
}

# What the text of a $'...' quote, $1 from just after its opening quote,
# stands for: sets _keslo_ansi to the bytes and _keslo_ansi_length to how
# much of $1 it took, the closing quote included (all of $1 when it is not
# closed yet).
_keslo_dequote_ansi() {
  local LC_ALL=C text=$1 c
  local -i i
  _keslo_ansi=''
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    if [[ $c == "'" ]]; then
      i+=1
      break
    elif [[ $c == '\' ]]; then
      i+=1
      c=${text:i:1}
      case $c in
        [0-7])
          local digits=${text:i:3}
          digits=${digits%%[!0-7]*}
          printf -v c "\\$digits"
          i+=${#digits}-1
          ;;
        x)
          local hex=${text:i+1:2}
          hex=${hex%%[!0-9a-fA-F]*}
          [[ -n $hex ]] && printf -v c "\\x$hex"
          i+=${#hex}
          ;;
        a | b | e | E | f | n | r | t | v) printf -v c "\\$c" ;;
      esac
      _keslo_ansi+=$c
    else
      _keslo_ansi+=$c
    fi
  done
  _keslo_ansi_length=i
}

# The pairs of bytes that are characters of EUC-KR, as a pattern: rows that
# are whole, then the rows that are in part, each with its cells.
_keslo_euc_kr_pair=$'[\xa1\xa3\xa4\xa9\xb0-\xc8\xca-\xfd][\xa1-\xfe]|\xa2[\xa1-\xe8]'
_keslo_euc_kr_pair+=$'|\xa5[\xa1-\xaa\xb0-\xb9\xc1-\xd8\xe1-\xf8]|\xa6[\xa1-\xe4]|\xa7[\xa1-\xef]'
_keslo_euc_kr_pair+=$'|\xa8[\xa1-\xa4\xa6\xa8-\xaf\xb1-\xfe]|\xaa[\xa1-\xf3]|\xab[\xa1-\xf6]'
_keslo_euc_kr_pair+=$'|\xac[\xa1-\xc1\xd1-\xf1]'

# Sorts the names in COMPREPLY, in one pass with no command run per name,
# into _keslo_plain, the names of characters that the terminal shows, as
# they are, and _keslo_escaped, every other whole in $'...' with each byte
# that the terminal may not get escaped in octal. Which bytes are characters
# follows KESLO_CHARSET, as keslo's own rule does: UTF-8, or EUC-KR unless
# it says UTF-8. In UTF-8 the characters of such a name that the terminal
# shows stay as they are, as keslo shows them; in EUC-KR, where bash's own
# quoting knows no EUC-KR without its locale, every byte from 0x80 up of
# such a name is escaped.
_keslo_sort_names() {
  local LC_ALL=C name o
  local -a plain=() escaped=()
  if [[ ${KESLO_CHARSET-} == [Uu][Tt][Ff]?(-)8 ]]; then
    # Which characters are printable is the C library's, in a UTF-8
    # locale; where C.UTF-8 is missing, only ASCII is taken as shown.
    { LC_ALL=C.UTF-8; } 2>/dev/null
    [[ ${#_keslo_one_character} == 1 ]] || LC_ALL=C
    for name in "${COMPREPLY[@]}"; do
      if [[ $name != *[![:print:]]* && ( $LC_ALL != C || $name != *[!\ -~]* ) ]]; then
        plain+=("$name")
      else
        printf -v o %q "$name"
        escaped+=("$o")
      fi
    done
  else
    for name in "${COMPREPLY[@]}"; do
      if [[ $name != *[!\ -~]* || $name == +([\ -~]|$_keslo_euc_kr_pair) ]]; then
        plain+=("$name")
        continue
      fi
      printf -v o %q "$name"
      escaped+=("$o")
    done
  fi
  _keslo_plain=(${plain[@]+"${plain[@]}"})
  _keslo_escaped=(${escaped[@]+"${escaped[@]}"})
}

# _keslo_plain with a backslash before each character that readline quotes
# in a file name, so that the shell reads each back as the name, into
# _keslo_quoted: one substitution over all names for each character that
# any of them holds.
_keslo_quote_plain() {
  local LC_ALL=C c
  _keslo_quoted=(${_keslo_plain[@]+"${_keslo_plain[@]}"})
  ((${#_keslo_quoted[@]})) || return 0
  # The backslash first, so that no backslash put in is doubled.
  for c in '\' ' ' '"' "'" '@' '<' '>' '=' ';' '|' '&' '(' ')' '#' '$' '`' '?' '*' '[' '!' ':' '{' '~'; do
    [[ ${_keslo_quoted[*]} == *"$c"* ]] && _keslo_quoted=("${_keslo_quoted[@]//"$c"/"\\$c"}")
  done
}
_keslo_one_character=$'\xed\x95\x9c'

# Adds to COMPREPLY the names stored in ./archive.bin that begin with $1.
_keslo_stored_names() {
  local prefix=$1 listing line name
  # Names are bytes as they were typed, whatever the encoding. Compare bytes,
  # not characters.
  local LC_ALL=C
  [[ -f archive.bin ]] || return 0
  # The dot after a listing that succeeded keeps the newlines that end it,
  # which are part of the last name when that name ends in a newline.
  if type -P timeout >/dev/null; then
    listing=$(timeout 2 keslo list 2>/dev/null && printf .) || return 0
  else
    listing=$(command keslo list 2>/dev/null && printf .) || return 0
  fi
  [[ $listing == *$'\n.' ]] || return 0
  listing=${listing%.}
  # The first line is the heading, in whatever encoding keslo was asked to
  # speak; each name follows on its own line after four spaces. Into a pipe
  # keslo writes names as stored, so a name that holds a newline goes on over
  # more than one line: a line without the four spaces is the rest of the
  # name before it, and neither piece is offered.
  local -a lines names=()
  local -i continued=1
  mapfile -t lines <<<"${listing%$'\n'}"
  for line in "${lines[@]:1}"; do
    if [[ $line == '    '* ]]; then
      names+=("${line:4}")
      continued=0
    else
      ((continued || ${#names[@]} == 0)) || unset 'names[${#names[@]}-1]'
      continued=1
    fi
  done
  # A name with control bytes (0x00-0x1F, 0x7F, C1 controls in UTF-8) is
  # never put on the command line raw, where the terminal would obey them.
  # No stored name is empty; an empty line is a piece of one.
  local c1=$'\xc2'[$'\x80'-$'\x9f']
  for name in "${names[@]}"; do
    [[ -z $name || $name == *[[:cntrl:]]* || $name == *$c1* ]] && continue
    [[ $name == "$prefix"* ]] && COMPREPLY+=("$name")
  done
}

# bash splits the line at the characters of COMP_WORDBREAKS, : and = among
# them, so that host:p is three words. Joins back what the line holds with no
# blank between into the words as typed: _keslo_words, the word being
# completed at _keslo_cword, and in _keslo_before the part of that word
# before the piece that readline completes (host: of host:p).
_keslo_join_words() {
  local line=${COMP_LINE:0:COMP_POINT} rest trimmed word
  local -i i at=0 n=-1
  _keslo_words=()
  _keslo_before=''
  # Without the line (a caller that sets only COMP_WORDS), the words as given.
  if [[ -z ${COMP_LINE-} ]]; then
    _keslo_words=("${COMP_WORDS[@]}")
    _keslo_cword=$COMP_CWORD
    return
  fi
  for ((i = 0; i <= COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    rest=${line:at}
    trimmed=${rest#"${rest%%[![:space:]]*}"}
    if ((n < 0 || ${#trimmed} != ${#rest})); then
      n+=1
      _keslo_words[n]=''
    fi
    at+=${#rest}-${#trimmed}+${#word}
    _keslo_words[n]+=$word
  done
  _keslo_cword=$n
  # Right after a : or =, bash's current word is that character, and
  # readline completes the empty text after it.
  word=${COMP_WORDS[COMP_CWORD]}
  [[ $word == +([:=]) ]] && word=''
  _keslo_before=${_keslo_words[n]%"$word"}
}

_keslo() {
  local cur before
  COMPREPLY=()
  _keslo_join_words
  cur=$(_keslo_dequote "${_keslo_words[_keslo_cword]}")
  # What the names begin with that readline does not replace, as bytes.
  before=$(_keslo_dequote "$_keslo_before")
  if ((_keslo_cword == 1)); then
    local word
    for word in append list extract; do
      [[ $word == "$cur"* ]] && COMPREPLY+=("$word")
    done
    return 0
  fi
  ((_keslo_cword == 2)) || return 0
  case ${_keslo_words[1]} in
    append)
      # Let readline quote the names and mark directories.
      compopt -o filenames 2>/dev/null
      local name
      while IFS= read -r name; do COMPREPLY+=("${name#"$before"}"); done < <(compgen -f -- "$cur")
      ;;
    extract)
      _keslo_stored_names "$cur"
      ((${#COMPREPLY[@]})) && [[ -n $before ]] && COMPREPLY=("${COMPREPLY[@]#"$before"}")
      # readline quotes a name it inserts only when told that names are file
      # names, and then lists only what follows each name's last slash. So
      # a word begun inside quotes goes as file names, keeping only the
      # names that the terminal may get raw; one name of such characters
      # too. Other names go in quoted already, by keslo's rule, and are
      # listed whole: readline inserts what they share, which reads back as
      # it.
      _keslo_sort_names
      if [[ ${_keslo_words[_keslo_cword]} == [\'\"]* ]] ||
        ((${#_keslo_plain[@]} == 1 && ${#_keslo_escaped[@]} == 0)); then
        COMPREPLY=(${_keslo_plain[@]+"${_keslo_plain[@]}"})
        compopt -o filenames 2>/dev/null
      else
        _keslo_quote_plain
        COMPREPLY=(${_keslo_quoted[@]+"${_keslo_quoted[@]}"} ${_keslo_escaped[@]+"${_keslo_escaped[@]}"})
      fi
      ;;
  esac
  return 0
}

complete -F _keslo keslo
