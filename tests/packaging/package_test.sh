#!/usr/bin/env bash
# Builds the Debian package from the build tree of the binary under test, checks its files and
# its computed dependencies, and runs the installed binary from the unpacked package.
# Usage: package_test.sh QUILLFEN_BINARY TESTS_DATA_DIR
set -euo pipefail
binary=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
data=$(cd "$2" && pwd)
build=$(dirname "$binary")
root=$(cd "$(dirname "$0")/../.." && pwd)

fail() { echo "package_test: $*" >&2; exit 1; }
for tool in cpack dpkg-deb dpkg-shlibdeps file; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (scripts/setup installs it)"
done
[ -f "$build/CPackConfig.cmake" ] || fail "no CPackConfig.cmake in $build"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if ! cpack -G DEB -B "$scratch/pkg" --config "$build/CPackConfig.cmake" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack failed"
fi
debs=("$scratch"/pkg/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
case $(basename "$deb") in
  quillfen_0.0.2_*.deb) ;;
  *) fail "unexpected package file name $(basename "$deb")" ;;
esac
[ "$(dpkg-deb -f "$deb" Package)" = quillfen ] || fail "wrong package name"
[ "$(dpkg-deb -f "$deb" Version)" = 0.0.2 ] || fail "wrong package version"

# Depends must name the package of every shared library that the binary links.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
package_of() {
  local path=$1 owner
  owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null) || return 1
  owner=${owner%%:*}
  echo "${owner%%,*}"
}
depends_names=" $(sed -E 's/ *\([^)]*\)//g; s/ *[,|] */ /g' <<<"$depends") "
while read -r soname path; do
  pkg=$(package_of "$path") || fail "no Debian package owns $path ($soname)"
  [[ $depends_names == *" $pkg "* ]] || fail "Depends lacks $pkg, which provides $soname"
done < <(ldd "$binary" | awk '$2 == "=>" && $3 ~ /^\// { print $1, $3 }')

dpkg -x "$deb" "$scratch/root"
usr=$scratch/root/usr
for f in bin/quillfen share/man/man1/quillfen.1 share/bash-completion/completions/quillfen \
         share/doc/quillfen/README.md; do
  [ -f "$usr/$f" ] || fail "the package lacks /usr/$f"
done
for doc in "$root"/docs/*.md; do
  cmp -s "$doc" "$usr/share/doc/quillfen/$(basename "$doc")" \
    || fail "the package lacks /usr/share/doc/quillfen/$(basename "$doc") or holds another version"
done
cmp -s "$root/docs/quillfen.1" "$usr/share/man/man1/quillfen.1" || fail "the manual page differs from docs/quillfen.1"
[ -x "$usr/bin/quillfen" ] || fail "/usr/bin/quillfen is not executable"
file "$usr/bin/quillfen" | grep -q 'ELF.*executable.*, stripped' || fail "/usr/bin/quillfen is no stripped executable"

# bash-completion's loader finds the completion under the command's name.
if [ -f /usr/share/bash-completion/bash_completion ]; then
  registered=$(XDG_DATA_DIRS=$usr/share bash -c \
    'source /usr/share/bash-completion/bash_completion; __load_completion quillfen; complete -p quillfen' 2>&1) \
    || fail "bash-completion's loader does not find the completion: $registered"
  [[ $registered == *"-F _quillfen quillfen"* ]] || fail "unexpected completion: $registered"
fi

# The installed binary runs.
version=$("$usr/bin/quillfen" --version)
[ "$version" = 0.0.2 ] || fail "--version printed '$version'"
"$usr/bin/quillfen" --help >/dev/null || fail "--help failed"

# A short cycle with the installed binary: a project, an update, a value encrypted and
# decrypted with a fixture pair, the ledger packed and unpacked, and a tampered ledger.
mkdir "$scratch/work"
cd "$scratch/work"
qf=$usr/bin/quillfen
expect_line() {
  local expected=$1 got
  shift
  got=$("$@") || fail "'$*' failed"
  [ "$got" = "$expected" ] || fail "'$*' printed '$got', not '$expected'"
}
expect_line "The project demo was initialized with 0 errors" "$qf" init demo
printf 'id,name\n1,Ada\n' >demo.csv
expect_line "The ledgerv has been updated with 0 errors" "$qf" update demo
expect_line "The ledger has been validated with 0 errors" "$qf" validate demo
value=$("$qf" encrypt -t Ada -pbkf "$data/pair_a/public.qfp") || fail "encrypt failed"
expect_line "Ada" "$qf" decrypt -t "$value" -skf "$data/pair_a/secret.qfs"
expect_line "The Ledger has been sucessfully packed with 0 errors." "$qf" pack demo -pbkf "$data/pair_a/public.qfp"
mkdir recipient
mv demo.qfk recipient/
(cd recipient && expect_line "The Quillfen has been validated with 0 errors" \
  "$qf" unpack demo -skf "$data/pair_a/secret.qfs")
cmp -s demo.qfl recipient/demo.qfl || fail "unpack did not give back the packed ledger"
sed -i 's/Ada/Eve/' demo.qfl
status=0
"$qf" validate demo >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "validate of a tampered ledger exited $status, not 1"

echo "package_test: $(basename "$deb") is sound"
