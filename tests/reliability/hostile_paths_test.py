#!/usr/bin/python3
"""Outputs in a shared directory: links and special files planted by another user, and modes.

A victim and an attacker, two unprivileged users, share a root-owned sticky directory (mode 1777).
The attacker plants symbolic links and FIFOs under the names the victim's commands write; every
such run must end with status 3 and leave the victim's files, and the directory, as they were.
The victim's own links and FIFOs, and links of the directory's owner, are still followed, /dev/stdout
receives output in place, and a replaced file never keeps setuid, setgid or sticky bits. The attacker
cannot block the victim's runs by locking the directory, and a lock file they plant is refused at once.

Needs root to switch users (setpriv); skipped with a note otherwise.

Usage: hostile_paths_test.py QUILLFEN TEST_DATA
"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

VICTIM = 1001
ATTACKER = 1002


class Failure(Exception):
    pass


def read(path):
    with open(path, "rb") as f:
        return f.read()


def as_user(uid, args, cwd, stdin=None):
    return subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] + args, cwd=cwd,
                          capture_output=True, stdin=subprocess.DEVNULL if stdin is None else stdin)


def names(path):
    return sorted(os.listdir(path))


class World:
    def __init__(self, binary, data, root):
        self.binary = binary
        self.shared = os.path.join(root, "shared")
        self.home = os.path.join(root, "victim")
        self.attacker_home = os.path.join(root, "attacker")
        os.mkdir(self.shared)
        os.chmod(self.shared, 0o1777)
        for home, uid in ((self.home, VICTIM), (self.attacker_home, ATTACKER)):
            os.mkdir(home, 0o700)
            os.chown(home, uid, uid)
        for name in ("public.qfp", "secret.qfs"):
            path = os.path.join(self.home, name)
            shutil.copy(os.path.join(data, "pair_a", name), path)
            os.chown(path, VICTIM, VICTIM)
        # The attacker needs only the victim's public key to make a packed file that unpacks.
        shutil.copy(os.path.join(data, "pair_a", "public.qfp"), os.path.join(self.attacker_home, "public.qfp"))
        os.chown(os.path.join(self.attacker_home, "public.qfp"), ATTACKER, ATTACKER)
        self.precious = os.path.join(self.home, "authorized_keys")
        with open(self.precious, "w") as f:
            f.write("ssh-ed25519 AAAA precious\n")
        os.chown(self.precious, VICTIM, VICTIM)

    def victim(self, args, stdin=None):
        return as_user(VICTIM, [self.binary] + args, self.shared, stdin)

    def attacker(self, args, cwd=None):
        p = as_user(ATTACKER, args, cwd or self.shared)
        if p.returncode != 0:
            raise Failure("attacker step %s failed: %s" % (args, p.stderr.decode()))

    def key(self, name):
        return os.path.join(self.home, name)

    def clear_shared(self):
        for name in os.listdir(self.shared):
            os.unlink(os.path.join(self.shared, name))


def expect_refused(world, label, args, before):
    p = world.victim(args)
    err = p.stderr.decode()
    if p.returncode != 3 or "another user owns in the shared directory" not in err or p.stdout:
        raise Failure("%s: expected a refusal with status 3, got %d: %r" % (label, p.returncode, err))
    if read(world.precious) != b"ssh-ed25519 AAAA precious\n":
        raise Failure("%s: the victim's file was changed" % label)
    if names(world.home) != ["authorized_keys", "public.qfp", "secret.qfs"]:
        raise Failure("%s: a file was created in the victim's home: %s" % (label, names(world.home)))
    after = {n: read(os.path.join(world.shared, n)) for n in names(world.shared)
             if stat.S_ISREG(os.lstat(os.path.join(world.shared, n)).st_mode) and not n.endswith(".lock")}
    if after != before:
        raise Failure("%s: the shared directory changed: %s" % (label, sorted(after)))


def snapshot(world):
    return {n: read(os.path.join(world.shared, n)) for n in names(world.shared)
            if stat.S_ISREG(os.lstat(os.path.join(world.shared, n)).st_mode) and not n.endswith(".lock")}


def check_links(world):
    """Links planted by the attacker, to an existing file and dangling, under every output name."""
    pub, sec = world.key("public.qfp"), world.key("secret.qfs")
    dangling = os.path.join(world.home, "planted")
    cases = [
        ("init through a link as the working CSV", "demo.csv", world.precious, ["init", "demo"], False),
        ("init through a link as the ledger", "demo.qfl", world.precious, ["init", "demo"], False),
        ("update through a link as the ledger", "demo.qfl", world.precious, ["update", "demo"], True),
        ("extract through a link as the working CSV", "demo.csv", world.precious, ["extract", "demo", "-skf", sec],
         True),
        ("pack through a dangling link", "demo.qfk", dangling, ["pack", "demo", "-pbkf", pub], True),
        ("pack through a link", "demo.qfk", world.precious, ["pack", "demo", "-pbkf", pub], True),
        ("decrypt_csv through a link", "out.csv", world.precious,
         ["decrypt_csv", "-i", "demo.csv", "-o", "out.csv", "-skf", sec], True),
        ("decrypt_csv through a dangling link", "out.csv", dangling,
         ["decrypt_csv", "-i", "demo.csv", "-o", "out.csv", "-skf", sec], True),
    ]
    for label, name, points_to, args, with_project in cases:
        world.clear_shared()
        if with_project:
            p = world.victim(["init", "demo"])
            if p.returncode != 0:
                raise Failure("init failed: %s" % p.stderr.decode())
        if with_project and name in ("demo.qfl", "demo.csv"):
            # The attacker cannot remove the victim's file from a sticky directory, but can plant
            # the link before the victim's project exists; here the victim's file is moved aside.
            os.unlink(os.path.join(world.shared, name))
        world.attacker(["ln", "-s", points_to, name])
        expect_refused(world, label, args, snapshot(world))

    # unpack: the attacker packs a ledger of their own for the victim's public key and links demo.qfl.
    world.clear_shared()
    world.attacker([world.binary, "init", "demo"], cwd=world.attacker_home)
    world.attacker([world.binary, "pack", "demo"], cwd=world.attacker_home)
    world.attacker(["cp", os.path.join(world.attacker_home, "demo.qfk"), "demo.qfk"])
    for name in ("demo.qfl", "demo.csv"):
        world.clear_shared()
        world.attacker(["cp", os.path.join(world.attacker_home, "demo.qfk"), "demo.qfk"])
        world.attacker(["ln", "-s", world.precious, name])
        expect_refused(world, "unpack through a link as " + name, ["unpack", "demo", "-skf", sec], snapshot(world))


def check_followed(world):
    """Links of the victim and of the directory's owner are followed, as the kernel would follow them."""
    pub = world.key("public.qfp")
    for owner, label in ((VICTIM, "the victim's own link"), (0, "a link of the directory's owner")):
        world.clear_shared()
        target = os.path.join(world.home, "demo.qfk")
        if os.path.exists(target):
            os.unlink(target)
        p = world.victim(["init", "demo"])
        link = os.path.join(world.shared, "demo.qfk")
        os.symlink(target, link)
        os.lchown(link, owner, owner)
        p = world.victim(["pack", "demo", "-pbkf", pub])
        if p.returncode != 0 or not os.path.islink(link) or os.path.getsize(target) != 512 + 32 + 244:
            raise Failure("%s: pack did not write through it: %d %r" % (label, p.returncode, p.stderr.decode()))
        os.unlink(target)


