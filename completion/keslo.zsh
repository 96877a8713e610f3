#compdef keslo
# zsh completion for keslo
#
#   keslo <TAB>              append, list, extract
#   keslo append <TAB>       file names
#   keslo extract <TAB>      the names stored in ./archive.bin
#
# Installed as _keslo in a directory of $fpath, where compinit finds it. As in
# the bash completion: stored names come from `keslo list`, and one that holds
# control bytes or a newline is never offered; keslo runs only where a regular
# archive.bin already exists, since any run creates one; a listing that takes
# longer than a moment (another run holding the archive's lock) is given up.

# Sets reply to the names stored in ./archive.bin that may be offered.
_keslo_stored_names() {
  emulate -L zsh
  # Names are bytes as they were typed, whatever the encoding. Compare bytes,
  # not characters.
  local LC_ALL=C listing line
  reply=()
  [[ -f archive.bin ]] || return 1
  # The dot after a listing that succeeded keeps the newlines that end it,
  # which are part of the last name when that name ends in a newline.
  if (( $+commands[timeout] )); then
    listing=$(timeout 2 keslo list 2>/dev/null && print -n .) || return 1
  else
    listing=$(command keslo list 2>/dev/null && print -n .) || return 1
  fi
  [[ $listing == *$'\n.' ]] || return 1
  # The first line is the heading, in whatever encoding keslo was asked to
  # speak; each name follows on its own line after four spaces. Into a pipe
  # keslo writes names as stored, so a name that holds a newline goes on over
  # more than one line: a line without the four spaces is the rest of the
  # name before it, and neither piece is offered.
  local -a lines names
  lines=("${(@ps:\n:)${listing%$'\n.'}}")
  integer continued=1
  for line in "${(@)lines[2,-1]}"; do
    if [[ $line == '    '* ]]; then
      names+=("${line[5,-1]}")
      continued=0
    else
      (( continued || $#names == 0 )) || names[-1]=()
      continued=1
    fi
  done
  # A name with control bytes (0x00-0x1F, 0x7F, C1 controls in UTF-8) is
  # never put on the command line, where the terminal would obey them. No
  # stored name is empty; an empty line is a piece of one.
  # zsh keeps some bytes of 0x80-0x9F escaped inside strings, where a
  # bracketed range does not see them: the C1 controls are spelt out.
  local -a c1
  local name
  integer code
  for code in {128..159}; do c1+=($'\xc2'${(#)code}); done
  local c1_pattern="*(${(j:|:)c1})*"
  for name in "${(@)names}"; do
    [[ -z $name || $name == *[[:cntrl:]]* || $name == ${~c1_pattern} ]] || reply+=("$name")
  done
  return 0
}

_keslo() {
  local -a reply expl
  case $CURRENT in
    2)
      _wanted commands expl command compadd -- append list extract
      ;;
    3)
      case $words[2] in
        append) _files ;;
        extract) _keslo_stored_names && _wanted stored-names expl 'stored name' compadd -a reply ;;
        *) return 1 ;;
      esac
      ;;
    *) return 1 ;;
  esac
}

# Autoloaded from $fpath, the file is the body of _keslo; sourced, as from a
# source tree, it registers _keslo for keslo (after compinit).
if [[ $zsh_eval_context[-1] == loadautofunc ]]; then
  _keslo "$@"
else
  compdef _keslo keslo
fi
