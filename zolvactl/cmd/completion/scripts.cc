/*
 * Returns the shell code that connects bash, zsh and fish to the tool's own completion. The three
 * scripts take the same path: they pass the words before the cursor and the current word to the
 * request, split its output into lines, take the last line (":4", say) as the directive and offer
 * the rest as candidates. A directive that is not a number counts as 0. A change to the format of
 * the answer therefore has to be made in all three.
 */
#include "zolvactl/cmd/completion/scripts.h"

namespace zolvactl::cmd {

// Directive bits (see utils/completion.h): 1 error, 2 no blank, 4 no file names.

std::string BashCompletionScript() {
  // Bash hands over words as typed, so they are unquoted before the request and the candidates
  // quoted again afterwards: a\&b is asked as a&b and returns to the line as a\&b. Inside double
  // quotes a backslash is dropped only before $, a backquote, a double quote or another backslash;
  // inside single quotes it stays. Candidates that do not begin with the unquoted current word are
  // filtered out here.
  return R"BASH(# bash completion for zolvactl
# Load it with: source <(zolvactl completion bash)

# A word of the line as the command receives it: its quotes and backslashes taken away.
__zolvactl_dequote()
{
    local in=$1 out="" c quote=""
    while [[ -n $in ]]; do
        c=${in:0:1}
        in=${in:1}
        if [[ $quote == "'" ]]; then
            [[ $c == "'" ]] && { quote=""; continue; }
        elif [[ $quote == '"' ]]; then
            [[ $c == '"' ]] && { quote=""; continue; }
            if [[ $c == '\' && $in == [\$\`\"\\]* ]]; then
                c=${in:0:1}
                in=${in:1}
            fi
        elif [[ $c == "'" || $c == '"' ]]; then
            quote=$c
            continue
        elif [[ $c == '\' && -n $in ]]; then
            c=${in:0:1}
            in=${in:1}
        fi
        out+=$c
    done
    printf '%s' "$out"
}

__zolvactl_complete()
{
    local cur word
    cur=$(__zolvactl_dequote "${COMP_WORDS[COMP_CWORD]}")
    local -a before=()
    for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        before+=("$(__zolvactl_dequote "$word")")
    done
    local out
    out=$("${COMP_WORDS[0]}" __complete "${before[@]}" "$cur" 2>/dev/null) || return 0
    local -a lines=()
    mapfile -t lines <<< "$out"
    (( ${#lines[@]} > 0 )) || return 0
    local last=${lines[${#lines[@]}-1]}
    unset 'lines[${#lines[@]}-1]'
    local directive=${last#:}
    [[ $directive =~ ^[0-9]+$ ]] || directive=0
    (( directive & 1 )) && return 0

    # Each candidate goes into the line quoted for the shell: a device path's "&" or "\" is
    # part of the word, not a command separator or an escape.
    COMPREPLY=()
    local line
    for line in "${lines[@]}"; do
        line=${line%%$'\t'*}
        [[ -n $line && $line == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$line")")
    done
    if (( directive & 2 )); then
        compopt -o nospace 2>/dev/null
    fi
    if (( ${#COMPREPLY[@]} == 0 && !(directive & 4) )); then
        compopt -o default 2>/dev/null
    fi
    return 0
}

complete -o nosort -F __zolvactl_complete zolvactl 2>/dev/null ||
    complete -F __zolvactl_complete zolvactl
)BASH";
}

// The function _describe splits a candidate into name and description at the first bare colon, so
// colons in the name are escaped: "nqn.x:y", a tab and "disk" become "nqn.x\:y:disk".
std::string ZshCompletionScript() {
  // The #compdef line must stay the very first of the output, as zsh looks for it there when it
  // loads the script from fpath. The test at the end serves both ways of loading: an autoloaded
  // file completes at once, a sourced one only registers the function.
  return R"ZSH(#compdef zolvactl
# zsh completion for zolvactl
# Load it with: source <(zolvactl completion zsh)

_zolvactl()
{
    local current=${words[CURRENT]}
    local -a before lines candidates
    before=("${(@)words[2,CURRENT-1]}")
    local out
    out=$(${words[1]} __complete "${(@)before}" "$current" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    (( ${#lines} > 0 )) || return 1
    local directive=${lines[-1]#:}
    lines=("${(@)lines[1,-2]}")
    [[ $directive == <-> ]] || directive=0
    (( directive & 1 )) && return 1

    local line name
    for line in "${lines[@]}"; do
        name=${line%%$'\t'*}
        [[ -n $name ]] || continue
        if [[ $line == *$'\t'* ]]; then
            candidates+=("${name//:/\\:}:${line#*$'\t'}")
        else
            candidates+=("${name//:/\\:}")
        fi
    done
    if (( ${#candidates} > 0 )); then
        if (( directive & 2 )); then
            _describe -t zolvactl zolvactl candidates -S ''
        else
            _describe -t zolvactl zolvactl candidates
        fi
        return
    fi
    (( directive & 4 )) && return 1
    _files
}

if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
    _zolvactl "$@"
else
    compdef _zolvactl zolvactl
fi
)ZSH";
}

// The program name is taken off the words before the cursor and used to run the request; the
// current word is quoted so that it is passed even when empty.
std::string FishCompletionScript() {
  // Earlier completions of the command are erased first, so loading the script twice does not
  // double them. The -f turns off fish's own file names, which is why the function adds paths
  // itself when nothing was shown and bit 4 is clear. Bit 2 is not looked at.
  return R"FISH(# fish completion for zolvactl
# Load it with: zolvactl completion fish | source

function __zolvactl_complete
    set -l before (commandline -opc)
    set -l program $before[1]
    set -e before[1]
    set -l current (commandline -ct)
    set -l out ($program __complete $before "$current" 2>/dev/null)
    or return
    test (count $out) -gt 0; or return
    set -l directive (string replace -r '^:' '' -- $out[-1])
    set -e out[-1]
    string match -qr '^[0-9]+$' -- $directive; or set directive 0
    test (math "bitand($directive, 1)") -eq 0; or return
    set -l shown 0
    for line in $out
        if test -n "$line"
            echo $line
            set shown 1
        end
    end
    if test $shown -eq 0; and test (math "bitand($directive, 4)") -eq 0
        __fish_complete_path "$current"
    end
end

complete -c zolvactl -e
complete -c zolvactl -f -a '(__zolvactl_complete)'
)FISH";
}

}  // namespace zolvactl::cmd
