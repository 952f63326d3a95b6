# bash completion for quillfen                                   -*- shell-script -*-
#
# Completes the command word, then the project name from the ledgers (*.qfl) in the current
# directory, the options, and file names for the options that take one, preferring the
# suffix that the option usually names.

# Prints the options that COMMAND reads, and those that every command takes.
_quillfen_options()
{
    case $1 in
        pack) echo "-pbkf --publickeyfile" ;;
        unpack) echo "-skf --secretkeyfile --checkpointkey --workers" ;;
        extract) echo "-skf --secretkeyfile -b --block -o --outfile --workers" ;;
        diff) echo "-skf --secretkeyfile -b --block --key --json --workers" ;;
        blame) echo "-b --block --key --json" ;;
        report) echo "-o --outfile -skf --secretkeyfile --checkpointkey" ;;
        update) echo "-m --message -pbkf --publickeyfile --declassify --accept --workers" ;;
        edit) echo "-m --message -skf --secretkeyfile -pbkf --publickeyfile --declassify --accept --workers" ;;
        rekey) echo "-skf --secretkeyfile -pbkf --publickeyfile --accept --workers" ;;
        validate | log) echo "--checkpointkey --json" ;;
        encrypt) echo "-t --text -pbkf --publickeyfile" ;;
        decrypt) echo "-t --text -skf --secretkeyfile" ;;
        decrypt_csv) echo "-i --infile -o --outfile -skf --secretkeyfile --workers" ;;
        encrypt_csv) echo "-i --infile -o --outfile -c --columns -pbkf --publickeyfile --workers" ;;
        makekeys | signkeys) echo "--force" ;;
        checkpoint) echo "--accept --repin" ;;
        init) ;;
        *) echo "-t --text -skf --secretkeyfile -pbkf --publickeyfile -i --infile -o --outfile -b --block -m --message -c --columns --checkpointkey --json --key --force --declassify --accept --repin --workers" ;;
    esac
    echo "-h --help --version"
}

# Names the option that WORD stands for when it takes a value (long options may be shortened
# to any prefix, as the tool allows), or prints nothing.
_quillfen_value_option()
{
    local word=$1 long
    case $word in
        -t | -skf | -pbkf | -i | -o | -b | -m | -c) echo "$word"; return ;;
        --?*)
            for long in --text --secretkeyfile --publickeyfile --infile --outfile --block --message --columns --checkpointkey --key --declassify --workers; do
                if [[ $long == "$word"* ]]; then
                    echo "$long"
                    return
                fi
            done
            ;;
    esac
}

# Sets COMPREPLY to the files under CUR that end in .SUFFIX, and the directories; to every
# file when no name ends in .SUFFIX.
_quillfen_files()
{
    local cur=$1 suffix=$2 IFS=$'\n'
    COMPREPLY=($(compgen -f -X "!*.$suffix" -- "$cur"))
    if [[ ${#COMPREPLY[@]} -eq 0 ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
    else
        COMPREPLY+=($(compgen -d -- "$cur"))
    fi
    compopt -o filenames 2>/dev/null || true
}

# Sets COMPREPLY to the project names under CUR: the files ending in each of SUFFIXES,
# without the suffix.
_quillfen_targets()
{
    local cur=$1 suffix name IFS=$'\n'
    shift
    local -A seen=()
    COMPREPLY=()
    for suffix in "$@"; do
        for name in $(compgen -G "$cur*$suffix"); do
            name=${name%"$suffix"}
            if [[ -z ${seen[$name]+set} ]]; then
                seen[$name]=1
                COMPREPLY+=("$name")
            fi
        done
    done
    compopt -o filenames 2>/dev/null || true
}

# Sets COMPREPLY to the header names of the --infile typed so far that complete the last name
# of the comma-separated list CUR.
_quillfen_columns()
{
    local cur=$1 infile="" i word IFS=$'\n'
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $(_quillfen_value_option "$word") == -i || $(_quillfen_value_option "$word") == --infile ]]; then
            [[ ${COMP_WORDS[i + 1]} == "=" ]] && infile=${COMP_WORDS[i + 2]} || infile=${COMP_WORDS[i + 1]}
        fi
    done
    COMPREPLY=()
    [[ -n $infile && -r $infile ]] || return
    local done_part="" last=$cur
    if [[ $cur == *,* ]]; then
        done_part=${cur%,*},
        last=${cur##*,}
    fi
    local names
    names=$(head -n 1 -- "$infile" | tr -d '\r' | tr ',' '\n')
    COMPREPLY=($(compgen -P "$done_part" -W "$names" -- "$last"))
    compopt -o nospace 2>/dev/null || true
}

_quillfen()
{
    local cur=${COMP_WORDS[COMP_CWORD]} option="" i word
    local commands="pack unpack validate extract update init makekeys encrypt decrypt decrypt_csv log diff encrypt_csv signkeys checkpoint blame report edit rekey"

    # The shell splits "--outfile=name" at the equals sign: complete the value of the option
    # before it.
    if [[ $cur == "=" && $COMP_CWORD -ge 2 ]]; then
        option=$(_quillfen_value_option "${COMP_WORDS[COMP_CWORD - 1]}")
        [[ -n $option ]] && cur=""
    elif [[ $COMP_CWORD -ge 3 && ${COMP_WORDS[COMP_CWORD - 1]} == "=" ]]; then
        option=$(_quillfen_value_option "${COMP_WORDS[COMP_CWORD - 2]}")
    elif [[ $COMP_CWORD -ge 2 ]]; then
        option=$(_quillfen_value_option "${COMP_WORDS[COMP_CWORD - 1]}")
    fi
    case $option in
        --secretkeyfile | -skf) _quillfen_files "$cur" qfs; return ;;
        --publickeyfile | -pbkf | --checkpointkey) _quillfen_files "$cur" qfp; return ;;
        --infile | -i | --outfile | -o) _quillfen_files "$cur" csv; return ;;
        --text | -t | --block | -b | --message | -m | --key | --declassify | --workers) COMPREPLY=(); return ;;
        --columns | -c) _quillfen_columns "$cur"; return ;;
    esac

    # Find the command word and target typed so far, passing over options and their values.
    local positional=() options_end=""
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ -n $options_end || $word != -* ]]; then
            positional+=("$word")
        elif [[ $word == "--" ]]; then
            options_end=1
        elif [[ ${COMP_WORDS[i + 1]} == "=" ]]; then
            ((i += 2))
        elif [[ -n $(_quillfen_value_option "$word") ]]; then
            ((i += 1))
        fi
    done
    local command=${positional[0]-}

    if [[ -z $options_end && $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_quillfen_options "$command")" -- "$cur"))
        return
    fi
    case ${#positional[@]} in
        0) COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
        1)
            case $command in
                update | validate | extract | pack | log | diff | checkpoint | blame | report | edit | rekey) _quillfen_targets "$cur" .qfl ;;
                unpack) _quillfen_targets "$cur" .qfk .qfl ;;
                # A new project's name is made up; offering an existing one would invite
                # replacing its history.
                init) COMPREPLY=() ;;
                *) COMPREPLY=($(compgen -W "$(_quillfen_options "$command")" -- "$cur")) ;;
            esac
            ;;
        *) COMPREPLY=() ;;
    esac
}

complete -F _quillfen quillfen
