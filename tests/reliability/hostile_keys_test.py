#!/usr/bin/python3
"""Key files that parse but whose numbers are hostile, given to every command that reads a key.

Each key is a well-formed PKCS#1 PEM file that the key readers load: a zero or even modulus, an
exponent of 0, 1 or 2, a modulus too short for any padding, a private key whose exponent or
primes do not belong to its modulus. Whatever the key, no command may crash: it completes, or
fails with status 3 and one diagnostic line that quotes no key text, writing nothing. A key
without the modulus and private exponent that the data was made for never decrypts anything:
unpack and decrypt fail, and the cell passes keep every cell as it was. A key that holds them
beside broken CRT values either fails or gives the right plain text, never a wrong one.

Usage: hostile_keys_test.py QUILLFEN TEST_DATA
"""

import base64
import os
import shutil
import subprocess
import sys
import tempfile


def der_len(n):
    if n < 128:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def der_int(v):
    b = v.to_bytes(v.bit_length() // 8 + 1, "big")  # a leading zero keeps it positive
    return b"\x02" + der_len(len(b)) + b


def der_seq(values):
    body = b"".join(der_int(v) for v in values)
    return b"\x30" + der_len(len(body)) + body


def pem(label, values):
    b64 = base64.b64encode(der_seq(values)).decode()
    lines = [b64[i:i + 64] for i in range(0, len(b64), 64)]
    return ("-----BEGIN %s-----\n%s\n-----END %s-----\n" % (label, "\n".join(lines), label)).encode()


def der_integers(der):
    pos, values = 0, []

    def header(pos):
        tag, first = der[pos], der[pos + 1]
        pos += 2
        if first >= 0x80:
            n = first & 0x7F
            first, pos = int.from_bytes(der[pos:pos + n], "big"), pos + n
        return tag, first, pos

    _, _, pos = header(0)
    while pos < len(der):
        _, length, pos = header(pos)
        values.append(int.from_bytes(der[pos:pos + length], "big"))
        pos += length
    return values


def pem_integers(path):
    lines = open(path).read().strip().split("\n")
    return der_integers(base64.b64decode("".join(lines[1:-1])))


def private_values(n, e, d, p, q):
    return [0, n, e, d, p, q, d % (p - 1), d % (q - 1), pow(q, -1, p)]


def hostile_keys(data):
    """(name, label, integers, whether it holds the n and d of pair a) of keys that load."""
    n, e = pem_integers(os.path.join(data, "pair_a", "public.qfp"))
    a = pem_integers(os.path.join(data, "pair_a", "secret.qfs"))
    d, p, q = a[3], a[4], a[5]
    b = pem_integers(os.path.join(data, "pair_b", "secret.qfs"))
    # A complete but tiny key: k = 8 bytes, too short for a PKCS#1 v1.5 block or OAEP.
    tp, tq, te = 4294967291, 4294967279, 65537
    td = pow(te, -1, (tp - 1) * (tq - 1))
    pub = "RSA PUBLIC KEY"
    sec = "RSA PRIVATE KEY"
    return [
        ("zero modulus", pub, [0, 0], False),
        ("modulus one", pub, [1, 65537], False),
        ("even modulus", pub, [n - 1, e], False),
        ("exponent one", pub, [n, 1], False),
        ("exponent two", pub, [n, 2], False),
        ("exponent above the modulus", pub, [n, n + 2], False),
        ("tiny modulus", pub, [tp * tq, te], False),
        ("tiny private key", sec, private_values(tp * tq, te, td, tp, tq), False),
        ("zero private key", sec, [0] * 9, False),
        ("private exponent one", sec, [0, n, e, 1, p, q, 1, 1, pow(q, -1, p)], False),
        ("even modulus private", sec, [0, n - 1, e, d, p, q, d % (p - 1), d % (q - 1), pow(q, -1, p)], False),
        ("primes of another pair", sec, private_values(n, e, d, b[4], b[5]), True),
        ("CRT values zero", sec, [0, n, e, d, p, q, 0, 0, 0], True),
    ]


class Runner:
    def __init__(self, binary, data):
        self.binary = binary
        self.data = data
        self.env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1")

    def run(self, args, cwd):
        return subprocess.run([self.binary] + args, cwd=cwd, env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True)


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    tool = Runner(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
    data = tool.data
    failures, checks = [], 0
    with tempfile.TemporaryDirectory(prefix="qf-keys.") as work:
        # A project packed for pair a, whose snapshot holds a cell encrypted for pair a.
        template = os.path.join(work, "template")
        os.mkdir(template)
        tool.run(["init", "demo"], template)
        value = tool.run(["encrypt", "-t", "hidden", "-pbkf", os.path.join(data, "pair_a", "public.qfp")],
                         template).stdout.decode().strip()
        csv = ("id,secret\r\n1,%s\r\n" % value).encode()
        for name in ("demo.csv", "in.csv"):
            with open(os.path.join(template, name), "wb") as f:
                f.write(csv)
        tool.run(["update", "demo"], template)
        tool.run(["pack", "demo", "-pbkf", os.path.join(data, "pair_a", "public.qfp")], template)
        ledger_size = os.path.getsize(os.path.join(template, "demo.qfl"))

        # (command with the key file K, whether it must fail)
        commands = [
            (["encrypt", "-t", "abc", "-pbkf", "K"], False),
            (["pack", "demo", "-pbkf", "K"], False),
            (["decrypt", "-t", value, "-skf", "K"], True),
            (["unpack", "demo", "-skf", "K"], True),
            (["decrypt_csv", "-i", "in.csv", "-skf", "K"], False),
            (["extract", "demo", "-skf", "K"], False),
        ]
        plain = b"id,secret\r\n1,hidden\r\n"
        for key_name, label, values, owns_data in hostile_keys(data):
            key_bytes = pem(label, values)
            body_lines = [l for l in key_bytes.decode().split("\n")[1:-2] if len(l) >= 16]
            for args, must_fail in commands:
                d = os.path.join(work, "run")
                shutil.copytree(template, d)
                with open(os.path.join(d, "K"), "wb") as f:
                    f.write(key_bytes)
                if args[0] == "pack":
                    os.remove(os.path.join(d, "demo.qfk"))
                if args[0] == "unpack":
                    os.remove(os.path.join(d, "demo.qfl"))
                    os.remove(os.path.join(d, "demo.csv"))
                before = {n: open(os.path.join(d, n), "rb").read() for n in os.listdir(d)}
                p = tool.run(args, d)
                out, err = p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")
                where = "%s with %s" % (args[0], key_name)
                checks += 1
                problems = []
                after = sorted(os.listdir(d))
                if p.returncode not in (0, 3):
                    problems.append("status %d: %s" % (p.returncode, err[-400:]))
                elif p.returncode == 3:
                    if not err.startswith("quillfen: error: ") or err.count("\n") != 1 or out:
                        problems.append("not one diagnostic line alone: %r %r" % (out, err))
                    if any(line in err for line in body_lines):
                        problems.append("the diagnostic quotes the key file")
                    if after != sorted(before):
                        problems.append("files changed: %s" % after)
                    for n, content in before.items():
                        if open(os.path.join(d, n), "rb").read() != content:
                            problems.append("%s changed" % n)
                else:
                    if must_fail and not owns_data:
                        problems.append("succeeded: %r" % out)
                    if args[0] == "decrypt" and out != "hidden\n":
                        problems.append("a wrong plain text: %r" % out)
                    if args[0] == "encrypt":
                        k = (values[0].bit_length() + 7) // 8
                        if len(base64.b64decode(out.strip())) != k:
                            problems.append("a value of the wrong length: %r" % out)
                    if args[0] == "pack":
                        k = (values[1 if label.endswith("PRIVATE KEY") else 0].bit_length() + 7) // 8
                        if os.path.getsize(os.path.join(d, "demo.qfk")) != k + 32 + ledger_size:
                            problems.append("a packed file of the wrong length")
                    if args[0] in ("decrypt_csv", "extract"):
                        written = os.path.join(d, "outfile.csv" if args[0] == "decrypt_csv" else "demo.csv")
                        if open(written, "rb").read() not in ((csv, plain) if owns_data else (csv,)):
                            problems.append("a cell came out wrong")
                # Encrypting for a key that hides nothing, or that nothing decrypts under, is refused.
                refusals = {"exponent one": "its public exponent is 1", "exponent two": "its public exponent is even"}
                if args[0] in ("encrypt", "pack") and key_name in refusals:
                    if p.returncode != 3 or refusals[key_name] not in err:
                        problems.append("not refused: %d %r" % (p.returncode, err))
                for problem in problems:
                    failures.append("%s: %s" % (where, problem))
                print("%-4s %-12s %-28s status %d" % ("FAIL" if problems else "ok", args[0], key_name, p.returncode))
                shutil.rmtree(d)
        # A short modulus that still works earns a warning, and the run goes on.
        small = os.path.join(data, "small", "public_512.qfp")
        p = tool.run(["encrypt", "-t", "abc", "-pbkf", small], work)
        checks += 1
        warning = "quillfen: warning: the key in '%s' has a modulus of 512 bits; below 2048 bits RSA can be broken\n"
        if p.returncode != 0 or p.stderr.decode() != warning % small or len(p.stdout.strip()) != 88:
            failures.append("encrypt with a 512-bit key: %d %r" % (p.returncode, p.stderr))
    for f in failures:
        print("FAIL " + f)
    print("%d passed, %d failed" % (checks - len({f.split(":")[0] for f in failures}),
                                    len({f.split(":")[0] for f in failures})))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
