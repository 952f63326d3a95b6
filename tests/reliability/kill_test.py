#!/usr/bin/python3
"""Kills the tool with SIGKILL at random moments while it replaces files, and checks what is left.

After every kill, each file that the command replaces must hold either its complete old content
or its complete new content; the only other names allowed in the directory are temporaries whose
names start with a dot and contain the name of the file they were to replace, and the ledger's lock
file (.demo.qfl.lock), which a killed run leaves for the next run to take over. During makekeys the
mode of every file named after secret.qfs is polled without pause: none may ever be readable or
writable by group or others. The two files of a pair must always match: the public key is the
private key's, and a ledger's checkpoint signs a state that the ledger holds (validate finds no
error).

Usage: kill_test.py QUILLFEN TEST_DATA [--budget SECONDS] [--trials N] [--seed N] [--ledger-mb N]
The default budget (24 s of trials across all commands, about a minute with the set-up) suits the
test suite; a soak run gives more, e.g.
--budget 1800 --ledger-mb 40.
"""

import argparse
import base64
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

CLOCK = "2025-01-02 03:04:05"
LOCK_FILE = ".demo.qfl.lock"
# CTest hands over the library that CMake found; run by hand, Debian's place for it is assumed.
FAKETIME_LIB = os.environ.get("QUILLFEN_FAKETIME_LIB", "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")


class Failure(Exception):
    pass


# libfaketime keeps a semaphore and a shared memory object named after each process's pid and
# removes them at exit; a killed process leaves them behind, and the next process that is given
# the same pid finds them and exits with status 1 before the tool starts.
def remove_faketime_leftovers(pid):
    for path in ("/dev/shm/faketime_shm_%d" % pid, "/dev/shm/sem.faketime_sem_%d" % pid):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


def kill(p):
    """Kills `p` and removes what its clock left while its pid cannot yet be given to another."""
    # Not p.send_signal, which reaps a process that has just ended and frees its pid: `p` is reaped
    # only below, so the pid is still its own even when it has ended.
    os.kill(p.pid, signal.SIGKILL)
    os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
    remove_faketime_leftovers(p.pid)
    p.wait()


def remove_stale_faketime_leftovers():
    """Those of earlier runs whose process is gone, so that no pid given now meets them. The pid
    may belong to another process by now: the objects are in use only while it has the library."""
    uid = os.getuid()
    for name in os.listdir("/dev/shm") if os.path.isdir("/dev/shm") else []:
        for prefix in ("faketime_shm_", "sem.faketime_sem_"):
            digits = name[len(prefix):]
            if not name.startswith(prefix) or not digits.isdigit():
                continue
            try:
                if os.stat(os.path.join("/dev/shm", name)).st_uid != uid:
                    continue
                with open("/proc/%s/maps" % digits) as maps:
                    in_use = "faketime" in maps.read()
            except (FileNotFoundError, ProcessLookupError):
                in_use = False
            except PermissionError:
                continue
            if not in_use:
                remove_faketime_leftovers(int(digits))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data, mode=None):
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


class Tool:
    def __init__(self, binary, data):
        self.binary = binary
        self.data = data
        self.env = dict(os.environ)
        # libfaketime goes ahead of a sanitizer runtime; the clock stands still, so runs repeat exactly.
        self.env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0"
        self.env["LD_PRELOAD"] = FAKETIME_LIB
        self.env["FAKETIME"] = CLOCK
        self.env["TZ"] = "UTC"

    def key(self, pair, name):
        return os.path.join(self.data, pair, name)

    # A project directory's runs keep their trust records beside it (DIR.state), copied with it, so
    # that a trial starting again from the template is no roll back of another trial's history.
    def env_for(self, cwd):
        env = dict(self.env)
        if cwd != "/":
            env["XDG_STATE_HOME"] = cwd.rstrip("/") + ".state"
        return env

    # With an open umask, only the tool's own care keeps a private key from others.
    def start(self, args, cwd):
        return subprocess.Popen([self.binary] + args, cwd=cwd, env=self.env_for(cwd), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=lambda: os.umask(0))

    def run(self, args, cwd):
        p = subprocess.run([self.binary] + args, cwd=cwd, env=self.env_for(cwd), stdin=subprocess.DEVNULL,
                           capture_output=True)
        if p.returncode != 0:
            raise Failure("quillfen %s failed (%d): %s" % (" ".join(args), p.returncode, p.stderr.decode()))
        return p.stdout.decode()


