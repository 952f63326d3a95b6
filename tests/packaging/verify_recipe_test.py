#!/usr/bin/python3
"""Runs the chain-checking recipe of docs/verify.md on known ledgers and on tampered copies."""
import copy
import hashlib
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINARY = pathlib.Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else None

GENESIS_HASH = "0414748fa886636c640bb3cfea64126aa90d3bb3a3c10b67b4ba380be8a87c8f"
GENESIS = ("<block><csv>Create Your New CSV Content Here</csv><comment>Quillfen Initialized</comment>"
           "<datetime>Thu Jan  2 03:04:05 2025 UTC</datetime><hash>" + GENESIS_HASH + "</hash></block>")
SECOND_HASH = "62f624bbac692e8733cdd57891f4dab4499a412e20c48c3b212575063ce9041a"
SECOND = ("<block><csv>id,name\n1,caf&#233;\n</csv><comment>Quillfen Updated</comment>"
          "<datetime>Thu Jan  2 03:05:00 2025 UTC</datetime><hash>" + SECOND_HASH + "</hash></block>")
TWO_BLOCKS = "<Quillfen>" + GENESIS + SECOND + "</Quillfen>"


def recipe_source(language="python"):
    text = (ROOT / "docs" / "verify.md").read_text(encoding="utf-8")
    blocks = re.findall(rf"^```{language}\n(.*?)^```$", text, re.S | re.M)
    if len(blocks) != 1:
        raise AssertionError(f"docs/verify.md holds {len(blocks)} {language} code blocks, not 1")
    return blocks[0]


