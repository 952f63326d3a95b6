#!/usr/bin/env bash
# Lints the manual page with mandoc, style messages included, and checks that it documents
# every option and command that the binary's help lists.
# Usage: manpage_test.sh QUILLFEN_BINARY TESTS_DATA_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
page=$root/docs/quillfen.1

if ! command -v mandoc >/dev/null 2>&1; then
  echo "manpage_test: mandoc is not installed (scripts/setup installs it)" >&2
  exit 1
fi

# Cross-references to pages that this machine lacks, and a stale manual database, depend on
# what is installed here rather than on the page, so they are left out.
messages=$(mandoc -T lint -W style "$page" 2>&1 \
  | grep -v -e 'referenced manual not found' -e 'mandoc\.db' || true)
if [ -n "$messages" ]; then
  echo "manpage_test: mandoc lint found problems in docs/quillfen.1:" >&2
  echo "$messages" >&2
  exit 1
fi

help=$("$1" --help)
options=$(sed -n '/^options:/,/^$/p' <<<"$help" | grep -oE '^  (-[a-z]+, )?--[a-z]+' | grep -oE -- '-+[a-z]+')
commands=$(sed -n '/^commands:/,$p' <<<"$help" | sed -n 's/^  \([a-z_]\+\) .*/\1/p')
[ "$(wc -w <<<"$options")" -ge 10 ] || { echo "manpage_test: cannot read the options from --help" >&2; exit 1; }
[ "$(wc -w <<<"$commands")" -ge 10 ] || { echo "manpage_test: cannot read the commands from --help" >&2; exit 1; }
missing=()
for option in $options; do
  macro="Fl ${option#-}"
  [[ $option == --* ]] && macro="Fl Fl ${option#--}"
  grep -q "^\.It .*$macro\b" "$page" || missing+=("option $option")
done
for command in $commands; do
  grep -q "^\.It Cm $command\b" "$page" || missing+=("command $command")
done
if [ ${#missing[@]} -gt 0 ]; then
  printf 'manpage_test: docs/quillfen.1 does not describe the %s\n' "${missing[@]}" >&2
  exit 1
fi
echo "manpage_test: docs/quillfen.1 is lint clean and describes $(wc -w <<<"$options") options and $(wc -w <<<"$commands") commands"
