#!/usr/bin/env python3
"""Progress on a terminal: a long decrypt_csv shows it on standard error when that is a terminal and
clears it at the end; standard output never carries it, and without a terminal nothing changes.
Usage: progress_line_test.py <quillfen binary> <tests/data directory>"""

import os
import pty
import shutil
import subprocess
import sys
import tempfile

BIN = os.path.abspath(sys.argv[1])
DATA = os.path.abspath(sys.argv[2])


def run_on_terminal(args, cwd):
    """Runs with standard error on a pseudo-terminal; returns (status, stdout bytes, terminal bytes)."""
    leader, follower = pty.openpty()
    proc = subprocess.Popen(args, cwd=cwd, stdout=subprocess.PIPE, stderr=follower, stdin=subprocess.DEVNULL)
    os.close(follower)
    shown = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    out = proc.stdout.read()
    status = proc.wait()
    os.close(leader)
    return status, out, shown


def main():
    work = tempfile.mkdtemp()
    try:
        shutil.copy(os.path.join(DATA, "pair_a", "public.qfp"), os.path.join(work, "public.qfp"))
        shutil.copy(os.path.join(DATA, "pair_a", "secret.qfs"), os.path.join(work, "secret.qfs"))
        with open(os.path.join(work, "plain.csv"), "w") as f:
            f.write("name,card\n" + "".join(f"n{i},{i * 7919}\n" for i in range(600)))
        subprocess.run([BIN, "encrypt_csv", "-i", "plain.csv", "-o", "sealed.csv", "-c", "card"], cwd=work, check=True)
        failures = []

        quiet = subprocess.run([BIN, "decrypt_csv", "-i", "sealed.csv", "-o", "quiet.csv", "--workers", "1"], cwd=work,
                               capture_output=True)
        if quiet.returncode != 0 or quiet.stdout or quiet.stderr:
            failures.append(f"without a terminal: status {quiet.returncode}, {quiet.stdout!r}, {quiet.stderr!r}")

        status, out, shown = run_on_terminal(
            [BIN, "decrypt_csv", "-i", "sealed.csv", "-o", "shown.csv", "--workers", "1"], work)
        if status != 0 or out:
            failures.append(f"on a terminal: status {status}, standard output {out!r}")
        # 600 RSA-4096 private operations last well over a second on one thread.
        if b"quillfen: decrypting cells: " not in shown or b" records" not in shown:
            failures.append(f"on a terminal, no progress shown: {shown[:200]!r}")
        if not shown.endswith(b"\r\x1b[K"):
            failures.append(f"on a terminal, the line is not cleared at the end: {shown[-80:]!r}")
        with open(os.path.join(work, "quiet.csv"), "rb") as a, open(os.path.join(work, "shown.csv"), "rb") as b:
            if a.read() != b.read():
                failures.append("the output written on a terminal differs")

        for failure in failures:
            print("FAIL:", failure, file=sys.stderr)
        if failures:
            sys.exit(1)
        print("all checks passed")
    finally:
        shutil.rmtree(work)


main()
