#!/usr/bin/python3
"""Packed ledgers exchanged with an independent RSA-OAEP and AES-EAX implementation (pycryptodome).

Usage: pack_interop_test.py <quillfen binary> <tests/data directory>
"""
import os
import subprocess
import sys
import tempfile
import unittest

from Cryptodome.Cipher import AES, PKCS1_OAEP
from Cryptodome.Hash import SHA1
from Cryptodome.PublicKey import RSA
from Cryptodome.Random import get_random_bytes

TOOL = DATA = None
K = 512  # modulus bytes of the 4096-bit fixture pairs
FAILURE_STATUS = 3


def key(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return RSA.import_key(f.read())


def oaep(rsa_key):
    return PKCS1_OAEP.new(rsa_key, hashAlgo=SHA1)  # MGF1 follows the hash; the label is empty


def open_packed(blob, secret):
    """Returns the session key and the ledger bytes of a packed file, checking its tag."""
    session = oaep(secret).decrypt(blob[:K])
    cipher = AES.new(session, AES.MODE_EAX, nonce=blob[K:K + 16], mac_len=16)
    return session, cipher.decrypt_and_verify(blob[K + 32:], blob[K + 16:K + 32])


def make_packed(ledger, public, session, aes_key=None):
    """A packed file that wraps `session`; the payload is under `aes_key` when given, else under `session`."""
    nonce = get_random_bytes(16)
    cipher = AES.new(aes_key or session, AES.MODE_EAX, nonce=nonce, mac_len=16)
    ciphertext, tag = cipher.encrypt_and_digest(ledger)
    return oaep(public).encrypt(session) + nonce + tag + ciphertext


class PackInterop(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.dir = self.scratch.name
        self.public = os.path.join(DATA, "pair_a/public.qfp")
        self.secret = os.path.join(DATA, "pair_a/secret.qfs")

    def tearDown(self):
        self.scratch.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_tool(self, *args):
        return subprocess.run([TOOL, *args], cwd=self.dir, capture_output=True)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def test_tool_packs_what_an_independent_reader_opens(self):
        big = ("row,caf\u00e9,\U0001F600 \u65e5\u672c\n" * 120000).encode()
        cases = [
            ("empty", b"", b""),
            ("short", b"<Quillfen/>", b"<Quillfen/>"),
            ("one AES block", b"x" * 16, b"x" * 16),
            ("not XML, UTF-8", "na\u00efve \u2603\n".encode(), "na\u00efve \u2603\n".encode()),
            ("CR LF and lone CR", b"a\r\nb\rc\n", b"a\nb\nc\n"),
            ("several megabytes", big, big),
        ]
        for name, on_disk, plaintext in cases:
            with self.subTest(name):
                self.write("demo.qfl", on_disk)
                done = self.run_tool("pack", "demo", "-pbkf", self.public)
                self.assertEqual(done.returncode, 0, done.stderr)
                blob = self.read("demo.qfk")
                self.assertEqual(len(blob), K + 32 + len(plaintext))
                session, opened = open_packed(blob, key("pair_a/secret.qfs"))
                self.assertEqual(len(session), 32)
                self.assertEqual(opened, plaintext)
                self.assertEqual(self.read("demo.qfl"), on_disk)

    def make_sound_ledger(self):
        done = self.run_tool("init", "demo")
        self.assertEqual(done.returncode, 0, done.stderr)
        os.remove(self.path("demo.csv"))
        return self.read("demo.qfl")

    def test_tool_unpacks_what_an_independent_writer_packs(self):
        ledger = self.make_sound_ledger()
        # The session key is used at its length: AES-128, -192 and -256 all unpack.
        for length in (32, 16, 24):
            with self.subTest(session_key_bytes=length):
                self.write("demo.qfk", make_packed(ledger, key("pair_a/public.qfp"), get_random_bytes(length)))
                for name in ("demo.qfl", "demo.csv"):
                    if os.path.exists(self.path(name)):
                        os.remove(self.path(name))
                done = self.run_tool("unpack", "demo", "-skf", self.secret)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout, b"The Quillfen has been validated with 0 errors\n")
                self.assertEqual(self.read("demo.qfl"), ledger)
                self.assertEqual(self.read("demo.csv"), b"Create Your New CSV Content Here\r\n")

    def test_tool_refuses_independently_packed_files_it_cannot_trust(self):
        ledger = self.make_sound_ledger()
        public = key("pair_a/public.qfp")
        good = make_packed(ledger, public, get_random_bytes(32))
        tag_flipped = bytearray(good)
        tag_flipped[K + 16] ^= 1
        # A wrapped key of any other length than 16, 24 or 32 bytes is refused, even when an AES key cut
        # from it would authenticate the payload.
        session = get_random_bytes(33)
        cases = [
            ("20-byte session key", make_packed(ledger, public, session[:20], session[:16])),
            ("empty session key", make_packed(ledger, public, b"", session[:16])),
            ("33-byte session key", make_packed(ledger, public, session, session[:32])),
            ("flipped tag bit", bytes(tag_flipped)),
            ("packed for another pair", make_packed(ledger, key("pair_b/public.qfp"), get_random_bytes(32))),
        ]
        for name, blob in cases:
            with self.subTest(name):
                self.write("demo.qfk", blob)
                self.write("demo.qfl", b"old ledger\n")
                self.write("demo.csv", b"old csv\r\n")
                done = self.run_tool("unpack", "demo", "-skf", self.secret)
                self.assertEqual(done.returncode, FAILURE_STATUS)
                self.assertEqual(done.stdout, b"")
                self.assertTrue(done.stderr.startswith(b"quillfen: error: "), done.stderr)
                self.assertEqual(self.read("demo.qfl"), b"old ledger\n")
                self.assertEqual(self.read("demo.csv"), b"old csv\r\n")
                self.assertEqual(sorted(os.listdir(self.dir)), ["demo.csv", "demo.qfk", "demo.qfl"])


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    TOOL, DATA = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