def check_special_files(world):
    sec = world.key("secret.qfs")
    world.clear_shared()
    p = world.victim(["init", "demo"])
    # The attacker's FIFO under an output name would hand the attacker the decrypted CSV.
    world.attacker(["mkfifo", "-m", "0622", "out.csv"])
    expect_refused(world, "decrypt_csv into the attacker's FIFO", ["decrypt_csv", "-i", "demo.csv", "-o", "out.csv",
                                                                   "-skf", sec], snapshot(world))
    os.unlink(os.path.join(world.shared, "out.csv"))

    # The victim's own FIFO is written into, and stays a FIFO.
    fifo = os.path.join(world.shared, "mine.csv")
    os.mkfifo(fifo, 0o600)
    os.chown(fifo, VICTIM, VICTIM)
    reader = subprocess.Popen(["setpriv", "--reuid=%d" % VICTIM, "--regid=%d" % VICTIM, "--clear-groups",
                               "cat", fifo], stdout=subprocess.PIPE)
    p = world.victim(["decrypt_csv", "-i", "demo.csv", "-o", "mine.csv", "-skf", sec])
    got = reader.communicate(timeout=30)[0]
    if p.returncode != 0 or got != b"Create Your New CSV Content Here\r\n" or not stat.S_ISFIFO(os.lstat(fifo).st_mode):
        raise Failure("decrypt_csv into the victim's FIFO: %d %r %r" % (p.returncode, got, p.stderr.decode()))

    # /dev/stdout is written in place: the output reaches standard output, through the victim's pipe.
    p = as_user(VICTIM, ["sh", "-c", '"$0" decrypt_csv -i demo.csv -o /dev/stdout -skf "$1" | cat', world.binary, sec],
                world.shared)
    if p.returncode != 0 or p.stdout != b"Create Your New CSV Content Here\r\n":
        raise Failure("decrypt_csv -o /dev/stdout: %d %r %r" % (p.returncode, p.stdout, p.stderr.decode()))


