#!/usr/bin/python3
"""Opens sample HTML reports in headless Chromium and checks what the browser makes of them.

html_report_sample (named by $QUILLFEN_HTML_REPORT_SAMPLE) writes a four-block report with one bad
block and hostile texts (markup, a script, bidi overrides) and a 200-block report. Each is loaded
once; the DOM the browser builds must hold the block list, the bad block marked, the script as text
and no script element, no bidi control, no outside reference, and the SVG chart.

Usage: html_report_browser_test.py QUILLFEN_BINARY TESTS_DATA_DIR  (both unused)
"""
import os
import shutil
import subprocess
import sys
import tempfile

from html_report_dom import dump_dom

BIDI = {chr(c) for c in [0x061C, 0x200E, 0x200F, *range(0x202A, 0x202F), *range(0x2066, 0x206A)]}
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def check_common(name, dom, text, blocks, bad):
    rows = [e for e in dom.find("tr") if e[1].get("id", "").startswith("block-")]
    check(len(rows) == blocks, f"{name}: {len(rows)} block rows, not {blocks}")
    bad_rows = [e[1]["id"] for e in rows if e[1].get("class") == "bad"]
    check(bad_rows == [f"block-{bad}"], f"{name}: rows marked bad: {bad_rows}")
    check(any(e[2].strip() == "bad" for e in dom.find("td", class_="status")), f"{name}: no 'bad' status shown")
    check(f"block {bad}" in dom.find(id="bad-blocks")[0][2], f"{name}: bad block {bad} not in the verification")
    check(not dom.find("script"), f"{name}: a script element in the DOM")
    check(not any(k in ("src", "href") or k.startswith("on") for e in dom.elements for k in e[1]),
          f"{name}: an element with src, href or an event handler")
    check("://" not in text and "url(" not in text, f"{name}: a reference outside the page")
    check(not BIDI & set(text), f"{name}: a bidi control character reached the page")
    charts = dom.find("svg", id="chart")
    check(len(charts) == 1, f"{name}: {len(charts)} charts")
    bars = "".join(e[1].get("d", "") for e in dom.find("path"))
    check(bars.count("M") == blocks, f"{name}: {bars.count('M')} bars in the chart, not {blocks}")


def main():
    sample = os.environ.get("QUILLFEN_HTML_REPORT_SAMPLE")
    if not sample:
        sys.exit("QUILLFEN_HTML_REPORT_SAMPLE is not set (tests/CMakeLists.txt sets it)")
    chromium = shutil.which("chromium")
    if not chromium:
        sys.exit("chromium not found: scripts/setup installs it")
    with tempfile.TemporaryDirectory() as work:
        subprocess.run([sample, work], check=True)

        dom, text = dump_dom(chromium, os.path.join(work, "sample.html"), work)
        check_common("sample", dom, text, 4, 3)
        comment = dom.find("tr", id="block-2")[0][2]
        check("<script>alert(1)</script>" in comment, f"the script is not shown as text: {comment!r}")
        check("U+202E" in comment and "U+202C" in comment, f"the bidi override is not shown as a mark: {comment!r}")
        check(dom.find("span", class_="ctl"), "no control mark")
        check("<img src=x onerror=alert(2)>" in "".join(dom.text), "the markup in a cell is not shown as text")
        check(not dom.find("img") and not dom.find("i") and not dom.find("b"), "markup from the ledger became elements")
        check(len(dom.find("span", class_="enc")) == 3, "encrypted cells are not shown as 'encrypted'")
        check(len(dom.find("td", class_="chg")) == 2, "changed cells are not highlighted")
        check(dom.find(id="verdict")[0][2] == "Not intact: 1 error", "the verdict is wrong")
        check(len(dom.find("section", class_="block-changes")) == 2, "the block changes are missing")

        dom, text = dump_dom(chromium, os.path.join(work, "large.html"), work)
        check_common("large", dom, text, 200, 150)
        check(len(dom.find("section", class_="block-changes")) == 199, "the large report's changes are missing")

    for f in failures:
        print("html report:", f, file=sys.stderr)
    if failures:
        sys.exit(1)
    print("html report: chromium renders both sample reports as expected")


main()
