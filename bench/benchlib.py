"""What bench/run.py and bench/latency.py share: running commands, undoing
what a run made, making recordings, reading the tool's frame lines and
summing up timings. Python's standard library only.
"""

import os
import statistics
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def env(name, default):
    value = os.environ.get(name)
    return default if value is None else value


def run(*args, **kwargs):
    return subprocess.run(list(args), check=True, **kwargs)


def output(*args):
    return subprocess.run(list(args), check=True, capture_output=True, text=True).stdout


def ensure_packages(*names):
    """The project's own installer of packages: installs only what is missing."""
    run("bash", "-c", 'source "$1/scripts/deps.sh" && ensure_packages "${@:2}"', "deps", REPO,
        *names)


class Work:
    """Whatever the script made, undone in reverse on exit."""

    def __init__(self):
        self.undo = []

    def add(self, action):
        self.undo.append(action)

    def close(self):
        while self.undo:
            action = self.undo.pop()
            try:
                action()
            except Exception as error:  # keep undoing the rest
                print(f"cleanup: {error}", file=sys.stderr)


def make_recording(maker, layout, folder, size_bytes):
    """folder/A001.mov and folder/0.mt of real frames with no index, and
    folder/frames ("size offset" per frame). A, B and D: ~1 MB frames (noise
    makes them large), C: ~330 KB; A and C have an audio-like chunk after
    every other frame, B none, D a 3 to 3.5 KB one after every third."""
    junk = {"A": "chunks", "B": "packed", "C": "chunks", "D": "small-chunks"}[layout]
    noise = "0" if layout == "C" else "14"
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "frames"), "w") as frames:
        run(maker, "--size", "1920x1080", "--profile", "3", "--rate", "25", "--distinct", "8",
            "--noise", noise, "--layout", junk, "--bytes", str(size_bytes),
            "--tail", "131072", "--movie", "A001.mov", folder, stdout=frames)


def frames_of(tool_output):
    """The tool's "size @ offset" lines, as the recording maker's "size offset"."""
    found = []
    for line in tool_output.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] == "@":
            found.append(f"{parts[0]} {parts[2]}")
    return found


def spread(values):
    """min, median and max."""
    values = sorted(values)
    return values[0], statistics.median(values), values[-1]
