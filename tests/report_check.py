#!/usr/bin/env python3
"""Reads what a browser made of prorescue-card's report page, for the
report's end-to-end tests (tests/card_report_test.cpp): the page as the
browser's DOM, its pictures decoded again by ffmpeg, its net log and the
PDF it printed. Each command prints what it found, one fact a line, and
exits 1 with the problems when the page breaks a rule.

  rows DOM JSON          every clip of the JSON summary has its row, with its figures
  pictures DOM FOLDER    thumbnails and waveforms decode and are not blank
  requests NETLOG DOM    the page asked for nothing: no request of its own, no URL but data:
  pdf PDF NAME...        each name on exactly one page; each image drawn once (none cut)
"""
import html.parser
import json
import re
import subprocess
import sys


class Page(html.parser.HTMLParser):
    """The title, the clip rows (their cells' text and images) and every URL."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.title = ""
        self.rows = []  # each: {"cells": [text...], "images": [(src, alt)]}
        self.urls = []
        self.scripts = 0
        self.handlers = []
        self._stack = []
        self._row = None
        self._cell = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self._stack.append(tag)
        for name, value in attrs.items():
            if name.startswith("on"):
                self.handlers.append(name)
            if name in ("src", "href", "srcset", "action", "poster", "data") and value:
                self.urls.append(value)
            if name == "style" and value and "url(" in value:
                self.urls.extend(re.findall(r"url\(([^)]*)\)", value))
        if tag == "script":
            self.scripts += 1
        if tag == "tr" and "clip" in (attrs.get("class") or "").split():
            self._row = {"cells": [], "images": []}
            self.rows.append(self._row)
        elif self._row is not None and tag in ("th", "td") and self._cell is None:
            self._cell = []
            self._cellDepth = len(self._stack)
        elif self._row is not None and tag == "img":
            self._row["images"].append((attrs.get("src", ""), attrs.get("alt", "")))

    def handle_endtag(self, tag):
        if self._cell is not None and tag in ("th", "td") and len(self._stack) == self._cellDepth:
            self._row["cells"].append(" ".join(" ".join(self._cell).split()))
            self._cell = None
        if tag == "tr" and self._cell is None:
            self._row = None
        while self._stack:
            if self._stack.pop() == tag:
                break

    def handle_data(self, data):
        if self._stack and self._stack[-1] == "title":
            self.title += data
        if self._cell is not None:
            self._cell.append(data)

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        self.handle_endtag(tag)

    def handle_entityref(self, name):
        pass


def read_page(path):
    page = Page()
    page.feed(open(path, "rb").read().decode("utf-8", "strict"))
    return page


def visible(raw):
    """A name as the page shows it: as ls -b quotes it (card/text.h)."""
    out = []
    text = raw.decode("utf-8", "surrogateescape")
    for ch in text:
        code = ord(ch)
        if 0xDC80 <= code <= 0xDCFF:
            out.append("\\%03o" % (code - 0xDC00))
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\\":
            out.append("\\\\")
        elif code < 0x20 or code == 0x7F or 0x80 <= code < 0xA0:
            out.extend("\\%03o" % b for b in ch.encode("utf-8"))
        else:
            out.append(ch)
    return "".join(out)


def rows(dom, summary):
    page = read_page(dom)
    data = json.load(open(summary, "rb"))
    problems = []
    print("title", page.title)
    print("rows", len(page.rows))
    if page.scripts or page.handlers:
        problems.append("the page holds %d scripts and handlers %s" % (page.scripts, page.handlers))
    by_folder = {}
    for row in page.rows:
        by_folder.setdefault(row["cells"][0] if row["cells"] else "", []).append(row)
    for clip in data["clips"]:
        raw = bytes.fromhex(clip["folderHex"]) if "folderHex" in clip else clip["folder"].encode()
        name = visible(raw)
        found = [r for key, rs in by_folder.items() for r in rs if key.startswith(name + " log:")]
        if len(found) != 1:
            problems.append("%r: %d rows" % (name, len(found)))
            continue
        text = " | ".join(found[0]["cells"])
        wanted = [clip["result"]]
        if clip["frames"] is not None:
            counted = " of %d counted by the camera" % clip["cameraFrames"] if clip[
                "cameraFrames"] is not None else ""
            wanted.append("Frames %d%s" % (clip["frames"], counted))
        if clip["audioRepaired"] is not None and clip["audioFiles"]:
            wanted.append("Audio %d of %d WAV" % (clip["audioRepaired"], clip["audioFiles"]))
        for wav in clip["wavs"]:
            wanted.append(visible(bytes.fromhex(wav["nameHex"]) if "nameHex" in wav else
                                  wav["name"].encode()))
        if clip["log"]:
            wanted.append("log: " + clip["log"])
        wanted.append("complete" if clip["complete"] else "needs attention")
        for piece in wanted:
            if piece not in text:
                problems.append("%r: %r not in its row: %s" % (name, piece, text))
        print("row", name, "|", text)
    if len(page.rows) != len(data["clips"]):
        problems.append("%d rows for %d clips" % (len(page.rows), len(data["clips"])))
    return problems


def decoded_pixels(path, fmt):
    """The image's pixels in fmt (gray or rgba), decoded by ffmpeg."""
    run = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", fmt,
                          "-"], capture_output=True, timeout=60)
    return run.stdout if run.returncode == 0 else b""


