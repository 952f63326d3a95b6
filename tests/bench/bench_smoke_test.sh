#!/usr/bin/env bash
# Runs the benchmark harness at its tiny size and checks that it completes and prints its table.
# It never checks a ratio: timings on a shared machine say nothing in a test.
# Usage: bench_smoke_test.sh QUILLFEN_BINARY [TEST_DATA_DIR]
set -euo pipefail
bin=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

out=$("$root/bench/run" --size tiny --bin "$bin" --work "$work" 2>"$work/stderr.txt") || {
  echo "bench/run --size tiny failed:" >&2
  cat "$work/stderr.txt" >&2
  exit 1
}
fail() { echo "bench smoke: $*" >&2; printf '%s\n' "$out" >&2; exit 1; }

grep -q '^| command | floor | tool median | floor median | ratio of medians |' <<<"$out" || fail "no table header"
# validate and update are always built; their rows carry a ratio and a verdict.
for command in validate update; do
  grep -Eq "^\| $command \([0-9.]+ MB\) \| [^|]+ \| [0-9.]+ m?s \| [0-9.]+ m?s \| [0-9.]+ \| .* \| (yes|NO) \|$" <<<"$out" \
    || fail "no timing row for $command"
  grep -Eq "^\| $command \| peak RSS" <<<"$out" || fail "no memory row for $command"
done
# Every benchmark appears, measured or marked as not run.
for command in extract 'decrypt_csv \(' 'encrypt_csv \(' 'update, ' makekeys pack encrypt decrypt; do
  grep -Eq "^\| $command" <<<"$out" || fail "no row for $command"
done
[ -s "$work/json/validate.1.json" ] || fail "no hyperfine export for validate"
[ -s "$work/scaling/scaling.dat" ] || fail "no scaling data"
