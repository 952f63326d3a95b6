#!/usr/bin/python3
"""Parallel runs on one project never lose a block.

Each trial starts N `update`s at once on one ledger, each through its own link to the ledger with its
own working CSV (project p<i>: p<i>.qfl -> demo.qfl, p<i>.csv holding a text of its own). Every run
must either succeed, with its snapshot in the chain, or fail with status 3; the blocks added must
equal the successes, the chain must validate, and no temporary or lock file may remain. Some trials mix in
`extract`, `pack` and `validate` runs on the same project. One more case holds the project's lock
from outside: an `update` must say that it waits, name the holder, and finish once the lock is free.

Usage: concurrency_test.py QUILLFEN TEST_DATA [--trials N] [--runs N]
"""

import argparse
import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time


class Failure(Exception):
    pass


def read(path):
    with open(path, "rb") as f:
        return f.read()


def trial(binary, data, root, number, runs, mixed):
    work = os.path.join(root, "t%d" % number)
    os.mkdir(work)
    public = os.path.join(data, "pair_a", "public.qfp")
    secret = os.path.join(data, "pair_a", "secret.qfs")
    subprocess.run([binary, "init", "demo"], cwd=work, check=True, capture_output=True)
    blocks_before = read(os.path.join(work, "demo.qfl")).count(b"<block>")
    for i in range(runs):
        os.symlink("demo.qfl", os.path.join(work, "p%d.qfl" % i))
        with open(os.path.join(work, "p%d.csv" % i), "w") as f:
            f.write("run,%d,trial,%d\n" % (i, number))
    procs = []
    for i in range(runs):
        procs.append((i, subprocess.Popen([binary, "update", "p%d" % i], cwd=work, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE)))
        if mixed and i % 4 == 0:
            for extra in (["extract", "demo", "-skf", secret], ["pack", "demo", "-pbkf", public],
                          ["validate", "demo"]):
                procs.append((None, subprocess.Popen([binary] + extra, cwd=work, stdout=subprocess.PIPE,
                                                     stderr=subprocess.PIPE)))
    successes = []
    failures = 0
    for i, p in procs:
        out, err = p.communicate(timeout=120)
        if p.returncode == 0:
            if i is not None:
                successes.append(i)
        elif p.returncode == 3 and i is not None:
            failures += 1
        else:
            raise Failure("trial %d: run %s ended with %d: %r" % (number, i, p.returncode, err.decode()))
    ledger = read(os.path.join(work, "demo.qfl"))
    added = ledger.count(b"<block>") - blocks_before
    if added != len(successes):
        raise Failure("trial %d: %d updates succeeded but %d blocks were added" % (number, len(successes), added))
    for i in successes:
        if ("<csv>run,%d,trial,%d\n</csv>" % (i, number)).encode() not in ledger:
            raise Failure("trial %d: the block of successful run %d is not in the chain" % (number, i))
    v = subprocess.run([binary, "validate", "demo"], cwd=work, capture_output=True)
    if v.returncode != 0:
        raise Failure("trial %d: the chain does not validate: %r" % (number, v.stdout + v.stderr))
    left = [n for n in os.listdir(work) if n.startswith(".")]
    if left:
        raise Failure("trial %d: temporaries left: %s" % (number, left))
    return len(successes), failures


def held_lock(binary, root):
    work = os.path.join(root, "held")
    os.mkdir(work)
    subprocess.run([binary, "init", "demo"], cwd=work, check=True, capture_output=True)
    with open(os.path.join(work, "demo.csv"), "wb") as f:
        f.write(b"id\n1\n")
    lock = os.open(os.path.join(work, ".demo.qfl.lock"), os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        p = subprocess.Popen([binary, "update", "demo"], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(1.0)
        if p.poll() is not None:
            raise Failure("update did not wait for the held lock: %r" % (p.communicate()[1],))
        before = read(os.path.join(work, "demo.qfl"))
        fcntl.flock(lock, fcntl.LOCK_UN)
    finally:
        os.close(lock)
    out, err = p.communicate(timeout=60)
    expected = "quillfen: waiting for another run on 'demo.qfl' (process %d) to finish\n" % os.getpid()
    if p.returncode != 0 or err.decode() != expected:
        raise Failure("update after the held lock: %d %r" % (p.returncode, err.decode()))
    if before.count(b"<block>") != 1 or read(os.path.join(work, "demo.qfl")).count(b"<block>") != 2:
        raise Failure("the waiting update wrote before the lock was free, or not at all")
    if os.path.exists(os.path.join(work, ".demo.qfl.lock")):
        raise Failure("the waiting update left the lock file behind")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("data")
    parser.add_argument("--trials", type=int, default=6)
    parser.add_argument("--runs", type=int, default=16)
    args = parser.parse_args()
    binary, data = os.path.abspath(args.binary), os.path.abspath(args.data)
    root = tempfile.mkdtemp(prefix="quillfen-concurrency-")
    total_ok = total_failed = 0
    try:
        for number in range(args.trials):
            ok, failed = trial(binary, data, root, number, args.runs, mixed=number % 2 == 1)
            total_ok += ok
            total_failed += failed
        held_lock(binary, root)
    except Failure as e:
        print("FAILED:", e)
        return 1
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("ok: %d trials of %d parallel updates: %d succeeded with their block in the chain, %d failed with "
          "status 3, none lost; a held lock made update wait and name the holder"
          % (args.trials, args.runs, total_ok, total_failed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