def der_integers(der):
    """The integers of a DER SEQUENCE of INTEGERs that fills `der` exactly, or None."""
    def header(pos):
        if pos + 2 > len(der):
            return None
        tag, first = der[pos], der[pos + 1]
        pos += 2
        if first < 0x80:
            return tag, first, pos
        n = first & 0x7F
        if n == 0 or n > 4 or pos + n > len(der):
            return None
        return tag, int.from_bytes(der[pos:pos + n], "big"), pos + n

    h = header(0)
    if h is None or h[0] != 0x30 or h[2] + h[1] != len(der):
        return None
    pos, values = h[2], []
    while pos < len(der):
        h = header(pos)
        if h is None or h[0] != 0x02 or h[2] + h[1] > len(der):
            return None
        values.append(int.from_bytes(der[h[2]:h[2] + h[1]], "big"))
        pos = h[2] + h[1]
    return values


def pem_key(data, label, integers):
    """The integers of a complete PKCS#1 PEM file with one block of `label`, or None."""
    text = data.decode("ascii", "replace")
    lines = text.split("\n")
    if not text.endswith("\n") or lines[0] != "-----BEGIN %s-----" % label or lines[-2] != "-----END %s-----" % label:
        return None
    try:
        der = base64.b64decode("".join(lines[1:-2]), validate=True)
    except ValueError:
        return None
    values = der_integers(der)
    if values is None or len(values) != integers or values[1 if integers == 9 else 0].bit_length() != 4096:
        return None
    return values


# Each scenario prepares a template directory once; every trial starts from a copy of it.
class Scenario:
    name = ""
    args = []
    targets = []
    watch_secret = False

    def __init__(self, tool, work, ledger_mb):
        self.tool = tool
        self.work = work
        self.ledger_mb = ledger_mb
        self.template = os.path.join(work, self.name + ".template")
        os.mkdir(self.template)
        self.prepare(self.template)
        self.old = {t: read(os.path.join(self.template, t)) if os.path.exists(os.path.join(self.template, t)) else None
                    for t in self.targets}
        self.new = {}
        self.duration = 0.0
        self.window = 0.0

    def prepare(self, d):
        raise NotImplementedError

    # Runs the command once uninterrupted to learn its new content, its duration and when its
    # first temporary appears: from then to the end is the window in which files are replaced.
    def reference(self):
        d = self.copy_template("reference")
        p = self.tool.start(self.args, d)
        start = time.monotonic()
        temp_at = None
        while p.poll() is None:
            if temp_at is None and any(n.startswith(".") and n != LOCK_FILE for n in os.listdir(d)):
                temp_at = time.monotonic() - start
            time.sleep(0.0005)
        self.duration = time.monotonic() - start
        err = p.stderr.read().decode(errors="replace")
        p.stderr.close()
        if p.returncode != 0:
            raise Failure("%s: the uninterrupted run failed: %s" % (self.name, err))
        self.window = self.duration - (temp_at if temp_at is not None else 0.0)
        self.remember_new(d)
        shutil.rmtree(d)

    def remember_new(self, d):
        for t in self.targets:
            self.new[t] = read(os.path.join(d, t))
            if self.new[t] == self.old[t]:
                raise Failure("%s: the command left %s as it was; nothing to test" % (self.name, t))

    def copy_template(self, tag):
        d = os.path.join(self.work, "%s.%s" % (self.name, tag))
        shutil.copytree(self.template, d)
        if os.path.isdir(self.template + ".state"):
            shutil.rmtree(d + ".state", ignore_errors=True)
            shutil.copytree(self.template + ".state", d + ".state")
        return d

    def is_new(self, target, data, d):
        return data == self.new[target]


