"""The DOM that headless Chromium builds for an HTML file, as a flat list of elements."""
import html.parser
import os
import subprocess
import sys
import tempfile


class Dom(html.parser.HTMLParser):
    """Elements (tag, attributes, text inside) of a dumped DOM, with their nesting."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.elements = []  # [tag, attrs, text]
        self.open = []      # indices into elements
        self.text = []

    def handle_starttag(self, tag, attrs):
        self.elements.append([tag, dict(attrs), ""])
        if tag not in ("meta", "path", "br", "col", "img", "input", "link"):
            self.open.append(len(self.elements) - 1)

    def handle_startendtag(self, tag, attrs):
        self.elements.append([tag, dict(attrs), ""])

    def handle_endtag(self, tag):
        while self.open:
            if self.elements[self.open.pop()][0] == tag:
                break

    def handle_data(self, data):
        self.text.append(data)
        for i in self.open:
            self.elements[i][2] += data

    def find(self, tag=None, **attrs):
        return [e for e in self.elements
                if (tag is None or e[0] == tag) and all(e[1].get(k.rstrip("_").replace("_", "-")) == v for k, v in attrs.items())]


def dump_dom(chromium, path, work):
    profile = tempfile.mkdtemp(dir=work)
    env = dict(os.environ, HOME=profile, XDG_CONFIG_HOME=profile, XDG_CACHE_HOME=profile)
    run = subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                          "--disable-background-networking", "--disable-component-update", "--disable-sync",
                          "--user-data-dir=" + profile, "--dump-dom", "file://" + path],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=180)
    if run.returncode != 0 or b"</html>" not in run.stdout:
        sys.exit(f"chromium failed on {path} with status {run.returncode}:\n{run.stderr.decode(errors='replace')}")
    dom = Dom()
    text = run.stdout.decode("utf-8")
    dom.feed(text)
    return dom, text
