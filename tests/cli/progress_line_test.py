#!/usr/bin/env python3
"""Progress on a terminal: a long decrypt_csv shows it on standard error when that is a terminal and
clears it at the end; standard output never carries it, and without a terminal nothing changes. The
commands that read a ledger's blocks show how far they have read, under a clock that libfaketime
runs fast, so that a pass of a few megabytes lasts "more than a second".
Usage: progress_line_test.py <quillfen binary> <tests/data directory>"""

import hashlib
import os
import pty
import shutil
import subprocess
import sys
import tempfile

BIN = os.path.abspath(sys.argv[1])
DATA = os.path.abspath(sys.argv[2])
# CTest hands over the library that CMake found; run by hand, Debian's place for it is assumed.
FAKETIME_LIB = os.environ.get("QUILLFEN_FAKETIME_LIB", "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")
# The clock runs 500 times fast: each real millisecond of a run counts half a second.
FAST_CLOCK = dict(os.environ, LD_PRELOAD=FAKETIME_LIB, FAKETIME="+0 x500",
                  ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0")


def run_on_terminal(args, cwd, env=None, stdout_on_terminal=False):
    """Runs with standard error (and standard output, when asked) on a pseudo-terminal; returns
    (status, stdout bytes, terminal bytes)."""
    leader, follower = pty.openpty()
    # Standard output goes to a file: a pipe that no one reads while the terminal is read could fill.
    out_file = tempfile.TemporaryFile()
    proc = subprocess.Popen(args, cwd=cwd, stdout=follower if stdout_on_terminal else out_file,
                            stderr=follower, stdin=subprocess.DEVNULL, env=env)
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
    status = proc.wait()
    out_file.seek(0)
    out = out_file.read()
    out_file.close()
    os.close(leader)
    return status, out, shown


def write_ledger(path, blocks, rows):
    """An intact chain: the genesis block, then `blocks` snapshots of `rows` records, one row changed in each."""
    previous = "None"
    table = ["id,name,amount"] + [f"{i},name {i},{i * 7}" for i in range(rows)]
    with open(path, "w") as f:
        f.write("<Quillfen>")
        for n in range(blocks + 1):
            csv = "Create Your New CSV Content Here" if n == 0 else "\n".join(table) + "\n"
            comment = "Quillfen Initialized" if n == 0 else f"update {n}"
            stamp = f"Thu Jan  2 03:{n // 60:02d}:{n % 60:02d} 2025 UTC"
            digest = hashlib.sha256(" | ".join((previous, csv, comment, stamp)).encode()).hexdigest()
            f.write(f"<block><csv>{csv}</csv><comment>{comment}</comment><datetime>{stamp}</datetime>"
                    f"<hash>{digest}</hash></block>")
            previous = digest
            table[1 + n % rows] = f"{n % rows},changed in {n},{n}"
        f.write("</Quillfen>")


# The commands that read blocks, each with the files it writes (left out of the comparison of runs).
READING = [
    (["validate", "big"], []),
    (["validate", "big", "--json"], []),
    (["log", "big"], []),
    (["log", "big", "--json"], []),
    (["extract", "big", "-o", "out.csv"], ["out.csv"]),
    (["extract", "big", "-b", "-2", "-o", "out.csv"], ["out.csv"]),
    (["blame", "big"], []),
    (["report", "big", "-o", "out.html"], ["out.html"]),
    (["diff", "big", "--block", "-1"], []),
    (["diff", "big", "--block", "2..-1", "--key", "id"], []),
]


def check_reading_blocks(work, failures):
    """Each command that reads the chain shows "reading blocks" on a terminal, and clears it; its
    standard output and files are those of a run without a terminal, whose standard error is unchanged."""
    write_ledger(os.path.join(work, "big.qfl"), 24, 8000)  # about 5 MB
    for args, written in READING:
        name = " ".join(args)
        quiet = subprocess.run([BIN] + args, cwd=work, capture_output=True, env=FAST_CLOCK)
        quiet_files = [open(os.path.join(work, f), "rb").read() for f in written]
        expected = 1 if args[0] == "diff" else 0  # diff's status says the blocks differ
        if quiet.returncode != expected or b"reading blocks" in quiet.stderr or b"\x1b" in quiet.stderr:
            failures.append(f"{name} without a terminal: status {quiet.returncode}, {quiet.stderr[:200]!r}")
        status, out, shown = run_on_terminal([BIN] + args, work, FAST_CLOCK)
        files = [open(os.path.join(work, f), "rb").read() for f in written]
        if status != quiet.returncode or out != quiet.stdout or files != quiet_files:
            failures.append(f"{name} on a terminal: status {status}, or its output differs from a run without one")
        if b"quillfen: reading blocks: " not in shown or b" MB" not in shown or b" blocks, " not in shown:
            failures.append(f"{name} on a terminal, no progress shown: {shown[:200]!r}")
        if not shown.replace(b"\r\n", b"\n").split(b"\x1b[K")[-1] in (b"", quiet.stderr):
            failures.append(f"{name} on a terminal, the line is not cleared before the end: {shown[-120:]!r}")
    # log writes its lines as it reads: on a terminal they show how far it has gone, and no line is drawn.
    status, _, shown = run_on_terminal([BIN, "log", "big"], work, FAST_CLOCK, stdout_on_terminal=True)
    if status != 0 or b"reading blocks" in shown or b"update 24" not in shown:
        failures.append(f"log with its output on the terminal: status {status}, {shown[-200:]!r}")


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

        check_reading_blocks(work, failures)

        for failure in failures:
            print("FAIL:", failure, file=sys.stderr)
        if failures:
            sys.exit(1)
        print("all checks passed")
    finally:
        shutil.rmtree(work)


main()
