#!/usr/bin/python3
"""Runs what the README shows, and checks that it still works as shown.

- Every ```console block of the walkthrough is run in order in one shell, in a scratch
  directory, with the clock pinned and the binary under test first on PATH; each command's
  output (standard output and error) must be exactly the lines shown under it.
- The Quick start's demo runs to its end with this binary.
- The install from source puts a working binary under a scratch prefix.

Usage: readme_test.py QUILLFEN_BINARY TESTS_DATA_DIR
"""
import os
import re
import subprocess
import sys
import tempfile

binary = os.path.abspath(sys.argv[1])
source = os.path.dirname(os.path.dirname(os.path.abspath(sys.argv[2])))
build = os.path.dirname(binary)
readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
failures = []

# The walkthrough: commands after "$ ", each followed by its expected output.
steps = []
for block in re.findall(r"```console\n(.*?)```", readme, re.S):
    for line in block.splitlines():
        if line.startswith("$ "):
            steps.append([line[2:], []])
        elif steps:
            steps[-1][1].append(line)
if not steps:
    failures.append("no ```console walkthrough found in the README")

marker = "@@quillfen-readme-step@@"
script = "\n".join(f"echo '{marker}'\n{command}" for command, _ in steps) + f"\necho '{marker}'\n"
env = dict(os.environ, TZ="UTC", LC_ALL="C", PATH=f"{build}:{os.environ['PATH']}",
           ASAN_OPTIONS="verify_asan_link_order=0", FAKETIME="2025-01-02 03:04:05",
           LD_PRELOAD=os.environ["QUILLFEN_FAKETIME_LIB"])
with tempfile.TemporaryDirectory() as work:
    run = subprocess.run(["bash", "-c", script],
                         cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = run.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    pieces = output.split(marker + "\n")[1:]
    if len(pieces) != len(steps) + 1:
        failures.append(f"the walkthrough stopped early: {len(pieces) - 1} of {len(steps)} commands ran\n{output}")
    for (command, expected), got in zip(steps, pieces):
        got_lines = got.splitlines()
        if got_lines != expected:
            failures.append(f"$ {command}\n  README shows: {expected}\n  run gives:    {got_lines}")

# The Quick start's demo, with this binary instead of a fresh build.
with tempfile.TemporaryDirectory() as work:
    demo = subprocess.run([os.path.join(source, "scripts", "demo"), work],
                          env=dict(os.environ, QUILLFEN=binary, ASAN_OPTIONS="verify_asan_link_order=0"),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    text = demo.stdout.decode("utf-8", "replace")
    if demo.returncode != 0 or "(exit status 1)" not in text:
        failures.append(f"scripts/demo failed with status {demo.returncode}:\n{text}")

# Install from source into a scratch prefix.
if "cmake --install build --prefix /usr/local" not in readme:
    failures.append("the README no longer shows the install command this test runs")
with tempfile.TemporaryDirectory() as prefix:
    install = subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    installed = os.path.join(prefix, "bin", "quillfen")
    version = subprocess.run([installed, "--version"], stdout=subprocess.PIPE) if os.path.exists(installed) else None
    if install.returncode != 0 or version is None or version.stdout != b"0.0.2\n":
        failures.append(f"cmake --install did not give a working binary:\n{install.stdout.decode()}")
    for page in ["share/man/man1/quillfen.1", "share/bash-completion/completions/quillfen"]:
        if not os.path.exists(os.path.join(prefix, page)):
            failures.append(f"cmake --install did not install {page}")

for failure in failures:
    print(failure, file=sys.stderr)
print(f"{len(steps)} walkthrough commands, demo and install checked: "
      f"{'ok' if not failures else str(len(failures)) + ' failures'}")
sys.exit(1 if failures else 0)
