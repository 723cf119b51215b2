#!/usr/bin/env python3
"""The sound step beside the rescue: what finding a broken movie's own sound
and writing it as a WAV adds to prorescue's rebuilding of the picture, and
what it reads. Makes, with the recording maker, a recording of ProRes 422 HQ
1080p29.97 frames (~1 MB each, noisy) with 24-bit stereo sound interleaved
as a camera lays it (a chunk of each frame's time after the frame, in the
1602, 1602, 1601, 1602, 1601 cadence) and no index, and with ffmpeg an intact
sibling of the same settings; checks that the tool finds every frame and the
sound step every stretch; then times alternating rounds of

  1. warm page cache: the tool alone, and the tool followed by the sound step
     (bench/sound_step.cpp: the shape learned from the sibling, the sound
     found from the tool's lines, the WAV written and flushed);
  2. cold cache (caches dropped before the tool): the same pair; and the
     sound step alone with the caches dropped right before it, its worst case;
  3. warm: the sound step that also writes the movie of picture and sound
     (which copies the frames again, by design), for information;
  4. warm, through prorescue-card as a user runs it: the card's rescue of
     the clip with the sibling beside it on the card (the sound step runs
     after the tool) against the same clip named alone (no reference: the
     picture only), so that the difference is the sound step's cost;

and reports min, median and max of each, the sound step's time against the
tool's (goal: at most 10 %), and the bytes each read: the search's reads
(headers only), the WAV's reads (the sound only) and everything the sound
step's process read (its rchar), against the frames' bytes.

  bench/sound.py [rounds]          (default 5)

BENCH_GB   recording size in GB (default 1.5)
BENCH_TMP  where the recording is made (default /tmp)

Section 2 needs root (dropping caches); without it, it is skipped with a
line. Everything made is removed on exit, also on Ctrl-C or an error.
Python's standard library only.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing of ours left in the source tree
from benchlib import REPO, Work, env, frames_of, output, run, spread  # noqa: E402

MB = 1000 * 1000
OUTPUTS = ("r_A001.mov", "r_A001.sound.wav", "r_A001.with-sound.mov")
CARD_LOG = re.compile(r"l_prorescue-card-.*\.log")
GOAL = 0.10


class Stop(Exception):
    def __init__(self, message, code=1):
        super().__init__(message)
        self.code = code


def rounds_of(argv):
    text = argv[1] if len(argv) > 1 else "5"
    if len(argv) > 2 or not re.fullmatch(r"[0-9]+", text) or int(text) < 1:
        raise Stop(f"usage: {argv[0]} [rounds]   (rounds: a whole number, at least 1)", 2)
    return int(text)


def build():
    """The tool, the card, the sound step and the recording maker, Release."""
    build_dir = os.path.join(REPO, "build-bench-sound")
    run("cmake", "-S", REPO, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
        "-DPRORESCUE_TESTS=OFF", stdout=subprocess.DEVNULL)
    run("cmake", "--build", build_dir, "--target", "prorescue", "prorescue-card", "sound_step",
        "make_recording", "-j2", stdout=subprocess.DEVNULL)
    return (os.path.join(build_dir, name)
            for name in ("prorescue", "prorescue-card", "sound_step", "make_recording"))


def make_reference(path):
    """An intact movie of the same settings, its sound in the same cadence
    (audio packets of one sample: ffmpeg's muxer gathers each frame's time)."""
    run("ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30000/1001",
        "-f", "lavfi", "-i",
        "aevalsrc=exprs=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*660*t):s=48000:c=stereo",
        "-filter_complex",
        "[0:v]trim=end_frame=30[v];[1:a]atrim=end_sample=48048,asetnsamples=n=1[a]",
        "-map", "[v]", "-map", "[a]", "-c:v", "prores_ks", "-profile:v", "3",
        "-c:a", "pcm_s24le", path)


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as control:
        control.write("3\n")


def can_drop_caches():
    return os.geteuid() == 0 and os.access("/proc/sys/vm/drop_caches", os.W_OK)


def timed(command, cwd, stdout, rss_file, stderr=None):
    """Wall seconds, exit code and peak memory (KB) of one run. The memory
    is time(1)'s: a child of this process would count Python's own pages,
    taken before it ran the command."""
    with open(stdout, "wb") as out:
        start = time.perf_counter()
        code = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file, *command], cwd=cwd,
                              stdout=out, stderr=stderr).returncode
        seconds = time.perf_counter() - start
    with open(rss_file) as text:
        rss = int(text.read().split()[-1])
    return seconds, code, rss


class Bench:
    def __init__(self, rounds, folder, tool, card, step, reference, frames):
        self.rounds = rounds
        self.folder = folder
        self.card = card
        self.rec = os.path.join(folder, "card", "rec")
        self.movie = os.path.join(self.rec, "A001.mov")
        self.tool = tool
        self.step = step
        self.reference = reference
        self.frames = frames
        self.tool_out = os.path.join(folder, "tool.out")
        self.step_out = os.path.join(folder, "step.out")
        self.rss_file = os.path.join(folder, "rss")
        self.times = {}
        self.rss = {}
        self.counts = {}

    def settle(self):
        for name in os.listdir(self.rec):
            if name in OUTPUTS or CARD_LOG.fullmatch(name):
                os.remove(os.path.join(self.rec, name))
        os.sync()

    def record(self, name, seconds, rss):
        self.times.setdefault(name, []).append(seconds)
        self.rss.setdefault(name, []).append(rss)

    def run_tool(self, name):
        seconds, code, rss = timed([self.tool], self.rec, self.tool_out, self.rss_file)
        with open(self.tool_out) as text:
            lines = frames_of(text.read())
        if code != 0 or lines != self.frames:
            raise Stop(f"prorescue exited {code} and listed {len(lines)} of "
                       f"{len(self.frames)} frames")
        self.record(name, seconds, rss)

    def run_step(self, name, *extra):
        seconds, code, rss = timed([self.step, self.reference, self.movie, self.tool_out, *extra],
                                   None, self.step_out, self.rss_file)
        with open(self.step_out) as text:
            line = text.read().splitlines()[-1] if code == 0 else ""
        if code != 0:
            raise Stop(f"the sound step exited {code}")
        counts = dict(zip(line.split()[0::2], (int(v) for v in line.split()[1::2])))
        # The maker's junk after the last frame leaves its chunk checked at
        # one end only; nothing may be missing.
        if counts["missing"] != 0 or counts["unfit"] != 0 or counts["doubtful"] > 1602:
            raise Stop(f"the sound step did not find the whole sound: {line}")
        self.counts[name] = counts
        self.record(name, seconds, rss)

    def warm(self):
        print("1. warm ...")
        for _ in range(self.rounds):
            self.settle()
            self.run_tool("warm_tool_alone")
            self.settle()
            self.run_tool("warm_tool")
            self.run_step("warm_step")

    def cold(self):
        if not can_drop_caches():
            return "skipped: dropping the page cache needs root"
        print("2. cold ...")
        for _ in range(self.rounds):
            self.settle()
            drop_caches()
            self.run_tool("cold_tool_alone")
            self.settle()
            drop_caches()
            self.run_tool("cold_tool")
            self.run_step("cold_step")
            os.remove(os.path.join(self.rec, "r_A001.sound.wav"))
            drop_caches()
            self.run_step("cold_step_alone")
        return ""

    def with_movie(self):
        print("3. with the movie of picture and sound ...")
        self.settle()
        self.run_tool("movie_tool")
        for _ in range(self.rounds):
            for name in OUTPUTS[1:]:
                path = os.path.join(self.rec, name)
                if os.path.lexists(path):
                    os.remove(path)
            os.sync()
            self.run_step("movie_step", "--with-sound-movie")

    def run_card(self, name, path, sound_words):
        """prorescue-card on path (in the bench's folder); its summary must
        say the clip was recovered, and what it says of the sound."""
        # Its progress lines (standard error) are not the bench's.
        seconds, code, rss = timed([self.card, path], self.folder, self.step_out, self.rss_file,
                                   stderr=subprocess.DEVNULL)
        with open(self.step_out) as text:
            summary = text.read()
        if code != 0 or "card/rec: " + sound_words not in summary:
            raise Stop(f"prorescue-card exited {code}:\n{summary}")
        self.record(name, seconds, rss)

    def through_card(self):
        print("4. through prorescue-card ...")
        for _ in range(self.rounds):
            self.settle()
            self.run_card("card_alone", "card/rec", "not looked for: no intact clip")
            self.settle()
            self.run_card("card_sound", "card", "r_A001.sound.wav: ")

    def median(self, name):
        return spread(self.times[name])[1]

    def row(self, label, name):
        low, mid, high = spread(self.times[name])
        rss = max(self.rss[name]) / 1024
        print(f"   {label:<52} {low:7.2f} {mid:7.2f} {high:7.2f} s   peak {rss:6.1f} MB")

    def ratio(self, label, step, tool):
        value = self.median(step) / self.median(tool)
        verdict = "met" if value <= GOAL else "NOT met"
        print(f"   {label:<52} {value * 100:6.1f} %   (goal <= {GOAL * 100:.0f} %: {verdict})")


def report(bench, cold_note, size, frame_bytes, revision):
    print(f"\nprorescue sound step, {revision}, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
          f"load average {' '.join(f'{v:.2f}' for v in os.getloadavg())}: recording of "
          f"{size / 1e9:.2f} GB, {len(bench.frames)} frames ({frame_bytes / 1e9:.2f} GB), "
          f"{bench.counts['warm_step']['sampleFrames']} sample frames of 24-bit stereo; {bench.rounds} rounds, "
          "alternating; min / median / max")
    print("\n1. warm page cache")
    bench.row("prorescue alone", "warm_tool_alone")
    bench.row("prorescue (then the sound step)", "warm_tool")
    bench.row("the sound step (learn, find, write and flush the WAV)", "warm_step")
    bench.ratio("sound step / prorescue alone", "warm_step", "warm_tool_alone")
    if cold_note:
        print(f"\n2. cold cache: {cold_note}")
    else:
        print("\n2. cold cache (dropped before prorescue; the step follows it)")
        bench.row("prorescue alone", "cold_tool_alone")
        bench.row("prorescue (then the sound step)", "cold_tool")
        bench.row("the sound step after it", "cold_step")
        bench.row("the sound step alone, cache dropped right before it", "cold_step_alone")
        bench.ratio("sound step / prorescue alone", "cold_step", "cold_tool_alone")
        low, mid, high = (value / bench.median("cold_tool_alone")
                          for value in spread(bench.times["cold_step_alone"]))
        print(f"   {'cold sound step alone / prorescue alone':<52} {mid * 100:6.1f} %   "
              "(its worst case, for information)")
    print("\n3. warm, the sound step also writing the movie of picture and sound")
    bench.row("the sound step with --with-sound-movie", "movie_step")
    print("\n4. warm, through prorescue-card (in place, the tool's rescue and the sound step)")
    bench.row("prorescue-card, the clip alone (no reference)", "card_alone")
    bench.row("prorescue-card, the sibling on the card (the sound)", "card_sound")
    added = bench.median("card_sound") / bench.median("card_alone") - 1
    verdict = "met" if added <= GOAL else "NOT met"
    print(f"   {'the sound step adds, of medians':<52} {added * 100:6.1f} %   "
          f"(goal <= {GOAL * 100:.0f} %: {verdict})")
    counts = bench.counts["warm_step"]
    movie = bench.counts["movie_step"]
    print("\nbytes read by the sound step (the same every run)")
    print(f"   the search (headers between frames)            {counts['searchRead']:>14,}")
    print(f"   the WAV's writing (the sound's chunks)         {counts['soundRead']:>14,}")
    print(f"   the whole process (rchar: index, lines, sound) {counts['processRead']:>14,}")
    print(f"   the same with the movie of picture and sound   {movie['processRead']:>14,}")
    print(f"   the frames' bytes, for comparison              {frame_bytes:>14,}")
    print(f"   the recording                                  {size:>14,}")


def main(argv):
    rounds = rounds_of(argv)
    gb = env("BENCH_GB", "1.5")
    try:
        target = int(float(gb) * 1e9)
    except ValueError:
        target = 0
    if target < 20 * MB:
        raise Stop(f"BENCH_GB={gb} is too small: at least 0.02", 2)
    base = env("BENCH_TMP", "/tmp")
    if shutil.disk_usage(base).free < 3 * target + 512 * MB:
        raise Stop(f"not enough free space in {base} for a {gb} GB recording and its outputs")
    for command in ("cmake", "ffmpeg", "/usr/bin/time"):
        if shutil.which(command) is None:
            raise Stop(f"{command} is not installed")
    work = Work()
    try:
        tool, card, step, maker = build()
        folder = tempfile.mkdtemp(prefix="prorescue-sound-bench-", dir=base)
        work.add(lambda: shutil.rmtree(folder))
        print(f"making a {gb} GB recording with sound in {folder} ...")
        os.makedirs(os.path.join(folder, "card"))
        with open(os.path.join(folder, "frames"), "w") as listing:
            run(maker, "--size", "1920x1080", "--profile", "3", "--rate", "29.97", "--distinct",
                "8", "--noise", "14", "--sound", "6", "--bytes", str(target), "--tail", "131072",
                "--movie", "A001.mov", os.path.join(folder, "card", "rec"), stdout=listing)
        with open(os.path.join(folder, "frames")) as listing:
            frames = listing.read().splitlines()
        # The sibling on the card, where prorescue-card finds it intact.
        os.makedirs(os.path.join(folder, "card", "sibling"))
        reference = os.path.join(folder, "card", "sibling", "reference.mov")
        make_reference(reference)
        bench = Bench(rounds, folder, tool, card, step, reference, frames)
        size = os.path.getsize(bench.movie)
        frame_bytes = sum(int(line.split()[0]) for line in frames)
        bench.warm()
        cold_note = bench.cold()
        bench.with_movie()
        bench.through_card()
        revision = output("git", "-C", REPO, "rev-parse", "--short", "HEAD").strip()
        report(bench, cold_note, size, frame_bytes, revision)
    finally:
        work.close()


if __name__ == "__main__":
    try:
        main(sys.argv)
    except Stop as stop:
        print(f"sound.py: {stop}", file=sys.stderr)
        sys.exit(stop.code)
    except KeyboardInterrupt:
        sys.exit(130)