def pictures(dom, folder):
    page = read_page(dom)
    problems = []
    thumbs = waves = 0
    for r, row in enumerate(page.rows):
        for i, (src, alt) in enumerate(row["images"]):
            match = re.match(r"data:image/(jpeg|png);base64,(.*)$", src, re.S)
            if not match:
                problems.append("row %d image %d is not a data: image" % (r, i))
                continue
            import base64
            path = "%s/%d-%d.%s" % (folder, r, i, match.group(1))
            open(path, "wb").write(base64.b64decode(match.group(2), validate=True))
            if not alt:
                problems.append("row %d image %d has no alt text" % (r, i))
            if alt.startswith("waveform"):
                pixels = decoded_pixels(path, "rgba")
                drawn = sum(1 for a in pixels[3::4] if a > 0)
                total = len(pixels) // 4
                if total == 0 or not (0.01 * total < drawn < 0.95 * total):
                    problems.append("%s: %d of %d pixels drawn" % (alt, drawn, total))
                waves += 1
            else:
                pixels = decoded_pixels(path, "gray")
                if not pixels:
                    problems.append("%s: does not decode" % alt)
                    continue
                mean = sum(pixels) / len(pixels)
                spread = (sum((p - mean) ** 2 for p in pixels) / len(pixels)) ** 0.5
                # A flat frame (black, grey) spreads by a level or two at most.
                if spread < 8:
                    problems.append("%s: flat (spread %.1f)" % (alt, spread))
                thumbs += 1
    print("thumbnails", thumbs)
    print("waveforms", waves)
    return problems


def requests(netlog, dom):
    page = read_page(dom)
    problems = ["the page names %s" % url for url in page.urls if not url.startswith("data:")]
    log = json.load(open(netlog))
    names = {v: k for k, v in log["constants"]["logEventTypes"].items()}
    asked = set()
    for event in log["events"]:
        params = event.get("params", {})
        if names.get(event["type"]) != "URL_REQUEST_START_JOB" or "url" not in params:
            continue
        # The browser's own requests (updates, time) are made for no page;
        # a page's carry its site, here file://.
        if "file://" in params.get("network_isolation_key", "") + params.get("site_for_cookies", ""):
            asked.add(params["url"])
    problems += ["the page asked for %s" % url for url in sorted(asked)]
    print("page requests", len(asked))
    return problems


def pdf(path, names):
    info = subprocess.run(["pdfinfo", path], capture_output=True, text=True, timeout=60).stdout
    pages = int(re.search(r"^Pages:\s+(\d+)", info, re.M).group(1))
    size = re.search(r"^Page size:\s+(.*)$", info, re.M).group(1)
    print("pages", pages)
    print("size", size)
    problems = []
    texts = []
    for n in range(1, pages + 1):
        texts.append(subprocess.run(["pdftotext", "-f", str(n), "-l", str(n), "-layout", path, "-"],
                                    capture_output=True, text=True, timeout=60).stdout)
    for name in names:
        on = [n + 1 for n, text in enumerate(texts) if name in text]
        if len(on) != 1:
            problems.append("%s is on pages %s" % (name, on))
    listing = subprocess.run(["pdfimages", "-list", path], capture_output=True, text=True,
                             timeout=60).stdout.splitlines()[2:]
    # An image cut by a page break is drawn on both pages: the same object twice.
    drawn = {}
    for line in listing:
        fields = line.split()
        if len(fields) > 11 and fields[2] == "image":
            drawn.setdefault(fields[10], []).append(fields[0])
    print("images", len(drawn))
    for obj, on in drawn.items():
        if len(on) != 1:
            problems.append("image %s is drawn on pages %s" % (obj, on))
    return problems


def main():
    command, args = sys.argv[1], sys.argv[2:]
    problems = {"rows": rows, "pictures": pictures, "requests": requests}[command](*args) \
        if command != "pdf" else pdf(args[0], args[1:])
    for problem in problems:
        print("PROBLEM", problem)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