def check_modes(world):
    sec = world.key("secret.qfs")
    world.clear_shared()
    world.victim(["init", "demo"])
    out = os.path.join(world.home, "out.csv")
    with open(out, "w") as f:
        f.write("old\n")
    os.chown(out, VICTIM, VICTIM)
    p = as_user(VICTIM, ["chmod", "6777", out], world.home)
    if p.returncode != 0 or os.stat(out).st_mode & 0o7777 != 0o6777:
        raise Failure("could not give the victim's file mode 6777")
    p = world.victim(["decrypt_csv", "-i", "demo.csv", "-o", out, "-skf", sec])
    mode = os.stat(out).st_mode & 0o7777
    if p.returncode != 0 or mode != 0o777:
        raise Failure("decrypt_csv over a file of mode 6777 gave mode %o (status %d)" % (mode, p.returncode))
    os.unlink(out)


def check_borrowed_modes(world):
    """In a directory both may write without the sticky bit, the attacker leaves world-readable
    files under the names the victim writes: the victim's files must not keep the attacker's modes."""
    group = os.path.join(os.path.dirname(world.shared), "group")
    os.mkdir(group)
    os.chmod(group, 0o777)
    sec, pub = world.key("secret.qfs"), world.key("public.qfp")
    plain = os.path.join(group, "plain.csv")
    with open(plain, "w") as f:
        f.write("name,card\r\nann,4111\r\n")
    os.chown(plain, VICTIM, VICTIM)
    p = as_user(VICTIM, [world.binary, "encrypt_csv", "-i", "plain.csv", "-o", "sealed.csv", "-pbkf", pub, "-c", "card"],
                group)
    if p.returncode != 0:
        raise Failure("encrypt_csv for the mode check: %s" % p.stderr.decode())
    cases = (
        ("decrypted values", ["decrypt_csv", "-i", "sealed.csv", "-o", "out.csv", "-skf", sec], "out.csv", 0o600),
        ("plain output", ["decrypt_csv", "-i", "plain.csv", "-o", "copy.csv", "-skf", sec], "copy.csv", 0o644),
    )
    for label, args, name, expected in cases:
        world.attacker(["sh", "-c", "umask 0; echo planted > %s" % name], cwd=group)
        p = as_user(VICTIM, ["sh", "-c", 'umask 022; exec "$0" "$@"', world.binary] + args, group)
        st = os.stat(os.path.join(group, name))
        if p.returncode != 0 or st.st_uid != VICTIM or st.st_mode & 0o777 != expected:
            raise Failure("%s over the attacker's 0666 file: status %d, owner %d, mode %o, %s" %
                          (label, p.returncode, st.st_uid, st.st_mode & 0o777, p.stderr.decode()))
        said = "'%s' holds decrypted values, so it is now owner-only (mode 0600, was 0666)" % name
        if (expected == 0o600) != (said in p.stderr.decode()):
            raise Failure("%s: the narrowing line %r, standard error %r" % (label, said, p.stderr.decode()))
    shutil.rmtree(group)


def check_read_only_directory(world):
    """A ledger in a directory the victim may read but not write (root's, mode 0755): extract to the
    victim's home and validate work as before, with no lock file to make."""
    ro = os.path.join(os.path.dirname(world.shared), "readonly")
    os.mkdir(ro)
    os.chmod(ro, 0o755)
    p = subprocess.run([world.binary, "init", "demo"], cwd=ro, capture_output=True)
    if p.returncode != 0:
        raise Failure("init as root for the read-only check: %s" % p.stderr.decode())
    out = os.path.join(world.home, "copy.csv")
    for args in (["extract", "demo", "-o", out], ["validate", "demo"]):
        p = as_user(VICTIM, [world.binary] + args, ro)
        if p.returncode != 0:
            raise Failure("%s in a directory the victim cannot write: %d %s" % (args[0], p.returncode, p.stderr.decode()))
    if sorted(os.listdir(ro)) != ["demo.csv", "demo.qfl"]:
        raise Failure("the read-only directory changed: %s" % os.listdir(ro))
    shutil.rmtree(ro)