class WithRecipe(unittest.TestCase):
    """A scratch directory for the class, holding the recipe as verify_chain.py."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.dir = pathlib.Path(cls.scratch.name)
        cls.script = cls.dir / "verify_chain.py"
        cls.script.write_text(recipe_source(), encoding="utf-8")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()


class Recipe(WithRecipe):
    def run_recipe(self, ledger: str, *extra):
        path = self.dir / "ledger.qfl"
        path.write_bytes(ledger.encode("utf-8"))
        return subprocess.run([sys.executable, str(self.script), str(path), *extra],
                              capture_output=True, text=True, timeout=30)

    def assert_counts(self, result, blocks, bad):
        self.assertIn(f"{blocks} blocks, {bad} bad, last digest", result.stdout, result.stderr)
        self.assertEqual(result.returncode, 1 if bad else 0, result.stdout + result.stderr)

    def test_published_ledgers_match(self):
        self.assertEqual(len(TWO_BLOCKS), 451)
        result = self.run_recipe("<Quillfen>" + GENESIS + "</Quillfen>")
        self.assert_counts(result, 1, 0)
        self.assertTrue(result.stdout.strip().endswith(GENESIS_HASH))
        result = self.run_recipe(TWO_BLOCKS)
        self.assert_counts(result, 2, 0)
        self.assertTrue(result.stdout.strip().endswith(SECOND_HASH))
        self.assertNotIn("warning", result.stdout)

    def test_edits_of_the_published_ledger(self):
        second_csv = "id,name\n1,caf&#233;\n"
        cases = [
            # (what, ledger, blocks, bad blocks)
            ("a snapshot changed", TWO_BLOCKS.replace("Create Your", "Create My"), 2, 1),
            ("a comment changed", TWO_BLOCKS.replace("Quillfen Updated", "Quillfen updated"), 2, 1),
            ("a time changed", TWO_BLOCKS.replace("03:05:00", "03:05:01"), 2, 1),
            ("the first digest in upper case", TWO_BLOCKS.replace(GENESIS_HASH, GENESIS_HASH.upper()), 2, 2),
            ("the last digest changed", TWO_BLOCKS.replace(SECOND_HASH, "0" * 64), 2, 1),
            ("the first block removed", "<Quillfen>" + SECOND + "</Quillfen>", 1, 1),
            ("a block copied after itself", "<Quillfen>" + GENESIS + GENESIS + SECOND + "</Quillfen>", 3, 1),
            ("two blocks swapped", "<Quillfen>" + SECOND + GENESIS + "</Quillfen>", 2, 2),
            ("the last block cut off", "<Quillfen>" + GENESIS + "</Quillfen>", 1, 0),
            ("every block removed", "<Quillfen></Quillfen>", 0, 0),
            # Forms that a reader must take as the same texts.
            ("CR LF line ends in a snapshot", TWO_BLOCKS.replace(second_csv, second_csv.replace("\n", "\r\n")), 2, 0),
            ("a comment inside a snapshot", TWO_BLOCKS.replace("id,name", "id,<!-- note -->name"), 2, 0),
            ("a CDATA section", TWO_BLOCKS.replace(second_csv, "<![CDATA[id,name\n1,]]>caf\u00e9\n"), 2, 0),
            ("an indented ledger with a declaration",
             '<?xml version="1.0"?>\n<Quillfen>\n  ' + GENESIS + "\n  " + SECOND + "\n</Quillfen>\n", 2, 0),
            ("another root name", TWO_BLOCKS.replace("Quillfen>", "Ledger>"), 2, 0),
            ("the boundary between snapshot and comment moved", moved_boundary(), 2, 1),
            ("a time holding the separator", TWO_BLOCKS.replace("03:05:00 2025", "03:05:00 | 2025"), 2, 1),
            ("the boundary moved by two characters", moved_boundary("a |", "a", "| Quillfen Updated"), 2, 1),
            ("a snapshot ending in ' |'", moved_boundary("a |", "a |", "Quillfen Updated"), 2, 0),
        ]
        for what, ledger, blocks, bad in cases:
            with self.subTest(what):
                result = self.run_recipe(ledger)
                self.assert_counts(result, blocks, bad)
                self.assertEqual(len(re.findall(r"^block \d+ \(", result.stdout, re.M)), bad)

    def test_kept_digest_catches_a_cut_chain(self):
        self.assertEqual(self.run_recipe(TWO_BLOCKS, SECOND_HASH).returncode, 0)
        self.assertEqual(self.run_recipe(TWO_BLOCKS, GENESIS_HASH).returncode, 0)
        cut = self.run_recipe("<Quillfen>" + GENESIS + "</Quillfen>", SECOND_HASH)
        self.assertEqual(cut.returncode, 1)
        self.assertIn("is not in the chain", cut.stdout)

    def test_elements_outside_the_chain_are_reported(self):
        for what, ledger in [
            ("a csv element after the last block", TWO_BLOCKS.replace("</Quillfen>", "<csv>x</csv></Quillfen>")),
            ("a second csv in a block", TWO_BLOCKS.replace("</hash></block></Quillfen>",
                                                           "</hash><csv>x</csv></block></Quillfen>")),
            ("a block inside another element", TWO_BLOCKS.replace("</Quillfen>", "<x>" + GENESIS + "</x></Quillfen>")),
        ]:
            with self.subTest(what):
                result = self.run_recipe(ledger)
                self.assert_counts(result, 2, 0)
                self.assertIn("warning: the ledger holds elements outside", result.stdout)

    def test_block_without_a_field_fails(self):
        result = self.run_recipe(TWO_BLOCKS.replace("<datetime>Thu Jan  2 03:05:00 2025 UTC</datetime>", ""))
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("no datetime element", result.stderr)


def moved_boundary(snapshot="a | 2,250", csv="a", comment="2,250 | Quillfen Updated"):
    """Two blocks whose second held `snapshot` and comment "Quillfen Updated", made `csv` and `comment`
    with the digest kept (by default, the text after " | " moved into the comment)."""
    time = "Thu Jan  2 03:05:00 2025 UTC"
    honest = hashlib.sha256(" | ".join([GENESIS_HASH, snapshot, "Quillfen Updated", time]).encode()).hexdigest()
    moved = (f"<block><csv>{csv}</csv><comment>{comment}</comment><datetime>" + time +
             "</datetime><hash>" + honest + "</hash></block>")
    return "<Quillfen>" + GENESIS + moved + "</Quillfen>"


def digest(previous, block):
    texts = [previous] + [block.find(name).text or "" for name in ("csv", "comment", "datetime")]
    return hashlib.sha256(" | ".join(texts).encode("utf-8")).hexdigest()


# Edits of a five-block ledger, as someone with the file in hand would make them.
def change_text(i, name="csv"):
    def edit(root, blocks):
        blocks[i].find(name).text = "edited by hand"
    return edit


def change_hash(i):
    def edit(root, blocks):
        field = blocks[i].find("hash")
        field.text = field.text.upper()
    return edit


def remove(*indices):
    def edit(root, blocks):
        for i in indices:
            root.remove(blocks[i])
    return edit


def copy_after_itself(i):
    def edit(root, blocks):
        root.insert(i + 1, copy.deepcopy(blocks[i]))
    return edit


def swap(i):
    def edit(root, blocks):
        root.remove(blocks[i + 1])
        root.insert(i, blocks[i + 1])
    return edit


def change_and_rehash(i, whole_chain=False):
    def edit(root, blocks):
        blocks[i].find("csv").text = "edited by hand"
        previous = blocks[i - 1].find("hash").text if i > 0 else "None"
        for block in blocks[i:] if whole_chain else blocks[i:i + 1]:
            block.find("hash").text = previous = digest(previous, block)
    return edit


class RecipeAgainstTool(WithRecipe):
    """The recipe and `quillfen validate` agree on ledgers that quillfen wrote, edited by hand."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tool("init", "demo")
        snapshots = ["id,name\r\n1,caf\u00e9\r\n", 'a & b < c > d\t"q"\n', "", "\U0001F600,x\n"]
        for snapshot in snapshots:
            (cls.dir / "demo.csv").write_bytes(snapshot.encode("utf-8"))
            cls.tool("update", "demo")
        cls.ledger = (cls.dir / "demo.qfl").read_bytes()
        if len(list(ET.fromstring(cls.ledger))) != 5:
            raise AssertionError("init and four updates did not make five blocks")

    @classmethod
    def tool(cls, *args, check=True):
        return subprocess.run([str(BINARY), *args], cwd=cls.dir, capture_output=True, text=True,
                              timeout=60, check=check)

    def check_both(self, ledger, expected, *kept):
        (self.dir / "edited.qfl").write_text(ledger, encoding="utf-8")
        validated = self.tool("validate", "edited", check=False)
        self.assertIn(f"The ledger has been validated with {expected} errors", validated.stdout, validated.stderr)
        self.assertEqual(validated.returncode, 1 if expected else 0)
        recipe = subprocess.run([sys.executable, str(self.script), str(self.dir / "edited.qfl"), *kept],
                                capture_output=True, text=True, timeout=30)
        self.assertRegex(recipe.stdout, rf"\b{expected} bad, last digest")
        # Both name the same blocks.
        self.assertEqual(re.findall(r"block (\d+) \(", validated.stderr), re.findall(r"^block (\d+) \(", recipe.stdout, re.M))
        return recipe

    def test_edits_counted_alike(self):
        cases = [
            # (what, edit, bad blocks)
            ("no change", lambda root, blocks: None, 0),
            ("a snapshot changed", change_text(2), 1),
            ("a comment changed", change_text(4, "comment"), 1),
            ("a time changed", change_text(0, "datetime"), 1),
            ("a digest in upper case", change_hash(1), 2),
            ("the last digest in upper case", change_hash(4), 1),
            ("the first block removed", remove(0), 1),
            ("a middle block removed", remove(2), 1),
            ("the last block removed", remove(4), 0),
            ("the last two blocks removed", remove(3, 4), 0),
            ("a block copied after itself", copy_after_itself(1), 1),
            ("two blocks swapped", swap(1), 3),
            ("the last two blocks swapped", swap(3), 2),
            ("a block changed and its digest recomputed", change_and_rehash(2), 1),
            ("the last block changed and its digest recomputed", change_and_rehash(4), 0),
            ("the chain recomputed after an edit", change_and_rehash(1, whole_chain=True), 0),
            ("every block removed", remove(0, 1, 2, 3, 4), 0),
        ]
        for what, edit, bad in cases:
            with self.subTest(what):
                root = ET.fromstring(self.ledger)
                edit(root, list(root))
                self.check_both(ET.tostring(root, encoding="unicode"), bad)

    def test_texts_that_split_another_way_counted_alike(self):
        cases = [
            # (field, text, bad blocks), the block's digest recomputed: only the split can make it bad
            ("comment", "| moved", 1),
            ("comment", "| ", 1),
            ("comment", "a | b", 1),
            ("comment", "|moved", 0),
            ("comment", "moved |", 0),
            ("comment", "|", 0),
            ("comment", "", 0),
            ("datetime", "| Thu", 1),
            ("datetime", "Thu |", 0),
        ]
        for name, text, bad in cases:
            with self.subTest(f"{name} {text!r}"):
                root = ET.fromstring(self.ledger)
                blocks = list(root)
                blocks[4].find(name).text = text
                blocks[4].find("hash").text = digest(blocks[3].find("hash").text, blocks[4])
                recipe = self.check_both(ET.tostring(root, encoding="unicode"), bad)
                if bad and text.startswith("| "):
                    self.assertIn(f"its {name} begins with '| '", recipe.stdout)

    def test_kept_digest_catches_what_the_chain_cannot(self):
        kept = list(ET.fromstring(self.ledger))[-1].find("hash").text
        self.assertEqual(self.check_both(self.ledger.decode("ascii"), 0, kept).returncode, 0)
        for what, edit in [("a recomputed chain", change_and_rehash(1, whole_chain=True)),
                           ("a chain cut short", remove(4))]:
            with self.subTest(what):
                root = ET.fromstring(self.ledger)
                edit(root, list(root))
                recipe = self.check_both(ET.tostring(root, encoding="unicode"), 0, kept)
                self.assertEqual(recipe.returncode, 1)
                self.assertIn("is not in the chain", recipe.stdout)