def big_csv(tool, megabytes, cells):
    """A working CSV of about `megabytes` MB holding `cells` values encrypted for pair a."""
    encrypted = [tool.run(["encrypt", "-t", "secret %d" % i, "-pbkf", tool.key("pair_a", "public.qfp")], "/").strip()
                 for i in range(cells)]
    rows = ["id,name,note,value"]
    size, i = 0, 0
    target = int(megabytes * 1024 * 1024)
    while size < target:
        value = encrypted[i % len(encrypted)] if encrypted and i % 997 == 0 else "plain %d" % i
        row = '%d,caf\u00e9 %d,"quoted, with ""marks""",%s' % (i, i, value)
        rows.append(row)
        size += len(row) + 1
        i += 1
    return ("\n".join(rows) + "\n").encode()


class Update(Scenario):
    name = "update"
    args = ["update", "demo"]
    targets = ["demo.qfl"]

    def prepare(self, d):
        self.tool.run(["init", "demo"], d)
        # Two snapshots of half the size each: the ledger is about ledger_mb MB.
        write(os.path.join(d, "demo.csv"), big_csv(self.tool, self.ledger_mb / 2, 0))
        self.tool.run(["update", "demo"], d)
        self.tool.run(["update", "demo"], d)


class UpdateCheckpoint(Scenario):
    name = "update+qfc"
    args = ["update", "demo"]
    targets = ["demo.qfl", "demo.qfc"]

    def prepare(self, d):
        self.tool.run(["init", "demo"], d)
        write(os.path.join(d, "demo.csv"), big_csv(self.tool, self.ledger_mb / 4, 0))
        self.tool.run(["update", "demo"], d)
        self.tool.run(["signkeys"], d)
        self.tool.run(["checkpoint", "demo"], d)

    def pair_matches(self, d):
        p = subprocess.run([self.tool.binary, "validate", "demo"], cwd=d, env=self.tool.env_for(d), capture_output=True)
        return p.returncode == 0


class Extract(Scenario):
    name = "extract"
    args = ["extract", "demo", "-skf", ""]
    targets = ["demo.csv"]

    def prepare(self, d):
        self.args = ["extract", "demo", "-skf", self.tool.key("pair_a", "secret.qfs")]
        self.tool.run(["init", "demo"], d)
        write(os.path.join(d, "demo.csv"), big_csv(self.tool, 3, 8))
        self.tool.run(["update", "demo"], d)
        write(os.path.join(d, "demo.csv"), b"old working csv\r\n")


class DecryptCsv(Scenario):
    name = "decrypt_csv"
    targets = ["outfile.csv"]

    def prepare(self, d):
        self.args = ["decrypt_csv", "-i", "in.csv", "-skf", self.tool.key("pair_a", "secret.qfs")]
        write(os.path.join(d, "in.csv"), big_csv(self.tool, 3, 8))
        write(os.path.join(d, "outfile.csv"), b"old output\r\n")


class Pack(Scenario):
    name = "pack"
    targets = ["demo.qfk"]

    def prepare(self, d):
        self.args = ["pack", "demo", "-pbkf", self.tool.key("pair_a", "public.qfp")]
        self.tool.run(["init", "demo"], d)
        write(os.path.join(d, "demo.csv"), big_csv(self.tool, 6, 0))
        self.tool.run(["update", "demo"], d)
        write(os.path.join(d, "demo.qfk"), b"old packed ledger")
        self.ledger = read(os.path.join(d, "demo.qfl"))

    # Every pack draws new secrets: a complete new file is one of the right length that unpacks.
    def is_new(self, target, data, d):
        if len(data) != 512 + 32 + len(self.ledger):
            return False
        check = os.path.join(self.work, "pack.check")
        os.mkdir(check)
        try:
            write(os.path.join(check, "demo.qfk"), data)
            p = subprocess.run([self.tool.binary, "unpack", "demo", "-skf", self.tool.key("pair_a", "secret.qfs")],
                               cwd=check, env=self.tool.env_for(check), capture_output=True)
            return p.returncode == 0 and read(os.path.join(check, "demo.qfl")) == self.ledger
        finally:
            shutil.rmtree(check)


