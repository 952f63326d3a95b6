#!/usr/bin/env bash
# The folders of src/ form layers, and a file includes only headers of its own folder or of a
# folder below it: cli -> operations -> formats -> crypto -> common. Within that, the components
# of src/ (a header and its source, src/x/y.hpp and src/x/y.cpp) include each other in no loop,
# and a file of operations/ includes no header of another operations family.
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
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
while IFS= read -r file; do
  relative=${file#"$root/src/"}
  folder=${relative%%/*}
  component=${relative%.*}
  own=$(rank "$folder")
  if [ "$own" -lt 0 ]; then
    echo "layering: $file is in src/$folder, which is no layer (${layers[*]})" >&2
    status=1
    continue
  fi
  echo "$component $component" >>"$edges"
  while IFS= read -r included; do
    used=$(rank "${included%%/*}")
    if [ "$used" -lt "$own" ]; then
      echo "layering: ${file#"$root/"} ($folder) includes $included, a layer above it" >&2
      status=1
    fi
    if [ "$folder" = operations ] && [ "${included%%/*}" = operations ] && [ "${included%.*}" != "$component" ]; then
      echo "layering: ${file#"$root/"} includes $included, the header of another operations family" >&2
      status=1
    fi
    if [ -e "$root/src/$included" ] && [ "${included%.*}" != "$component" ]; then
      echo "$component ${included%.*}" >>"$edges"
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find "$root/src" -name '*.cpp' -o -name '*.hpp')

# tsort names every loop it finds in the graph of components, each edge from includer to included.
if ! loops=$(tsort "$edges" 2>&1 >/dev/null); then
  echo "layering: the components of src/ include each other in a loop:" >&2
  echo "$loops" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "layering: every include points down, in no loop, and no operations family includes another (${layers[*]})"
exit "$status"
