#!/usr/bin/env bash
# Builds the fuzz targets and runs each briefly, seeds first: a crash, a leak or a broken
# property fails the test. Without clang++ the test fails: scripts/setup installs it.
# Usage: fuzz_smoke_test.sh QUILLFEN_BINARY TEST_DATA_DIR [SECONDS]  (the first two are unused)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec "$root/fuzz/run-all" -j2 "${3:-2}"