class Unpack(Scenario):
    name = "unpack"
    targets = ["demo.qfl", "demo.csv"]

    def prepare(self, d):
        self.args = ["unpack", "demo", "-skf", self.tool.key("pair_a", "secret.qfs")]
        self.tool.run(["init", "demo"], d)
        write(os.path.join(d, "demo.csv"), big_csv(self.tool, 3, 8))
        self.tool.run(["update", "demo"], d)
        self.tool.run(["pack", "demo", "-pbkf", self.tool.key("pair_a", "public.qfp")], d)
        write(os.path.join(d, "demo.qfl"), b"<Quillfen>old ledger</Quillfen>")
        write(os.path.join(d, "demo.csv"), b"old working csv\r\n")


class MakeKeys(Scenario):
    name = "makekeys"
    args = ["makekeys", "--force"]
    targets = ["public.qfp", "secret.qfs"]
    watch_secret = True

    def prepare(self, d):
        shutil.copy(self.tool.key("pair_b", "public.qfp"), os.path.join(d, "public.qfp"))
        write(os.path.join(d, "secret.qfs"), read(self.tool.key("pair_b", "secret.qfs")), 0o600)

    def remember_new(self, d):
        pass

    # Every pair is new: a complete new key file is a whole 4096-bit PKCS#1 key.
    def is_new(self, target, data, d):
        if target == "secret.qfs":
            return pem_key(data, "RSA PRIVATE KEY", 9) is not None
        return pem_key(data, "RSA PUBLIC KEY", 2) is not None


SCENARIOS = [Update, UpdateCheckpoint, Extract, DecryptCsv, Pack, Unpack, MakeKeys]


class Stats:
    def __init__(self, name):
        self.name = name
        self.trials = self.killed = self.finished = self.files = self.old = self.new = 0
        self.leftovers = []
        self.mode_polls = 0
        self.mismatched_pairs = 0
        self.size = 0


def check_secret_modes(d, stats):
    try:
        names = os.listdir(d)
    except FileNotFoundError:
        return
    for n in names:
        if "secret.qfs" in n:
            try:
                mode = os.stat(os.path.join(d, n)).st_mode
            except FileNotFoundError:
                continue
            stats.mode_polls += 1
            if mode & 0o077:
                raise Failure("%s is readable or writable by others: mode %o" % (n, mode & 0o7777))


