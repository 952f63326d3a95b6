#!/usr/bin/env bash
# Builds the fuzz targets and runs each briefly, seeds first: a crash, a leak or a broken
# property fails the test. Without clang++ the test fails: scripts/setup installs it.
# The fuzz build tree lies beside the binary's build tree, never in the source tree.
# Usage: fuzz_smoke_test.sh QUILLFEN_BINARY TEST_DATA_DIR [SECONDS]  (the data directory is unused)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$(dirname "$1")" && pwd)/fuzz-build
exec "$root/fuzz/run-all" -j2 -b "$build" "${3:-2}"