def planted(name, where):
    """An edit that plants a `name` element in the last block or after it, as raw text."""
    element = f"<{name}>planted</{name}>"

    def edit(ledger):
        last = ledger.rindex("<block>")
        head, tail = ledger[:last], ledger[last:]
        if where == "second in the last block":
            return head + tail.replace("</block>", element + "</block>")
        if where == "inside the last hash":
            return head + tail.replace("</hash>", element + "</hash>")
        if where == "inside the last csv":
            return head + tail.replace("</csv>", element + "</csv>", 1)
        if where == "after the last block":
            return ledger.replace("</Quillfen>", element + "</Quillfen>")
        if where == "through an internal entity":
            doctype = f'<!DOCTYPE Quillfen [<!ENTITY p "&#60;{name}>planted&#60;/{name}>">]>'
            return doctype + ledger.replace("</Quillfen>", "&p;</Quillfen>")
        raise AssertionError(where)
    return edit


PLACES = ["second in the last block", "inside the last hash", "inside the last csv", "after the last block",
          "through an internal entity"]


def tree_edit(edit):
    """A tree edit of the recipe tests as an edit of the ledger's text."""
    def text_edit(ledger):
        root = ET.fromstring(ledger)
        edit(root, list(root))
        return ET.tostring(root, encoding="unicode")
    return text_edit


