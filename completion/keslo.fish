# fish completion for keslo
#
#   keslo <TAB>              append, list, extract
#   keslo append <TAB>       file names
#   keslo extract <TAB>      the names stored in ./archive.bin
#
# Installed as keslo.fish in a vendor_completions.d directory, where fish
# looks when it first completes keslo. As in the bash completion: stored
# names come from `keslo list`, and one that holds control bytes or a newline
# is never offered; keslo runs only where a regular archive.bin already
# exists, since any run creates one; a listing that takes longer than a
# moment (another run holding the archive's lock) is given up.

# Whether the command line so far is keslo and the given command word, or
# keslo alone when none is given, with the word under the cursor after them.
function __keslo_after
    set -l words (commandline -opc)
    test (count $words) -eq (math (count $argv) + 1); or return
    test (count $argv) -eq 0; or test "$words[2]" = "$argv[1]"
end

# The names stored in ./archive.bin that may be offered, one a line.
function __keslo_stored_names
    test -f archive.bin; or return
    # fish splits the listing into its lines and keeps the empty ones at its
    # end, which are part of the last name when that name ends in a newline.
    set -l listing
    if command -q timeout
        set listing (timeout 2 keslo list 2>/dev/null); or return
    else
        set listing (command keslo list 2>/dev/null); or return
    end
    # The first line is the heading, in whatever encoding keslo was asked to
    # speak; each name follows on its own line after four spaces. Into a pipe
    # keslo writes names as stored, so a name that holds a newline goes on
    # over more than one line: a line without the four spaces is the rest of
    # the name before it, and neither piece is offered. A name with control
    # bytes (0x00-0x1F, 0x7F, C1 controls in UTF-8) is never put on the command
    # line, where the terminal would obey them. No stored name is empty; an
    # empty line is a piece of one. awk compares bytes, whatever the encoding
    # of the names.
    set -e listing[1]
    test (count $listing) -ge 1; or return
    printf '%s\n' $listing | LC_ALL=C awk '
        function offer() {
            if (kept && name != "" && name !~ /[\001-\037\177]/ && name !~ /\302[\200-\237]/)
                print name
        }
        /^    / { offer(); name = substr($0, 5); kept = 1; next }
        { kept = 0 }
        END { offer() }'
end

complete -c keslo -f
complete -c keslo -n __keslo_after -a 'append list extract'
complete -c keslo -n '__keslo_after append' -F
complete -c keslo -n '__keslo_after extract' -a '(__keslo_stored_names)'
