#!/usr/bin/python3
"""blame, diff --block A..B, --key, --json and report, run through the binary on generated histories.

A 50-block history of moves, edits, deletions and re-additions is made with update; every block is
extracted, and blame and the diffs are checked against what those files give: blame against a
model that walks back while a record stays the same, the unified diff against diff -u, the keyed
diff against a small model. JSON output is parsed with json. The report of a ledger with a bad
block and a hostile comment, and of a 200-block ledger, is opened in headless Chromium.

Usage: history_audit_test.py QUILLFEN_BINARY TESTS_DATA_DIR
"""
import csv
import io
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

BINARY = os.path.abspath(sys.argv[1])
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def run(work, *args, status=0):
    done = subprocess.run([BINARY, *args], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != status:
        sys.exit(f"{args}: status {done.returncode}, not {status}\n{done.stderr.decode(errors='replace')}")
    return done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


def write_rows(path, rows):
    with open(path, "w", newline="") as f:
        csv.writer(f, lineterminator="\n").writerows(rows)


def read_rows(path):
    with open(path, newline="") as f:
        return list(csv.reader(f))


def make_history(work, blocks, seed):
    rng = random.Random(seed)
    header = ["id", "name", "amount"]
    rows = [[str(i), f"n{i}", str(i * 10)] for i in range(1, 21)]
    removed = []
    next_id = 100
    run(work, "init", "t")
    for b in range(1, blocks + 1):
        if b > 1:
            for _ in range(rng.randrange(0, 4)):
                what = rng.randrange(5)
                if what == 0 and len(rows) > 2:  # move
                    row = rows.pop(rng.randrange(len(rows)))
                    rows.insert(rng.randrange(len(rows) + 1), row)
                elif what == 1 and rows:  # edit
                    row = rows[rng.randrange(len(rows))]
                    row[rng.randrange(1, 3)] = f"v{rng.randrange(1000)}"
                elif what == 2 and len(rows) > 2:  # delete
                    removed.append(rows.pop(rng.randrange(len(rows))))
                elif what == 3 and removed:  # add again
                    rows.insert(rng.randrange(len(rows) + 1), removed.pop(rng.randrange(len(removed))))
                else:
                    rows.insert(rng.randrange(len(rows) + 1), [str(next_id), f"new{next_id}", "0"])
                    next_id += 1
        write_rows(os.path.join(work, "t.csv"), [header] + rows)
        run(work, "update", "t", "-m", f"step {b}")
    snapshots = []  # of every block, init's genesis block first
    for b in range(1, blocks + 2):
        path = os.path.join(work, f"b{b}.csv")
        run(work, "extract", "t", "--block", str(b), "-o", path)
        snapshots.append(read_rows(path))
    return snapshots


def model_blame(snapshots, n):
    """For each record of block n (1-based), the block that last changed it: walk back while the
    record with its key (the n-th of that key) stays the same."""
    def keyed(rows):
        seen, out = {}, {}
        for r in rows[1:]:
            k = (r[0], seen.get(r[0], 0))
            seen[r[0]] = k[1] + 1
            out[k] = r
        return out
    result = []
    seen = {}
    for index, r in enumerate(snapshots[n - 1]):
        if index == 0:
            b = n
            while b > 1 and snapshots[b - 2][:1] == [r]:
                b -= 1
            result.append(b)
            continue
        k = (r[0], seen.get(r[0], 0))
        seen[r[0]] = k[1] + 1
        b = n
        while b > 1 and keyed(snapshots[b - 2]).get(k) == r:
            b -= 1
        result.append(b)
    return result


def check_blame(work, snapshots):
    for n in (len(snapshots), 25, 1):
        out, _ = run(work, "blame", "t", "--block", str(n), "--json")
        objects = [json.loads(line) for line in out.splitlines()]
        check([o["fields"] for o in objects] == snapshots[n - 1], f"blame --block {n}: records differ")
        got = [o["block"] for o in objects]
        want = model_blame(snapshots, n)
        check(got == want, f"blame --block {n}: {got} != {want}")
        check(all((o["block"] == 1 or o["comment"] == f"step {o['block'] - 1}") and o["time"].endswith("Z") and len(o["digest"]) == 64
                  for o in objects), f"blame --block {n}: block facts wrong")
    text, _ = run(work, "blame", "t")
    lines = text.splitlines()
    check(len(lines) == len(snapshots[-1]), "blame: one line per record")
    first = lines[1].split("\t")
    check(len(first) == 4 and first[2].startswith("step ") and first[3] == ",".join(snapshots[-1][1]),
          f"blame's line form: {lines[1]!r}")


def model_keyed(old, new):
    o = {r[0]: r for r in old[1:]}
    n = {r[0]: r for r in new[1:]}
    added = sum(1 for k in n if k not in o)
    removed = sum(1 for k in o if k not in n)
    changed = sum(1 for k in n if k in o and o[k] != n[k])
    cells = {}
    for k in n:
        if k in o and o[k] != n[k]:
            for i, (x, y) in enumerate(zip(o[k], n[k])):
                if x != y:
                    cells[new[0][i]] = cells.get(new[0][i], 0) + 1
    return added, removed, changed, cells


def check_diffs(work, snapshots):
    rng = random.Random(3)
    for _ in range(6):
        a, b = rng.randrange(1, 52), rng.randrange(1, 52)
        spec = f"{a}..{b - 52}" if rng.randrange(2) else f"{a}..{b}"
        out, _ = run(work, "diff", "t", "--block", spec, status=0 if snapshots[a - 1] == snapshots[b - 1] else 1)
        for side, n in (("a", a), ("b", b)):
            with open(os.path.join(work, f"b{n}.csv"), newline="") as f:
                text = f.read().replace("\r\n", "\n")
            with open(os.path.join(work, side), "w", newline="") as f:
                f.write(text)
        expected = subprocess.run("diff -u a b | tail -n +3", shell=True, cwd=work, stdout=subprocess.PIPE).stdout.decode()
        ours = out[out.find("@@"):] if out else ""
        check(ours == expected, f"diff --block {spec} differs from diff -u")
        check(out == "" or out.startswith(f"--- t.qfl block {a}\t"), f"diff --block {spec}: header {out[:40]!r}")
        # The keyed form and its summary, against the model.
        out, _ = run(work, "diff", "t", "--block", spec, "--json", status=0 if snapshots[a - 1] == snapshots[b - 1] else 1)
        objects = [json.loads(line) for line in out.splitlines()]
        summary = objects[-1]
        added, removed, changed, cells = model_keyed(snapshots[a - 1], snapshots[b - 1])
        check((summary["added"], summary["removed"], summary["changed"]) == (added, removed, changed),
              f"diff --json {spec}: summary {summary} != {(added, removed, changed)}")
        got_cells = {c["name"]: c["changed"] for c in summary["cells_changed"] if c["changed"]}
        check(got_cells == cells, f"diff --json {spec}: cells {got_cells} != {cells}")
        check(sum(1 for o in objects if o["type"] == "change" and o["kind"] != "header") == added + removed + changed, f"{spec}: changes")
        text, _ = run(work, "diff", "t", "--block", spec, "--key", "id", status=0 if snapshots[a - 1] == snapshots[b - 1] else 1)
        last = text.splitlines()[-1]
        check(last.startswith(f"# {added} added, {removed} removed, {changed} changed"), f"--key summary: {last!r}")
        check(sum(1 for line in text.splitlines() if line[:2] in ("+ ", "- ", "~ ") and line != "~ (header)") == added + removed + changed,
              f"--key {spec}: one line per change")
    # --block N alone is still what block N changed.
    one, _ = run(work, "diff", "t", "--block", "7", status=0 if snapshots[5] == snapshots[6] else 1)
    two, _ = run(work, "diff", "t", "--block", "6..7", status=0 if snapshots[5] == snapshots[6] else 1)
    check(one == two, "diff --block 7 differs from --block 6..7")


def check_json_log(work):
    out, err = run(work, "log", "t", "--json")
    objects = [json.loads(line) for line in out.splitlines()]
    check(len(objects) == 52 and objects[-1] == {"type": "summary", "blocks": 51, "bad": 0, "errors": 0},
          f"log --json: {objects[-1]}")
    check(all(o["type"] == "block" and o["block"] == i + 1 and not o["bad"] for i, o in enumerate(objects[:-1])),
          "log --json block objects")
    out, err = run(work, "validate", "t", "--json")
    check(len(out.splitlines()) == 52 and "validated with 0 errors" in err and "validated" not in out,
          "validate --json: the report line goes to standard error")


def check_report(work, chromium):
    run(work, "init", "r")
    write_rows(os.path.join(work, "r.csv"), [["id", "note"], ["1", "plain"], ["2", "<b>x</b>"]])
    run(work, "update", "r", "-m", "first")
    write_rows(os.path.join(work, "r.csv"), [["id", "note"], ["1", "changed"], ["3", "<img src=x onerror=alert(2)>"]])
    run(work, "update", "r", "-m", "<script>alert(1)</script>\u202e")
    write_rows(os.path.join(work, "r.csv"), [["id", "note"], ["1", "again"]])
    run(work, "update", "r", "-m", "third")
    ledger = os.path.join(work, "r.qfl")
    with open(ledger, encoding="utf-8") as f:
        text = f.read()
    with open(ledger, "w", encoding="utf-8") as f:
        f.write(text.replace("again", "AGAIN"))  # block 3 no longer matches its digest
    out, err = run(work, "report", "r", "-o", "r.html", status=1)
    check("written to r.html with 1 errors" in out, f"report's line: {out!r}")
    run(work, "report", "r", status=3)
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "formats"))
    import html_report_dom as dom_tools
    dom, page = dom_tools.dump_dom(chromium, os.path.join(work, "r.html"), work)
    rows = [e for e in dom.find("tr") if e[1].get("id", "").startswith("block-")]
    check(len(rows) == 4, f"report: {len(rows)} block rows")  # init's genesis block and three updates
    check([e[1]["id"] for e in rows if e[1].get("class") == "bad"] == ["block-4"], "report: block 4 not marked bad")
    check("<script>alert(1)</script>" in dom.find("tr", id="block-3")[0][2], "report: the script is not text")
    check(not dom.find("script") and not dom.find("img") and not dom.find("b"), "report: ledger markup became elements")
    check(len(dom.find("svg", id="chart")) == 1, "report: no chart")
    check("U+202E" in page, "report: the bidi override is not shown as a mark")
    # A 200-block ledger.
    run(work, "init", "big")
    for b in range(1, 201):  # with init's, 201 blocks
        write_rows(os.path.join(work, "big.csv"), [["id", "v"]] + [[str(i), str(i * b)] for i in range(1, b % 7 + 2)])
        run(work, "update", "big", "-m", f"b{b}")
    run(work, "report", "big", "-o", "big.html")
    dom, page = dom_tools.dump_dom(chromium, os.path.join(work, "big.html"), work)
    rows = [e for e in dom.find("tr") if e[1].get("id", "").startswith("block-")]
    check(len(rows) == 201, f"big report: {len(rows)} block rows")
    check(len(dom.find("section", class_="block-changes")) == 201, "big report: the block changes are missing")


def main():
    chromium = shutil.which("chromium")
    with tempfile.TemporaryDirectory() as work:
        snapshots = make_history(work, 50, 11)
        check_blame(work, snapshots)
        check_diffs(work, snapshots)
        check_json_log(work)
        if chromium:
            check_report(work, chromium)
        else:
            failures.append("chromium not found: scripts/setup installs it")
    for f in failures:
        print("history audit:", f, file=sys.stderr)
    if failures:
        sys.exit(1)
    print("history audit: blame, diffs, JSON and the report agree with their models")


main()
