#!/usr/bin/env bash
# Drives the bash completion function as the shell would, in a scratch directory, and checks
# what it offers for a table of command lines.
# Usage: completion_test.sh QUILLFEN_BINARY TESTS_DATA_DIR
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
binary=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
# shellcheck source=../../completion/quillfen.bash
source "$root/completion/quillfen.bash"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
mkdir keys sub
printf 'name,card,card2\r\nAnn,1,2\r\n' >table.csv
touch demo.qfl demo.csv other.qfl packed.qfk public.qfp secret.qfs mine.qfs "my key.qfs" \
  data.csv notes.txt keys/k.pem sub/x.qfl

failures=0 passed=0

# Completes LINE with the cursor at its end and compares the offers with EXPECTED, both sorted
# ("|" between offers). The shell splits words at spaces and at "=", and an "=" is a word of its own.
check() {
  local line=$1 expected=$2 split got
  split=${line//=/ = }
  read -ra COMP_WORDS <<<"$split"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  _quillfen quillfen "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd'|')
  expected=$(tr '|' '\n' <<<"$expected" | LC_ALL=C sort | paste -sd'|')
  if [[ $got == "$expected" ]]; then
    passed=$((passed + 1))
  else
    failures=$((failures + 1))
    printf 'FAIL: "%s"\n  expected: %s\n  got:      %s\n' "$line" "$expected" "$got" >&2
  fi
}

# The command words and options are those that the binary's help lists, so the offers cannot fall
# behind the binary.
help=$("$binary" --help)
all_commands=$(sed -n '/^commands:/,$p' <<<"$help" | sed -n 's/^  \([a-z_]\+\) .*/\1/p' | paste -sd'|')
help_options=$(sed -n '/^options:/,/^$/p' <<<"$help" | grep -oE '^  (-[a-z]+, )?--[a-z]+' \
  | grep -oE -- '-+[a-z]+' | paste -sd'|')
[ "$(tr '|' ' ' <<<"$all_commands" | wc -w)" -ge 10 ] || { echo "completion_test: cannot read the commands from --help" >&2; exit 1; }
[ "$(tr '|' ' ' <<<"$help_options" | wc -w)" -ge 10 ] || { echo "completion_test: cannot read the options from --help" >&2; exit 1; }
common="--help|--version|-h"

# Command words, also after options and their values.
check "quillfen " "$all_commands"
check "quillfen de" "decrypt|decrypt_csv"
check "quillfen en" "encrypt|encrypt_csv"
check "quillfen -skf mine.qfs va" "validate"
check "quillfen --sec=mine.qfs -t x u" "unpack|update"
check "quillfen -- " "$all_commands"

# Targets: ledgers without their suffix; packed ledgers too for unpack; none for a new project.
check "quillfen validate " "demo|other"
check "quillfen update d" "demo"
check "quillfen log " "demo|other"
check "quillfen diff -b -1 " "demo|other"
check "quillfen --sec mine.qfs extract " "demo|other"
check "quillfen extract --secretkeyfile=mine.qfs " "demo|other"
check "quillfen unpack " "demo|other|packed"
check "quillfen pack sub/" "sub/x"
check "quillfen init " ""
check "quillfen validate demo " ""

# Options, those that the command reads first.
check "quillfen -" "$common|--accept|--block|--checkpointkey|--columns|--declassify|--force|--infile|--json|--key|--message|--outfile|--publickeyfile|--repin|--secretkeyfile|--text|--workers|-b|-c|-i|-m|-o|-pbkf|-skf|-t"
check "quillfen encrypt_csv " "$common|--columns|--infile|--outfile|--publickeyfile|--workers|-c|-i|-o|-pbkf"
check "quillfen update demo -" "$common|--accept|--declassify|--message|--publickeyfile|--workers|-m|-pbkf"
check "quillfen encrypt -" "$common|--publickeyfile|--text|-pbkf|-t"
check "quillfen encrypt --te" "--text"
check "quillfen decrypt_csv " "$common|--infile|--outfile|--secretkeyfile|--workers|-i|-o|-skf"
check "quillfen validate demo -" "$common|--checkpointkey|--json"
check "quillfen checkpoint " "demo|other"
check "quillfen signkeys -" "$common|--force"
check "quillfen makekeys --f" "--force"
check "quillfen validate demo --checkpointkey " "keys|public.qfp|sub"
check "quillfen unpack demo --ch=" "keys|public.qfp|sub"
check "quillfen unpack demo --s" "--secretkeyfile"
check "quillfen extract demo -" "$common|--block|--outfile|--secretkeyfile|--workers|-b|-o|-skf"
check "quillfen diff demo -" "$common|--block|--json|--key|--secretkeyfile|--workers|-b|-skf"
check "quillfen rekey demo -" "$common|--accept|--publickeyfile|--secretkeyfile|--workers|-pbkf|-skf"
check "quillfen log demo -" "$common|--checkpointkey|--json"
check "quillfen blame demo -" "$common|--block|--json|--key|-b"
check "quillfen report demo -" "$common|--checkpointkey|--outfile|--secretkeyfile|-o|-skf"
check "quillfen blame " "demo|other"
check "quillfen diff demo --key " ""

# File names after the options that take one: the usual suffix and directories, or every file
# when no name has the suffix.
check "quillfen extract -skf " "keys|mine.qfs|my key.qfs|secret.qfs|sub"
check "quillfen extract --secret m" "mine.qfs|my key.qfs"
check "quillfen unpack demo -skf=s" "secret.qfs|sub"
check "quillfen pack demo --publickeyfile " "keys|public.qfp|sub"
check "quillfen pack demo --pub=" "keys|public.qfp|sub"
check "quillfen decrypt_csv -i " "data.csv|demo.csv|keys|sub|table.csv"
check "quillfen decrypt_csv -i data.csv --outfile=d" "data.csv|demo.csv"
check "quillfen decrypt_csv -o n" "notes.txt"
check "quillfen decrypt -skf keys/" "keys/k.pem"

# Column names come from the header of the --infile typed so far, one after another.
check "quillfen encrypt_csv -i table.csv -c " "card|card2|name"
check "quillfen encrypt_csv --infile=table.csv --columns=ca" "card|card2"
check "quillfen encrypt_csv -i table.csv -c name,c" "name,card|name,card2"
check "quillfen encrypt_csv -c " ""

# Free text is not completed.
check "quillfen encrypt -t " ""
check "quillfen encrypt --text=" ""
check "quillfen extract demo --block " ""
check "quillfen update demo -m " ""
check "quillfen extract demo -b 2 -o " "data.csv|demo.csv|keys|sub|table.csv"

# The completion offers every option that the binary's help lists.
check "quillfen -" "$help_options"

echo "$passed passed, $failures failed"
[[ $failures -eq 0 ]]
