# bash completion for keslo                                   -*- shell-script -*-
#
#   keslo <TAB>              append, list, extract
#   keslo append <TAB>       file names
#   keslo extract <TAB>      the names stored in ./archive.bin
#
# Stored names come from `keslo list`; one that holds control bytes or a
# newline is never offered. Every keslo run creates archive.bin when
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
    else
      out+=$c
    fi
  done
  printf '%s' "$out"
}

# $1 with a backslash before each character that readline quotes in a file
# name, so that the shell reads it back as $1.
_keslo_quote() {
  local LC_ALL=C name=$1 out='' c
  local -i i
  for ((i = 0; i < ${#name}; i++)); do
    c=${name:i:1}
    case $c in
      [[:space:]] | [\\\"\'@\<\>=\;\|\&\(\)#\$\`\?\*\[\!:\{~]) out+=\\ ;;
    esac
    out+=$c
  done
  printf '%s' "$out"
}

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
  local -a names=()
  local -i continued=1
  {
    IFS= read -r line
    while IFS= read -r line; do
      if [[ $line == '    '* ]]; then
        names+=("${line:4}")
        continued=0
      else
        ((continued || ${#names[@]} == 0)) || unset 'names[${#names[@]}-1]'
        continued=1
      fi
    done
  } <<<"${listing%$'\n'}"
  # A name with control bytes (0x00-0x1F, 0x7F, C1 controls in UTF-8) is
  # never put on the command line raw, where the terminal would obey them.
  # No stored name is empty; an empty line is a piece of one.
  local c1=$'\xc2'[$'\x80'-$'\x9f']
  for name in "${names[@]}"; do
    [[ -z $name || $name == *[[:cntrl:]]* || $name == *$c1* ]] && continue
    [[ $name == "$prefix"* ]] && COMPREPLY+=("$name")
  done
}

_keslo() {
  local cur
  COMPREPLY=()
  cur=$(_keslo_dequote "${COMP_WORDS[COMP_CWORD]}")
  if ((COMP_CWORD == 1)); then
    local word
    for word in append list extract; do
      [[ $word == "$cur"* ]] && COMPREPLY+=("$word")
    done
    return 0
  fi
  ((COMP_CWORD == 2)) || return 0
  case ${COMP_WORDS[1]} in
    append)
      # Let readline quote the names and mark directories.
      compopt -o filenames 2>/dev/null
      local name
      while IFS= read -r name; do COMPREPLY+=("$name"); done < <(compgen -f -- "$cur")
      ;;
    extract)
      _keslo_stored_names "$cur"
      # readline quotes a name it inserts only when told that names are file
      # names, and then lists only what follows each name's last slash. So
      # one name, or a word begun inside quotes, goes as a file name; several
      # go in quoted already, as readline would quote them, and are listed
      # whole: it inserts what they share, which reads back as it.
      if ((${#COMPREPLY[@]} > 1)) && [[ ${COMP_WORDS[COMP_CWORD]} != [\'\"]* ]]; then
        local -i k
        for k in "${!COMPREPLY[@]}"; do COMPREPLY[k]=$(_keslo_quote "${COMPREPLY[k]}"); done
      else
        compopt -o filenames 2>/dev/null
      fi
      ;;
  esac
  return 0
}

complete -F _keslo keslo
