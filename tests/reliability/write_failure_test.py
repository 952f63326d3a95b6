#!/usr/bin/python3
"""Every writing command, when its write fails, fails cleanly.

Writes are made to fail in two ways: a file-size limit (ulimit -f, with SIGXFSZ ignored, so the
write itself reports EFBIG), and a small tmpfs filled up (ENOSPC; needs mount, and is skipped with a
note where mounting is not permitted). In every case the command must end with status 3 and a
diagnostic naming the file, keep the old content of every file it was replacing (except where a
file was complete before the failure), and leave no temporary behind.

Usage: write_failure_test.py QUILLFEN TEST_DATA
"""

import os
import shutil
import subprocess
import sys
import tempfile

CLOCK = "2025-01-02 03:04:05"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


class Env:
    def __init__(self, binary, data):
        self.binary = binary
        self.data = data

    def key(self, pair, name):
        return os.path.join(self.data, pair, name)

    def run(self, args, cwd, limit_blocks=None):
        """Runs the tool; with limit_blocks, under ulimit -f of that many 1024-byte blocks."""
        shell = 'trap "" XFSZ; '
        if limit_blocks is not None:
            shell += "ulimit -f %d; " % limit_blocks
        # The clock library goes to the tool alone: loaded into the shell, which the tool then
        # replaces, it would leave its per-process objects behind in /dev/shm.
        shell += 'LD_PRELOAD="$QUILLFEN_FAKETIME_LIB" exec "$@"'
        env = dict(os.environ, FAKETIME=CLOCK, TZ="UTC",
                   ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0")
        return subprocess.run(["bash", "-c", shell, "bash", self.binary] + args, cwd=cwd, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True)

    def must(self, args, cwd):
        p = self.run(args, cwd)
        if p.returncode != 0:
            raise RuntimeError("setup: quillfen %s failed: %s" % (" ".join(args), p.stderr.decode()))


def csv_text(size, short_rows=False):
    """A working CSV of about `size` bytes; short rows are one character each."""
    rows, total, i = [], 0, 0
    while total < size:
        row = str(i % 10) if short_rows else ("%d,caf\u00e9 " % i).ljust(39, "x")
        rows.append(row)
        total += len(row.encode()) + 1
        i += 1
    return ("\n".join(rows) + "\n").encode()


def project(env, d, csv_size, short_rows=False):
    """demo.qfl holding a snapshot of about csv_size bytes; demo.csv left holding that snapshot."""
    env.must(["init", "demo"], d)
    write(os.path.join(d, "demo.csv"), csv_text(csv_size, short_rows))
    env.must(["update", "demo"], d)


# Each case: the files prepared, the command, the file the diagnostic must name, the files that
# must keep their old bytes and those that may have been replaced before the failure.
def cases(env):
    pub_a, sec_a = env.key("pair_a", "public.qfp"), env.key("pair_a", "secret.qfs")

    # init refuses an existing ledger and keeps a table: only the new ledger is written.
    def init(d):
        write(os.path.join(d, "demo.csv"), b"old csv")

    def update(d):
        project(env, d, 100_000)

    def extract(d):
        project(env, d, 100_000)
        write(os.path.join(d, "demo.csv"), b"old working csv\r\n")

    def decrypt_csv(d):
        write(os.path.join(d, "in.csv"), csv_text(100_000))
        write(os.path.join(d, "outfile.csv"), b"old output\r\n")

    def makekeys(d):
        shutil.copy(env.key("pair_b", "public.qfp"), os.path.join(d, "public.qfp"))
        shutil.copy(env.key("pair_b", "secret.qfs"), os.path.join(d, "secret.qfs"))
        os.chmod(os.path.join(d, "secret.qfs"), 0o600)

    def pack(d):
        project(env, d, 100_000)
        write(os.path.join(d, "demo.qfk"), b"old packed ledger")

    def unpack(short_rows):
        def prepare(d):
            project(env, d, 100_000, short_rows)
            env.must(["pack", "demo", "-pbkf", pub_a], d)
            write(os.path.join(d, "demo.qfl"), b"<Quillfen>old ledger</Quillfen>")
            write(os.path.join(d, "demo.csv"), b"old working csv\r\n")
        return prepare

    # (name, prepare, args, file-size limit in blocks, room left on a full filesystem in bytes,
    #  file named, files kept, files that may be replaced)
    return [
        ("init", init, ["init", "demo"], 0, 0, "demo.qfl", ["demo.csv"], []),
        ("update", update, ["update", "demo"], 64, 0, "demo.qfl", ["demo.qfl", "demo.csv"], []),
        ("extract", extract, ["extract", "demo", "-skf", sec_a], 64, 0, "demo.csv", ["demo.qfl", "demo.csv"], []),
        ("decrypt_csv", decrypt_csv, ["decrypt_csv", "-i", "in.csv", "-skf", sec_a], 64, 0, "outfile.csv",
         ["in.csv", "outfile.csv"], []),
        ("makekeys, public key", makekeys, ["makekeys", "--force"], 0, 0, "public.qfp", ["public.qfp", "secret.qfs"], []),
        # The public key fits and the private key does not: the old pair stays whole.
        ("makekeys, private key", makekeys, ["makekeys", "--force"], 2, 4096, "secret.qfs", ["public.qfp", "secret.qfs"], []),
        ("pack", pack, ["pack", "demo", "-pbkf", pub_a], 64, 0, "demo.qfk", ["demo.qfl", "demo.qfk"], []),
        ("unpack, ledger", unpack(False), ["unpack", "demo", "-skf", sec_a], 64, 0, "demo.qfl",
         ["demo.qfl", "demo.csv", "demo.qfk"], []),
        # Short rows: the CSV, with CR LF line ends, outgrows the ledger that holds it with LF.
        ("unpack, working CSV", unpack(True), ["unpack", "demo", "-skf", sec_a], 128, 131072, "demo.csv",
         ["demo.csv", "demo.qfk"], ["demo.qfl"]),
    ]


def check(env, name, d, p, named, kept, replaceable, before, old):
    problems = []
    err = p.stderr.decode(errors="replace")
    if p.returncode != 3:
        problems.append("status %d, not 3" % p.returncode)
    if not err.startswith("quillfen: error: ") or ("'%s'" % named) not in err:
        problems.append("the diagnostic does not name '%s': %r" % (named, err))
    if p.stdout and not name.startswith("makekeys"):
        problems.append("printed %r" % p.stdout)
    for f in kept:
        if read(os.path.join(d, f)) != old[f]:
            problems.append("%s lost its old content" % f)
    after = sorted(os.listdir(d))
    if after != before:
        problems.append("the directory changed: %s became %s" % (before, after))
    for f in replaceable:
        if not os.path.exists(os.path.join(d, f)):
            problems.append("%s is gone" % f)
    return problems


def run_cases(env, base, mode, fill):
    failures = 0
    for name, prepare, args, blocks, room, named, kept, replaceable in cases(env):
        d = tempfile.mkdtemp(dir=base)
        try:
            prepare(d)
            before = sorted(os.listdir(d))
            old = {f: read(os.path.join(d, f)) for f in before}
            if fill:
                fill(room)
            p = env.run(args, d, blocks if mode == "file-size limit" else None)
            problems = check(env, name, d, p, named, kept, replaceable, before, old)
            said = p.stderr.decode(errors="replace").strip().splitlines()[-1:] or [""]
        finally:
            if fill:
                fill(None)
            shutil.rmtree(d)
        status = "FAIL" if problems else "ok"
        print("%-4s %-16s %-22s %s" % (status, mode, name, "; ".join(problems) or said[0]))
        failures += bool(problems)
    return failures


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    env = Env(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
    failures = 0
    total = 0
    with tempfile.TemporaryDirectory(prefix="qf-write.") as base:
        failures += run_cases(env, base, "file-size limit", None)
        total += len(cases(env))

        mount = os.path.join(base, "small")
        os.mkdir(mount)
        m = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mount], capture_output=True)
        if m.returncode != 0:
            print("skip full filesystem: cannot mount a tmpfs here (%s)" % m.stderr.decode().strip())
        else:
            filler = os.path.join(mount, "filler")

            # Fills the filesystem, then frees `room` bytes; None removes the filler.
            def fill(room):
                if room is None:
                    if os.path.exists(filler):
                        os.remove(filler)
                    return
                fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
                try:
                    while os.write(fd, b"\0" * 4096) > 0:
                        pass
                except OSError:
                    pass
                finally:
                    os.close(fd)
                size = os.path.getsize(filler)
                os.truncate(filler, max(0, size - room))

            try:
                failures += run_cases(env, mount, "full filesystem", fill)
                total += len(cases(env))
            finally:
                # A busy mount (something else looking into it) is detached lazily.
                if subprocess.run(["umount", mount]).returncode != 0:
                    subprocess.run(["umount", "-l", mount])
    print("%d passed, %d failed" % (total - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