def check_lock(world):
    """The attacker can neither hold the victim's lock nor plant it: a lock on the directory is no
    longer the victim's, and a lock file of theirs (regular, link or FIFO) is refused at once."""
    world.clear_shared()
    if world.victim(["init", "demo"]).returncode != 0:
        raise Failure("init for the lock check failed")
    hold = "import fcntl, os, sys, time; fd = os.open(sys.argv[1], os.O_RDONLY); fcntl.flock(fd, fcntl.LOCK_EX); " \
           "print('held', flush=True); time.sleep(60)"
    holder = subprocess.Popen(["setpriv", "--reuid=%d" % ATTACKER, "--regid=%d" % ATTACKER, "--clear-groups",
                               sys.executable, "-c", hold, world.shared], stdout=subprocess.PIPE)
    try:
        if holder.stdout.readline() != b"held\n":
            raise Failure("the attacker could not lock the directory")
        with open(os.path.join(world.shared, "demo.csv"), "a") as f:
            f.write("written while the attacker holds the directory\r\n")
        start = time.monotonic()
        p = world.victim(["update", "demo"])
        if p.returncode != 0 or b"waiting" in p.stderr or time.monotonic() - start > 10:
            raise Failure("update while the attacker locks the directory: %d %r" % (p.returncode, p.stderr.decode()))
    finally:
        holder.kill()
        holder.wait()
        holder.stdout.close()
    if any(n.endswith(".lock") for n in names(world.shared)):
        raise Failure("update left its lock file behind: %s" % names(world.shared))

    lock = ".demo.qfl.lock"
    tail = "owned by uid %d, not by you; only uid %d or the owner of the directory '.' can remove it" % (
        ATTACKER, ATTACKER)
    cases = [
        ("a lock file", ["sh", "-c", "umask 0; : > " + lock], "a regular file"),
        ("a link to the victim's file", ["ln", "-s", world.precious, lock], "a symbolic link"),
        ("a dangling link into the victim's home", ["ln", "-s", os.path.join(world.home, "planted"), lock],
         "a symbolic link"),
        ("a FIFO", ["mkfifo", "-m", "0666", lock], "a FIFO"),
    ]
    for label, plant, kind in cases:
        for args in (["update", "demo"], ["init", "other"]):
            world.clear_shared()
            if args[0] == "update" and world.victim(["init", "demo"]).returncode != 0:
                raise Failure("init for the lock check failed")
            world.attacker(plant if args[0] == "update" else [a.replace("demo", "other") for a in plant])
            before = snapshot(world)
            listed = names(world.shared)
            start = time.monotonic()
            p = world.victim(args)
            planted = lock.replace("demo", args[1])
            expected = "quillfen: error: cannot lock ledger '%s.qfl': the lock file '%s' is %s %s\n" % (
                args[1], planted, kind, tail)
            if p.returncode != 3 or p.stderr.decode() != expected or p.stdout or time.monotonic() - start > 10:
                raise Failure("%s planted, %s: expected %r, got %d %r" % (label, args[0], expected, p.returncode,
                                                                         p.stderr.decode()))
            if snapshot(world) != before or names(world.shared) != listed:
                raise Failure("%s planted, %s: the shared directory changed" % (label, args[0]))
            if read(world.precious) != b"ssh-ed25519 AAAA precious\n" or \
                    names(world.home) != ["authorized_keys", "public.qfp", "secret.qfs"]:
                raise Failure("%s planted, %s: the victim's home changed" % (label, args[0]))


def main():
    binary, data = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        print("skipped: needs root and setpriv to run as two unprivileged users")
        return 0
    root = tempfile.mkdtemp(prefix="quillfen-paths-")
    try:
        os.chmod(root, 0o755)
        world = World(binary, data, root)
        check_links(world)
        check_followed(world)
        check_special_files(world)
        check_modes(world)
        check_borrowed_modes(world)
        check_lock(world)
        check_read_only_directory(world)
    except Failure as e:
        print("FAILED:", e)
        return 1
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("ok: planted links and FIFOs refused, own links and special files written, modes masked and never "
          "borrowed, the lock neither held nor planted by another user")
    return 0


if __name__ == "__main__":
    sys.exit(main())
