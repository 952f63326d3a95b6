#!/usr/bin/env bash
# The folders of src/ form layers, and a file includes only headers of its own folder or of a
# folder below it: cli -> operations -> formats -> crypto -> common.
# Usage: layering_test.sh QUILLFEN_BINARY TEST_DATA_DIR  (both unused)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
layers=(cli operations formats crypto common)

rank() {
  local i
  for i in "${!layers[@]}"; do
    [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }
  done
  echo -1
}

status=0
while IFS= read -r file; do
  folder=${file#"$root/src/"}
  folder=${folder%%/*}
  own=$(rank "$folder")
  if [ "$own" -lt 0 ]; then
    echo "layering: $file is in src/$folder, which is no layer (${layers[*]})" >&2
    status=1
    continue
  fi
  while IFS= read -r included; do
    used=$(rank "${included%%/*}")
    if [ "$used" -lt "$own" ]; then
      echo "layering: ${file#"$root/"} ($folder) includes $included, a layer above it" >&2
      status=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find "$root/src" -name '*.cpp' -o -name '*.hpp')
[ "$status" -eq 0 ] && echo "layering: every include points down (${layers[*]})"
exit "$status"
