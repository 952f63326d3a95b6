#!/bin/bash
# A packed file of 4 GiB under a 300 MB memory limit: one not packed for the key fails at the
# session key without being read; an authentic header over 4 GiB of other data is read in pieces
# within the limit and fails authentication, writing nothing.
# Usage: large_packed_test.sh QUILLFEN TEST_DATA
set -u
quillfen=$(realpath "$1") data=$(realpath "$2")
work=$(mktemp -d) && trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
# A memory limit and AddressSanitizer's shadow memory do not go together.
if grep -q __asan_init "$quillfen"; then echo "skipped: sanitizer build"; exit 0; fi
fail() { echo "FAILED: $*"; exit 1; }
"$quillfen" init demo >/dev/null && "$quillfen" pack demo -pbkf "$data/pair_a/public.qfp" >/dev/null || fail "set-up"
head -c 512 /dev/urandom > demo.qfk && truncate -s 4G demo.qfk
err=$( (ulimit -v 300000; "$quillfen" unpack demo -skf "$data/pair_a/secret.qfs") 2>&1 >/dev/null); status=$?
[ $status -eq 3 ] || fail "foreign 4 GiB file: status $status: $err"
case $err in *"cannot unwrap the session key of 'demo.qfk'"*) ;; *) fail "foreign 4 GiB file: $err" ;; esac
"$quillfen" pack demo -pbkf "$data/pair_a/public.qfp" >/dev/null && truncate -s 4G demo.qfk
err=$( (ulimit -v 300000; "$quillfen" unpack demo -skf "$data/pair_a/secret.qfs") 2>&1 >/dev/null); status=$?
[ $status -eq 3 ] || fail "authentic header over 4 GiB: status $status: $err"
[ "$err" = "quillfen: error: packed ledger 'demo.qfk' fails authentication: it was altered or damaged" ] ||
    fail "authentic header over 4 GiB: $err"
[ ! -e demo.qfl.tmp ] && [ "$(ls)" = "$(printf 'demo.csv\ndemo.qfk\ndemo.qfl')" ] || fail "files left: $(ls)"
echo "ok: a 4 GiB packed file fails at the session key, or authentication within 300 MB"
