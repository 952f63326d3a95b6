#!/usr/bin/env bash
# Lints the manual page with mandoc, style messages included.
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
echo "manpage_test: docs/quillfen.1 is lint clean"
