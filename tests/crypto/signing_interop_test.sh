#!/usr/bin/env bash
# The checkpoint signing pair and the openssl command line read each other's keys: what signkeys
# writes is what openssl writes and reads, and a pair that openssl makes signs checkpoints.
# Usage: signing_interop_test.sh QUILLFEN_BINARY TESTS_DATA_DIR
set -euo pipefail
binary=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
fail() { echo "signing_interop_test: $*" >&2; exit 1; }

"$binary" signkeys >/dev/null
[ "$(stat -c %a signing.qfs)" = 600 ] || fail "signing.qfs is not mode 0600"
openssl pkey -in signing.qfs -noout -text | grep -q '^ED25519 Private-Key' || fail "openssl does not read signing.qfs as Ed25519"
openssl pkey -in signing.qfs -pubout | cmp -s - signing.qfp || fail "signing.qfp is not what openssl pkey -pubout writes"
openssl pkey -in signing.qfs | cmp -s - signing.qfs || fail "signing.qfs is not the PKCS#8 PEM that openssl writes"

# A pair made by openssl alone signs and checks checkpoints.
mkdir peer && cd peer
openssl genpkey -algorithm ed25519 -out signing.qfs 2>/dev/null
openssl pkey -in signing.qfs -pubout -out signing.qfp
"$binary" init demo >/dev/null
"$binary" checkpoint demo >/dev/null || fail "checkpoint refuses a key that openssl made"
out=$("$binary" validate demo 2>&1) || fail "validate with openssl's key: $out"
[ "$out" = "The ledger has been validated with 0 errors" ] || fail "validate with openssl's key said: $out"
# The other pair does not check it.
out=$("$binary" validate demo --checkpointkey ../signing.qfp 2>&1) && fail "another key checked the checkpoint"
grep -q "unknown key" <<<"$out" || fail "another key gave: $out"
echo "signing_interop_test: ok"
