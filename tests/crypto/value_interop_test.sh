#!/usr/bin/env bash
# The binary's key and value commands against the openssl command-line tool, both ways.
# Usage: value_interop_test.sh <quillfen binary> <tests/data directory>
set -uo pipefail

bin=$(realpath "$1") || exit 1
data=$(realpath "$2") || exit 1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
cp "$data/pair_a/public.qfp" a.qfp && cp "$data/pair_a/secret.qfs" a.qfs && cp "$data/pair_b/secret.qfs" b.qfs || exit 1

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# run ARGS...: runs the binary; sets $status, $out and $err.
run() {
    "$bin" "$@" >out.txt 2>err.txt
    status=$?
    out=$(cat out.txt)
    err=$(cat err.txt)
}

# expect_failure NAME FRAGMENT: the last run failed with status 3, printed nothing, and said FRAGMENT.
expect_failure() {
    [[ $status == 3 ]] || fail "$1: status $status, expected 3"
    [[ -z $out ]] || fail "$1: printed '$out'"
    [[ $err == "quillfen: error: "*"$2"* ]] || fail "$1: diagnostic '$err' lacks '$2'"
}

# A value the tool makes opens with openssl pkeyutl.
run encrypt -t "from quillfen" -pbkf a.qfp
[[ $status == 0 && ${#out} == 684 ]] || fail "encrypt: status $status, ${#out} characters"
printf '%s' "$out" | base64 -d >value.bin
plain=$(openssl pkeyutl -decrypt -inkey a.qfs -pkeyopt rsa_padding_mode:pkcs1 -in value.bin)
[[ $plain == "from quillfen" ]] || fail "openssl decrypted '$plain'"

# A value openssl makes opens with the tool, also split into lines and padded with no-break spaces.
printf 'from openssl' >message.txt
openssl pkeyutl -encrypt -pubin -inkey a.qfp -pkeyopt rsa_padding_mode:pkcs1 -in message.txt -out cipher.bin
run decrypt -t "$(base64 -w 0 cipher.bin)" -skf a.qfs
[[ $status == 0 && $out == "from openssl" ]] || fail "decrypt of openssl's value: status $status, '$out' $err"
run decrypt -t $'\u00a0'"$(base64 -w 64 cipher.bin)"$'\u00a0' -skf a.qfs
[[ $status == 0 && $out == "from openssl" ]] || fail "decrypt of a wrapped value: status $status, '$out' $err"
run decrypt demo -t "$(base64 -w 0 cipher.bin)" -skf a.qfs
[[ $status == 0 && $out == "from openssl" ]] || fail "a target changes decrypt: status $status, '$out'"

# The empty text, and the limit of 501 characters.
run encrypt -t "" -pbkf a.qfp
value=$out
run decrypt -t "$value" -skf a.qfs
[[ $status == 0 && -z $out && $(cat out.txt | od -An -c | tr -d ' ') == '\n' ]] || fail "empty text: '$out'"
run encrypt -t "$(printf 'x%.0s' {1..501})" -pbkf a.qfp
[[ $status == 0 ]] || fail "501 characters refused: $err"
run encrypt -t "$(printf 'x%.0s' {1..502})" -pbkf a.qfp
expect_failure "502 characters" "holds at most 501"
run encrypt -t $'caf\u00e9' -pbkf missing.qfp
expect_failure "non-ASCII text" "outside ASCII"

# Wrong key files.
run encrypt -t abc -pbkf a.qfs
expect_failure "private key as -pbkf" "cannot load public key 'a.qfs': no RSA PUBLIC KEY block"
run decrypt -t "$value" -skf a.qfp
expect_failure "public key as -skf" "cannot load private key 'a.qfp': no RSA PRIVATE KEY block"
# pair_b's modulus is the larger, so a value for pair_a always reaches the padding check.
run decrypt -t "$value" -skf b.qfs
expect_failure "value of another pair" "it is not a value encrypted for private key 'b.qfs', or it is damaged"
run decrypt -t "${value%=}" -skf a.qfs
expect_failure "final '=' removed" "it is not a value encrypted for private key 'a.qfs', or it is damaged"

# An encrypted key ends the run at once: no terminal, standard input closed.
openssl rsa -in a.qfs -traditional -aes256 -passout pass:pw -out encrypted.qfs 2>/dev/null
timeout 30 setsid "$bin" decrypt -t "$value" -skf encrypted.qfs <&- >out.txt 2>err.txt
status=$?
out=$(cat out.txt)
err=$(cat err.txt)
expect_failure "encrypted private key" "protected by a passphrase"

# makekeys: one fresh pair, the options ignored, an existing wide secret key narrowed.
mkdir keys
printf 'old' >keys/secret.qfs
chmod 0644 keys/secret.qfs
(cd keys && "$bin" makekeys --force -pbkf other.qfp -skf other.qfs >../out.txt 2>../err.txt)
status=$?
[[ $status == 0 ]] || fail "makekeys: status $status $(cat err.txt)"
[[ $(cat out.txt) == "Public key and secret keys will be written to the current directory" ]] ||
    fail "makekeys printed '$(cat out.txt)'"
[[ $(ls keys | tr '\n' ' ') == "public.qfp secret.qfs " ]] || fail "makekeys left: $(ls keys)"
[[ $(stat -c %a keys/secret.qfs) == 600 ]] || fail "secret.qfs mode $(stat -c %a keys/secret.qfs)"
openssl rsa -in keys/secret.qfs -check -noout >/dev/null 2>&1 || fail "openssl finds secret.qfs unsound"
[[ $(openssl rsa -in keys/secret.qfs -text -noout 2>/dev/null | head -1) == *"4096 bit"* ]] ||
    fail "secret.qfs is not a 4096-bit key"
[[ $(openssl rsa -RSAPublicKey_in -in keys/public.qfp -modulus -noout 2>/dev/null) == \
    "$(openssl rsa -in keys/secret.qfs -modulus -noout 2>/dev/null)" ]] || fail "the two key files differ in modulus"
run encrypt -t "new pair" -pbkf keys/public.qfp
run decrypt -t "$out" -skf keys/secret.qfs
[[ $status == 0 && $out == "new pair" ]] || fail "new pair round trip: '$out' $err"
run decrypt -t "$value" -skf keys/secret.qfs
# Below the new modulus or not, depending on the draw: either way it must fail.
expect_failure "old value under the new pair" "cannot decrypt the value: "

# Cells encrypted by encrypt_csv and by update open with openssl pkeyutl and with decrypt.
# opens_with_openssl NAME VALUE PLAIN
opens_with_openssl() {
    printf '%s' "$2" | base64 -d >cell.bin
    local plain
    plain=$(openssl pkeyutl -decrypt -inkey a.qfs -pkeyopt rsa_padding_mode:pkcs1 -in cell.bin)
    [[ $plain == "$3" ]] || fail "$1: openssl decrypted '$plain'"
    run decrypt -t "$2" -skf a.qfs
    [[ $status == 0 && $out == "$3" ]] || fail "$1: decrypt gave '$out' $err"
}
printf 'name,card\r\nAnn,4111-1111\r\n' >table.csv
run encrypt_csv -i table.csv -o sealed.csv --columns card -pbkf a.qfp
[[ $status == 0 && -z $out && -z $err ]] || fail "encrypt_csv: status $status '$out' '$err'"
opens_with_openssl "encrypt_csv" "$(sed -n '2s/^Ann,\(.*\)\r$/\1/p' sealed.csv)" "4111-1111"
mkdir cycle && cp a.qfp cycle/public.qfp && cp sealed.csv cycle/demo.csv
(cd cycle && "$bin" init demo >/dev/null && cp ../sealed.csv demo.csv && "$bin" update demo >/dev/null &&
    printf 'name,card\nAnn,4111-1111\nBob,"5500,0000"\n' >demo.csv && "$bin" update demo >/dev/null 2>err.txt) ||
    fail "update cycle failed"
[[ $(cat cycle/err.txt) == "quillfen: encrypted 2 cells before storing the snapshot: 2 in column 2 'card'" ]] ||
    fail "update reported '$(cat cycle/err.txt)'"
last=$(tail -c 4000 cycle/demo.qfl)
bob=$(printf '%s' "$last" | grep -o 'Bob,[A-Za-z0-9+/=]*' | cut -d, -f2)
opens_with_openssl "update" "$bob" "5500,0000"

# Any number of --workers writes the bytes one writes, and what it encrypts opens with openssl.
{
    printf 'name,card,note\r\n'
    for i in $(seq 1 40); do
        printf 'n%d,%s,plain %d\r\n' "$i" "$(openssl pkeyutl -encrypt -pubin -inkey a.qfp -pkeyopt rsa_padding_mode:pkcs1 \
            -in <(printf 'card %d' "$i") | base64 -w 0)" "$i"
    done
} >many.csv
run decrypt_csv -i many.csv -o plain1.csv -skf a.qfs --workers 1
[[ $status == 0 && $(sed -n '41p' plain1.csv) == $'n40,card 40,plain 40\r' ]] || fail "decrypt_csv --workers 1: $err"
for workers in 2 7; do
    run decrypt_csv -i many.csv -o "plain$workers.csv" -skf a.qfs --workers "$workers"
    cmp -s plain1.csv "plain$workers.csv" || fail "decrypt_csv --workers $workers differs from one worker"
    run encrypt_csv -i plain1.csv -o "sealed$workers.csv" --columns card -pbkf a.qfp --workers "$workers"
    opens_with_openssl "encrypt_csv --workers $workers" "$(sed -n '30s/^n29,\([^,]*\),.*$/\1/p' "sealed$workers.csv")" "card 29"
done
for workers in 0 -1 x 1.5 ""; do
    run decrypt_csv -i many.csv -o none.csv -skf a.qfs --workers="$workers"
    [[ $status == 2 && $err == *"argument --workers: expected a number of threads, 1 or more"* && ! -e none.csv ]] ||
        fail "--workers '$workers': status $status, '$err'"
done

if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all checks passed"