def run_trial(s, stats, rng, trial):
    d = s.copy_template("trial")
    before = set(os.listdir(d))
    p = s.tool.start(s.args, d)
    # Half the trials kill at a random moment of a whole run; the other half wait for the first
    # temporary to appear and kill within the time the replacement took in the reference run.
    on_temp = trial % 2 == 1
    delay = rng.uniform(0, s.window * 0.9 if on_temp else s.duration * 1.1)
    start = time.monotonic()
    deadline = None if on_temp else start + delay
    killed = False
    while True:
        if s.watch_secret:
            check_secret_modes(d, stats)
        if p.poll() is not None:
            break
        now = time.monotonic()
        if deadline is None and any(n.startswith(".") and n != LOCK_FILE for n in os.listdir(d)):
            deadline = now + delay
        if deadline is not None and now >= deadline:
            kill(p)
            killed = True
            break
        if not s.watch_secret:
            time.sleep(0.0005)
    err = p.stderr.read().decode(errors="replace")
    p.stderr.close()
    if not killed and p.returncode != 0:
        raise Failure("%s ended with status %d: %s" % (s.name, p.returncode, err))
    stats.trials += 1
    stats.killed += killed
    stats.finished += not killed

    if s.watch_secret:
        check_secret_modes(d, stats)
    for t in s.targets:
        path = os.path.join(d, t)
        data = read(path) if os.path.exists(path) else None
        stats.files += 1
        if data == s.old[t] and killed:
            stats.old += 1
        elif data is not None and s.is_new(t, data, d):
            stats.new += 1
        else:
            raise Failure("%s, trial %d (%s after %.3f s): %s is neither its old nor a complete new content "
                          "(%s)" % (s.name, trial, "killed" if killed else "finished", time.monotonic() - start, t,
                                    "no file" if data is None else "%d bytes" % len(data)))
    if isinstance(s, MakeKeys) and [read(os.path.join(d, t)) for t in s.targets] != [s.old[t] for t in s.targets]:
        pub = pem_key(read(os.path.join(d, "public.qfp")), "RSA PUBLIC KEY", 2)
        sec = pem_key(read(os.path.join(d, "secret.qfs")), "RSA PRIVATE KEY", 9)
        if pub is None or sec is None or pub[0] != sec[1]:
            stats.mismatched_pairs += 1
            raise Failure("makekeys, trial %d: the public key is not the private key's" % trial)
    if isinstance(s, UpdateCheckpoint) and not s.pair_matches(d):
        raise Failure("update, trial %d: the checkpoint signs a state that the ledger does not hold" % trial)
    for n in sorted(set(os.listdir(d)) - before - set(s.targets)):
        if not (n.startswith(".") and any(t in n for t in s.targets)) and n != LOCK_FILE:
            raise Failure("%s, trial %d: unexpected file %s left behind" % (s.name, trial, n))
        if not killed:
            raise Failure("%s, trial %d: a run that completed left %s behind" % (s.name, trial, n))
        stats.leftovers.append(n)
    shutil.rmtree(d)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("binary")
    ap.add_argument("data")
    ap.add_argument("--budget", type=float, default=24.0, help="seconds of trials across all commands")
    ap.add_argument("--trials", type=int, default=1000, help="most trials per command")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--ledger-mb", type=float, default=20.0, help="size of the ledger that update rewrites")
    ap.add_argument("--only", action="append", help="run only these commands")
    opts = ap.parse_args()
    if not os.path.exists(FAKETIME_LIB):
        print("kill_test: %s is missing (scripts/setup installs faketime)" % FAKETIME_LIB, file=sys.stderr)
        return 1
    remove_stale_faketime_leftovers()
    seed = opts.seed if opts.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    tool = Tool(os.path.abspath(opts.binary), os.path.abspath(opts.data))
    chosen = [c for c in SCENARIOS if not opts.only or c.name in opts.only]
    print("kill_test: seed %d, budget %.0f s, ledger %.0f MB" % (seed, opts.budget, opts.ledger_mb))
    results = []
    failed = 0
    with tempfile.TemporaryDirectory(prefix="qf-kill.") as work:
        for cls in chosen:
            stats = Stats(cls.name)
            duration = window = 0.0
            try:
                s = cls(tool, work, opts.ledger_mb)
                s.reference()
                duration, window = s.duration, s.window
                stats.size = max(len(b) for b in list(s.old.values()) + list(s.new.values()) if b is not None)
                share = opts.budget / len(chosen)
                until = time.monotonic() + share
                trial = 0
                while trial < opts.trials and (time.monotonic() < until or trial < 2):
                    run_trial(s, stats, rng, trial)
                    trial += 1
                shutil.rmtree(s.template)
            except Failure as e:
                failed += 1
                print("FAIL %s: %s" % (cls.name, e))
            results.append((stats, duration, window))
    print("%-12s %7s %7s %9s %6s %6s %6s %8s %8s %10s  %s" % (
        "command", "trials", "killed", "finished", "files", "old", "new", "MB", "run (s)", "window (s)",
        "temporaries left by kills"))
    for stats, duration, window in results:
        extra = ""
        if stats.mode_polls:
            extra = "; %d mode polls of secret.qfs and its temporaries, %d kills left a pair that does not " \
                    "match" % (stats.mode_polls, stats.mismatched_pairs)
        print("%-12s %7d %7d %9d %6d %6d %6d %8.1f %8.2f %10.3f  %d %s%s" % (
            stats.name, stats.trials, stats.killed, stats.finished, stats.files, stats.old, stats.new,
            stats.size / 1e6, duration, window,
            len(stats.leftovers), sorted(set(n[:n.rfind(".")] + ".*" for n in stats.leftovers)) or "", extra))
    print("%d passed, %d failed" % (len(chosen) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