class CheckpointTable(WithRecipe):
    """Each row of the tamper table in docs/verify.md, validated without and with a checkpoint."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tool("init", "demo")
        cls.tool("signkeys")
        cls.tool("checkpoint", "demo")
        # Block 3 holds a snapshot whose " | " lets text move into its comment.
        for snapshot in ["id,name\n1,caf\u00e9\n", "a | 2,250", "x,y\n", "\U0001F600,z\n"]:
            (cls.dir / "demo.csv").write_bytes(snapshot.encode("utf-8"))
            cls.tool("update", "demo")
        cls.ledger = (cls.dir / "demo.qfl").read_text(encoding="ascii")
        if cls.ledger.count("<block>") != 5 or "\n5\n" not in (cls.dir / "demo.qfc").read_text(encoding="utf-8"):
            raise AssertionError("init, checkpoint and four updates did not make a checkpoint of five blocks")
        cls.case = 0

    @classmethod
    def tool(cls, *args, cwd=None, check=True):
        # Each directory keeps its own trust records: a row shows what the checkpoint alone detects.
        where = cwd or cls.dir
        env = dict(os.environ, XDG_STATE_HOME=str(where / ".state"))
        return subprocess.run([str(BINARY), *args], cwd=where, capture_output=True, text=True,
                              timeout=60, check=check, env=env)

    def project(self, ledger, checkpoint):
        """A directory holding demo.qfl as given, demo.csv, signing.qfp and, if asked, the checkpoint."""
        type(self).case += 1
        where = self.dir / f"case{self.case}"
        where.mkdir()
        (where / "demo.qfl").write_text(ledger, encoding="utf-8")
        (where / "demo.csv").write_text("kept\n", encoding="utf-8")
        (where / "signing.qfp").write_bytes((self.dir / "signing.qfp").read_bytes())
        if checkpoint:
            (where / "demo.qfc").write_bytes((self.dir / "demo.qfc").read_bytes())
        return where

    def validate(self, ledger, checkpoint):
        where = self.project(ledger, checkpoint)
        result = self.tool("validate", "demo", cwd=where, check=False)
        count = re.search(r"validated with (\d+) errors", result.stdout)
        self.assertIsNotNone(count, result.stdout + result.stderr)
        self.assertEqual(result.returncode, 1 if int(count.group(1)) else 0, result.stderr)
        # The first checked checkpoint of a directory pins its key, and says so.
        stderr = "".join(line for line in result.stderr.splitlines(keepends=True)
                         if not line.startswith("quillfen: pinned the checkpoint key"))
        return int(count.group(1)), stderr

    def test_the_unedited_ledger_validates_with_its_checkpoint(self):
        self.assertEqual(self.validate(self.ledger, True), (0, ""))

    def test_chain_edits(self):
        rows = [
            # (row, edit, bad blocks without a checkpoint, what the checkpoint reports)
            ("a snapshot changed", tree_edit(change_text(1)), 1, "broken chain"),
            ("a comment changed", tree_edit(change_text(4, "comment")), 1, "broken chain"),
            ("a time changed", tree_edit(change_text(0, "datetime")), 1, "broken chain"),
            ("a digest in upper case", tree_edit(change_hash(1)), 2, "broken chain"),
            ("the last digest in upper case", tree_edit(change_hash(4)), 1, "different digest"),
            ("the first block removed", tree_edit(remove(0)), 1, "another ledger"),
            ("a middle block removed", tree_edit(remove(2)), 1, "fewer blocks"),
            ("a block copied after itself", tree_edit(copy_after_itself(1)), 1, "different digest"),
            ("two blocks swapped", tree_edit(swap(1)), 3, "broken chain"),
            ("the last two blocks swapped", tree_edit(swap(3)), 2, "different digest"),
            ("a block changed and its digest recomputed", tree_edit(change_and_rehash(1)), 1, "broken chain"),
            ("the last block changed and its digest recomputed", tree_edit(change_and_rehash(4)), 0,
             "different digest"),
            # What the chain alone cannot show.
            ("the chain recomputed after an edit", tree_edit(change_and_rehash(1, whole_chain=True)), 0,
             "different digest"),
            ("the last block cut off", tree_edit(remove(4)), 0, "fewer blocks"),
            ("the last two blocks cut off", tree_edit(remove(3, 4)), 0, "fewer blocks"),
            ("every block removed", tree_edit(remove(0, 1, 2, 3, 4)), 0, "fewer blocks"),
        ]
        for row, edit, bad, failure in rows:
            with self.subTest(row):
                edited = edit(self.ledger)
                self.assertEqual(self.validate(edited, False)[0], bad)
                count, stderr = self.validate(edited, True)
                self.assertGreater(count, bad)
                self.assertIn(f"checkpoint 'demo.qfc': {failure}", stderr)

    def test_a_fresh_init_and_updates_in_place_of_the_ledger(self):
        where = self.project("", True)
        (where / "demo.qfl").unlink()  # init refuses to replace a ledger
        self.tool("init", "demo", cwd=where)
        for _ in range(6):
            self.tool("update", "demo", cwd=where)
        fresh = (where / "demo.qfl").read_text(encoding="ascii")
        self.assertEqual(self.validate(fresh, False)[0], 0)
        count, stderr = self.validate(fresh, True)
        self.assertEqual(count, 1)
        # A genesis of another time is another ledger by the note's fifth line; one of the same time differs at block 5.
        self.assertRegex(stderr, "checkpoint 'demo.qfc': (another ledger: its first block stores|different digest: block 5)")

    def test_the_boundary_between_snapshot_and_comment_moved(self):
        honest = "<csv>a | 2,250</csv><comment>Quillfen Updated</comment>"
        self.assertIn(honest, self.ledger)
        edited = self.ledger.replace(honest, "<csv>a</csv><comment>2,250 | Quillfen Updated</comment>")
        self.assertEqual(self.validate(edited, False), (1, 'quillfen: block 3 (' + re.findall(
            r"<datetime>([^<]*)</datetime>", self.ledger)[2] + '): its comment holds " | ", '
            "so its digest does not bind its texts\n"))
        count, stderr = self.validate(edited, True)
        self.assertEqual(count, 2)
        self.assertIn("checkpoint 'demo.qfc': broken chain: block 3", stderr)
        (self.dir / "moved.qfl").write_text(edited, encoding="utf-8")
        recipe = subprocess.run([sys.executable, str(self.script), str(self.dir / "moved.qfl")],
                                capture_output=True, text=True, timeout=30)
        self.assertIn("block 3 (", recipe.stdout)
        self.assertEqual(recipe.returncode, 1)

    def test_planted_elements_are_named_and_with_a_checkpoint_refused(self):
        for name in ("csv", "hash"):
            # A hash inside the last csv comes before the last block's own hash, which stays the last.
            for place in [p for p in PLACES if (name, p) != ("hash", "inside the last csv")]:
                with self.subTest(f"a {name} element {place}"):
                    edited = planted(name, place)(self.ledger)
                    count, stderr = self.validate(edited, False)
                    self.assertEqual(count, 0)
                    self.assertIn(f"quillfen: the last <{name}> element, /Quillfen/", stderr)
                    count, stderr = self.validate(edited, True)
                    self.assertEqual(count, 1, stderr)
                    self.assertIn(f"quillfen: the last <{name}> element, /Quillfen/", stderr)
                    if name == "csv":
                        plain = self.project(edited, False)
                        extracted = self.tool("extract", "demo", cwd=plain, check=False)
                        self.assertEqual(extracted.returncode, 0)
                        self.assertEqual((plain / "demo.csv").read_bytes(), b"planted\r\n")
                        self.assertIn("extract would write its text", extracted.stderr)
                        guarded = self.project(edited, True)
                        refused = self.tool("extract", "demo", cwd=guarded, check=False)
                        self.assertEqual(refused.returncode, 3, refused.stderr)
                        self.assertIn("is not the snapshot of the last block", refused.stderr)
                        self.assertEqual((guarded / "demo.csv").read_bytes(), b"kept\n")

    def test_a_root_named_csv_holds_no_snapshot(self):
        for checkpoint in (False, True):
            with self.subTest(checkpoint=checkpoint):
                where = self.project("<csv>planted</csv>", checkpoint)
                result = self.tool("extract", "demo", cwd=where, check=False)
                self.assertEqual(result.returncode, 3)
                self.assertIn("has no <csv> element", result.stderr)
                self.assertEqual((where / "demo.csv").read_bytes(), b"kept\n")

    def test_the_openssl_recipe_checks_the_checkpoint(self):
        where = self.project(self.ledger, True)
        script = recipe_source("sh")
        result = subprocess.run(["sh", "-e", "-c", script], cwd=where, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "Key id matches\nSignature Verified Successfully\n")
        note = (where / "demo.qfc").read_text(encoding="utf-8")
        (where / "demo.qfc").write_text(note.replace("\n5\n", "\n6\n"), encoding="utf-8")
        altered = subprocess.run(["sh", "-e", "-c", script], cwd=where, capture_output=True, text=True, timeout=60)
        self.assertNotEqual(altered.returncode, 0)
        self.assertNotIn("Signature Verified Successfully", altered.stdout)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=1)
