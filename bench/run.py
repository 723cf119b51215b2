#!/usr/bin/env python3
"""Speed, disk space, device reads and memory of a whole recovery against the
plain tools that move the same bytes. Builds a Release tool (and, for
comparison, the tool of another revision: "today's road"), makes, with the
recording maker, recordings of real ProRes frames with no index in three
layouts

  A  ~1 MB frames, a 2 to 62 KB audio-like chunk after every other one
  B  ~1 MB frames back to back
  C  ~330 KB frames (1080p HQ), chunks as in A
  D  ~1 MB frames, a 3 to 3.5 KB chunk after every third one (the frames
     lie off the blocks)

checks that the tool finds every frame, then times alternating rounds of:

  1. warm page cache, the host's file system: the tool, cp, dd bs=1M (A);
  2. cold cache, until the data is on the disk: the tool (which flushes its
     own outputs), cp followed by sync (A and D);
  3. block sharing, on loop images of XFS (reflink=1) and btrfs, for each
     layout, cold and warm: the tool, today's road, cp --reflink=always,
     cp --reflink=never, a read floor (one 4 KiB read of the block holding
     each frame's start) and a clone floor (one clone call per frame); with
     the device bytes the tool reads against the least a scanner must read,
     the new space each takes, and the tool's system calls;
  4. a recording without frames: the tool against cat to /dev/null;
  5. the card-wide front door (prorescue-card) against the tool alone in the
     same folder (A), warm, with standard error a file and a terminal;

and reports min, median and max of each, ratios of medians from the same run
beside their goals, and the tool's peak memory. Every run of a tool must exit
0 and print exactly the frames made, or the benchmark stops.
(Slow storage, a delay per request: bench/latency.py, see bench/LATENCY.md.)

  bench/run.py [rounds]          (default 5)

BENCH_GB        recording size in GB (default 2); the frameless one is half.
BENCH_TMP       where the recordings are made (default /tmp); sections 1 and 2
                run on its file system, and the loop images live there.
BENCH_SOURCE    the source tree to build (default this repository).
BENCH_BASELINE  the git revision whose tool is "today's road" in section 3
                (default main; "none" leaves it out).
BENCH_SHARING   the file systems of section 3 (default "xfs btrfs").
BENCH_SECTIONS  the sections to time (default "1 2 3 4 5"); the recordings are
                made and checked whatever is chosen.

Sections 2 and 3 need root (dropping caches, loop mounts); without it they are
skipped with a line. Everything made is removed on exit, also on Ctrl-C or an
error. Python's standard library only.
"""

import difflib
import glob
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing of ours left in the source tree
from benchlib import (REPO, Work, ensure_packages, env, frames_of,  # noqa: E402
                      make_recording, output, run, spread)

MKFS = {"xfs": ["mkfs.xfs", "-q", "-m", "reflink=1"], "btrfs": ["mkfs.btrfs", "-q"]}
NEW_SPACE_GOAL = {"A": 0.6, "B": 0.05, "C": 2}  # % of the frames' bytes
COUNTED_CALLS = ("pread64", "read", "copy_file_range", "pwrite64", "write", "lseek", "fsync")
OUTPUTS = ("r_A001.mov", "c_A001.mov", "d_A001.mov")
MB = 1000 * 1000


class Stop(Exception):
    """A check failed or a setting is wrong: the message, then this exit code."""

    def __init__(self, message, code=1, to_stderr=False):
        super().__init__(message)
        self.code = code
        self.to_stderr = to_stderr


class Settings:
    def __init__(self, argv):
        self.rounds = rounds_of(argv)
        self.gb = env("BENCH_GB", "2")
        try:
            self.target_bytes = int(float(self.gb) * 1e9)
        except (ValueError, OverflowError):
            self.target_bytes = 0
        if self.target_bytes < 20000000:
            raise Stop(f"BENCH_GB={self.gb} is too small: at least 0.02", 2, True)
        self.bare_bytes = self.target_bytes // 2
        self.base = env("BENCH_TMP", "/tmp")
        self.source_tree = os.path.abspath(env("BENCH_SOURCE", REPO))
        self.baseline_rev = env("BENCH_BASELINE", "main")
        self.sharing_fs = env("BENCH_SHARING", "xfs btrfs").split()
        self.sections = env("BENCH_SECTIONS", "1 2 3 4 5").split()
        if self.wants(3):
            for fs in self.sharing_fs:
                if fs not in MKFS:
                    raise Stop(f"BENCH_SHARING: {fs} is not a file system this benchmark knows",
                               2, True)
        # A loop image holds a recording and a copy of it, with a margin.
        self.image_bytes = 2 * self.target_bytes + 1024 * 1024 * 1024

    def wants(self, section):
        return str(section) in self.sections


def rounds_of(argv):
    text = argv[1] if len(argv) > 1 else "5"
    if len(argv) > 2 or not re.fullmatch(r"[0-9]+", text) or int(text) < 1:
        raise Stop(f"usage: {argv[0]} [rounds]   (rounds: a whole number, at least 1)", 2, True)
    return int(text)


def check_free_space(settings):
    """Recording A and one copy beside it, the frameless file, another
    layout's recording, and a loop image, with a margin."""
    need = (3 * settings.target_bytes + settings.bare_bytes + settings.image_bytes
            + 512 * MB)
    if settings.wants(2):
        need += 2 * settings.target_bytes  # recording D and its copy
    os.makedirs(settings.base, exist_ok=True)
    fs = os.statvfs(settings.base)
    avail = fs.f_bavail * fs.f_frsize
    if avail < need:
        raise Stop(f"not enough free space in {settings.base}: {avail // MB} MB, need "
                   f"{need // MB} MB (set BENCH_TMP or a smaller BENCH_GB)", 1, True)


def run_whole(command, **kwargs):
    """Runs command in a process group of its own; its exit code. Stopped
    here, by Ctrl-C or a kill, it stops all of it (time(1) and strace would
    leave their child running on a mount that must go), as Ctrl-C would."""
    process = subprocess.Popen(command, start_new_session=True, **kwargs)
    try:
        return process.wait()
    except BaseException:
        try:
            os.killpg(process.pid, signal.SIGINT)
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        except ProcessLookupError:
            pass
        raise


def quiet(*args):
    return subprocess.run(list(args), stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def build(settings):
    """The tool under test, its front door when the tree has one, the floors'
    helpers and the recording maker."""
    build_dir = os.path.join(REPO, "build-bench")
    # The build folder is the benchmark's own; one configured from another
    # source tree is configured afresh (CMake drops only its own cache then).
    fresh = []
    cache = os.path.join(build_dir, "CMakeCache.txt")
    if os.path.isfile(cache):
        with open(cache) as text:
            home = f"CMAKE_HOME_DIRECTORY:INTERNAL={settings.source_tree}"
            if home not in text.read().splitlines():
                fresh = ["--fresh"]
    run("cmake", *fresh, "-S", settings.source_tree, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
        "-DPRORESCUE_TESTS=OFF", stdout=subprocess.DEVNULL)
    run("cmake", "--build", build_dir, "--target", "prorescue", "-j2", stdout=subprocess.DEVNULL)
    tool = os.path.join(build_dir, "prorescue")
    # A tree from before the front door has none: section 5 is left out then.
    card = None
    if quiet("cmake", "--build", build_dir, "--target", "prorescue-card", "-j2"):
        card = os.path.join(build_dir, "prorescue-card")
    tools = os.path.join(build_dir, "bench_tools")
    run(env("CXX", "g++"), "-O2", "-std=c++17", "-Wall", "-Wextra", "-o", tools,
        os.path.join(REPO, "bench", "bench_tools.cpp"))
    # The recordings come from this repository's recording maker, whatever the
    # tree under test: every revision is measured on the same recordings.
    maker_build = os.path.join(REPO, "build-bench-maker")
    run("cmake", "-S", REPO, "-B", maker_build, "-DCMAKE_BUILD_TYPE=Release",
        "-DPRORESCUE_TESTS=OFF", stdout=subprocess.DEVNULL)
    run("cmake", "--build", maker_build, "--target", "make_recording", "-j2",
        stdout=subprocess.DEVNULL)
    return tool, card, tools, os.path.join(maker_build, "make_recording")


def build_baseline(rev, work_dir):
    """Today's road: the tool of the baseline revision, built from its files
    alone. Its path and the line that names it, or None and why not."""
    if rev == "none":
        return None, "left out (BENCH_BASELINE=none)"
    source = os.path.join(work_dir, "baseline-src")
    built = os.path.join(work_dir, "baseline-build")
    os.mkdir(source)
    archive = subprocess.Popen(["git", "-C", REPO, "archive", rev], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    untar = subprocess.run(["tar", "-x", "-C", source], stdin=archive.stdout,
                           stderr=subprocess.DEVNULL)
    archive.stdout.close()
    if (archive.wait() != 0 or untar.returncode != 0
            or not quiet("cmake", "-S", source, "-B", built, "-DCMAKE_BUILD_TYPE=Release",
                         "-DPRORESCUE_TESTS=OFF")
            or not quiet("cmake", "--build", built, "--target", "prorescue", "-j2")):
        return None, f"left out: revision {rev} could not be built"
    short = output("git", "-C", REPO, "rev-parse", "--short", rev).strip()
    return os.path.join(built, "prorescue"), f"{rev} ({short})"


def read_frames(folder):
    with open(os.path.join(folder, "frames")) as text:
        return text.read().splitlines()


def frame_sizes(folder):
    return [int(line.split()[0]) for line in read_frames(folder)]


def read_through(path):
    """Brings a file into the page cache."""
    with open(path, "rb", buffering=0) as source:
        buffer = bytearray(1 << 20)
        while source.readinto(buffer):
            pass


def settle(*folders):
    """Removes the outputs made in the folders given, and lets the disk catch up."""
    for folder in folders:
        for name in OUTPUTS:
            path = os.path.join(folder, name)
            if os.path.lexists(path):
                os.remove(path)
        for path in glob.glob(os.path.join(glob.escape(folder), "l_prorescue-card-*.log")):
            os.remove(path)
    os.sync()


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as control:
        control.write("3\n")


def can_drop_caches():
    return os.geteuid() == 0 and os.access("/proc/sys/vm/drop_caches", os.W_OK)


def sectors_read(loop):
    with open(f"/sys/block/{os.path.basename(loop)}/stat") as stat:
        return int(stat.read().split()[2])


def device_reads(path):
    """Read requests and bytes the block device under path's file system
    has completed so far; None where it has no block device of its own."""
    device = os.stat(path).st_dev
    try:
        with open(f"/sys/dev/block/{os.major(device)}:{os.minor(device)}/stat") as stat:
            fields = stat.read().split()
    except OSError:
        return None
    return int(fields[0]), int(fields[2]) * 512


def used_bytes(mount):
    os.sync()
    fs = os.statvfs(mount)
    return (fs.f_blocks - fs.f_bfree) * fs.f_frsize


def counted_calls(strace_text):
    """The calls that read, copy, write, seek and flush, and all of them, as
    strace -c counts them."""
    told = ""
    for line in strace_text.splitlines():
        fields = line.split()
        if len(fields) < 5:
            continue
        if fields[-1] in COUNTED_CALLS:
            told += f"{fields[-1]} {fields[3]}, "
        elif fields[-1] == "total":
            told += f"{fields[3]} in all"
    return told


class Bench:
    """The runs and their figures. A figure's key is its contender's name;
    in section 3 "fs-layout-temperature-contender"."""

    def __init__(self, settings, work_dir, tool, card, tools, maker):
        self.settings = settings
        self.work_dir = work_dir
        self.tool = tool
        self.card = card
        self.tools = tools
        self.maker = maker
        self.tool_out = os.path.join(work_dir, "tool.out")
        self.times = {}
        self.reads = {}
        self.device_reads = {}  # section 2: the disk's read requests and bytes per run
        self.spaces = {}
        self.rss_kb = []
        self.last_rss_kb = 0
        self.can_drop = can_drop_caches()
        self.baseline = None
        self.loop = None
        self.mnt = os.path.join(work_dir, "mnt")
        self.image = os.path.join(work_dir, "fs.img")

    # --- running ---

    def timed(self, name, folder, out, command, stderr=None):
        """Runs command in folder with its stdout to out, adds its wall time to
        name's list and keeps its peak memory; its exit code."""
        # Through time(1), not this process's own wait: a child's peak memory
        # starts from its parent's at the fork, and Python's is larger than
        # the tool's.
        rss = os.path.join(self.work_dir, "rss")
        with open(out, "wb") as sink:
            start = time.monotonic()
            status = run_whole(["/usr/bin/time", "-f", "%M", "-o", rss, *command], cwd=folder,
                               stdout=sink, stderr=stderr)
            seconds = time.monotonic() - start
        self.times.setdefault(name, []).append(seconds)
        with open(rss) as text:
            self.last_rss_kb = int(text.read().split()[-1])
        return status

    def timed_ok(self, name, folder, out, command):
        """A run that is not the tool's: it must succeed all the same."""
        status = self.timed(name, folder, out, command)
        if status != 0:
            raise Stop(f"{shlex.join(command)} in {folder} exited {status}")

    def check_tool(self, status, folder, keep_rss=True):
        """Every run of a tool must exit 0 and print exactly the frames made;
        the memory of this road's runs is kept."""
        with open(self.tool_out, errors="replace") as text:
            printed = text.read()
        found = frames_of(printed)
        made = read_frames(folder)
        if status != 0 or found != made:
            lines = [f"the tool in {folder} exited {status} or did not find exactly the frames "
                     "made:"]
            lines += list(difflib.unified_diff(found, made, "found", "made", lineterm="",
                                               n=0))[2:7]
            lines += printed.splitlines()[-3:]
            raise Stop("\n".join(lines))
        if keep_rss:
            self.rss_kb.append(self.last_rss_kb)

    def run_tool(self, name, folder, keep_rss=True):
        settle(folder)
        status = self.timed(name, folder, self.tool_out, [self.tool])
        self.check_tool(status, folder, keep_rss)

    def alternate(self, contenders):
        """The contenders in turn, backwards on odd rounds."""
        for round_ in range(self.settings.rounds):
            for contender in (contenders if round_ % 2 == 0 else reversed(contenders)):
                contender()

    # --- the sections ---

    def make_recordings(self):
        self.rec = os.path.join(self.work_dir, "rec")
        print(f"making recording A of about {self.settings.gb} GB in {self.work_dir} ...")
        make_recording(self.maker, "A", self.rec, self.settings.target_bytes)
        self.movie = os.path.join(self.rec, "A001.mov")
        sizes = frame_sizes(self.rec)
        self.frames, self.frame_bytes, self.largest = len(sizes), sum(sizes), max(sizes)
        # The frameless recording: random bytes that never spell the identifier.
        self.bare = os.path.join(self.work_dir, "bare")
        run(self.maker, "--no-frames", "--size", "1920x1080", "--profile", "3", "--rate", "25",
            "--bytes", str(self.settings.bare_bytes), "--movie", "A001.mov", self.bare,
            stdout=subprocess.DEVNULL)

    def warm(self):
        """1. warm page cache, one file system; the first run is checked
        against ffprobe too, whatever sections are chosen."""
        rec = self.rec
        print("1. warm page cache ...")
        read_through(self.movie)
        self.run_tool("first_run", rec)
        probed = output("ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
                        "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0",
                        os.path.join(rec, "r_A001.mov")).strip()
        if probed != str(self.frames):
            raise Stop(f"ffprobe counts {probed} packets in the rebuilt movie, not {self.frames}")
        self.rss_kb = []

        def copy(name, command):
            settle(rec)
            self.timed_ok(name, rec, os.devnull, command)

        if self.settings.wants(1):
            self.alternate([
                lambda: self.run_tool("warm_tool", rec),
                lambda: copy("warm_cp", ["cp", "A001.mov", "c_A001.mov"]),
                lambda: copy("warm_dd", ["dd", "if=A001.mov", "of=d_A001.mov", "bs=1M",
                                         "status=none"]),
            ])
        settle(rec)

    def cold(self):
        """2. cold cache, until the data is on the disk, recordings A and D.
        Its note, or "" when run."""
        if not self.settings.wants(2):
            return "not chosen (BENCH_SECTIONS)"
        if not self.can_drop:
            return "skipped: dropping the page cache needs root"
        self.rec_d = os.path.join(self.work_dir, "rec-D")
        print(f"making recording D of about {self.settings.gb} GB ...")
        make_recording(self.maker, "D", self.rec_d, self.settings.target_bytes)
        sizes = frame_sizes(self.rec_d)
        self.frames_d, self.frame_bytes_d = len(sizes), sum(sizes)
        print("2. cold cache ...")

        def note_reads(name, rec, before):
            after = device_reads(rec)
            if before and after:
                self.device_reads.setdefault(name, []).append(
                    (after[0] - before[0], after[1] - before[1]))

        def tool(rec, suffix):
            def contender():
                settle(rec)
                drop_caches()
                before = device_reads(rec)
                status = self.timed("cold_tool" + suffix, rec, self.tool_out, [self.tool])
                note_reads("cold_tool" + suffix, rec, before)
                self.check_tool(status, rec)
                # What the tool left unflushed, if anything, shows here (not counted above).
                self.timed_ok("cold_sync_after_tool" + suffix, rec, os.devnull, ["sync"])
            return contender

        def copy(rec, suffix):
            def contender():
                settle(rec)
                drop_caches()
                before = device_reads(rec)
                self.timed_ok("cold_cp_sync" + suffix, rec, os.devnull,
                              ["sh", "-c", "cp A001.mov c_A001.mov && sync"])
                note_reads("cold_cp_sync" + suffix, rec, before)
            return contender

        self.alternate([tool(self.rec, ""), copy(self.rec, ""), tool(self.rec_d, "_D"),
                        copy(self.rec_d, "_D")])
        settle(self.rec, self.rec_d)
        shutil.rmtree(self.rec_d)
        return ""

    def unmount_image(self):
        # A run stopped a moment ago may still hold the mount; then, rather
        # than leave it, it goes as soon as nothing uses it.
        for _ in range(5):
            if not os.path.ismount(self.mnt) or quiet("umount", self.mnt):
                break
            time.sleep(1)
        else:
            run("umount", "--lazy", self.mnt)
        if self.loop:
            quiet("losetup", "-d", self.loop)
        self.loop = None
        if os.path.lexists(self.image):
            os.remove(self.image)

    def sharing(self):
        """3. block sharing on loop images. Its notes, and the keys measured."""
        if not self.settings.wants(3):
            return ["not chosen (BENCH_SECTIONS)"], []
        if os.geteuid() != 0:
            return ["skipped: loop mounts need root"], []
        self.minimum, self.made_frames, self.made_frame_bytes = {}, {}, {}
        self.calls, self.direct = {}, {}
        notes, done = [], []
        for fs in self.settings.sharing_fs:
            mkfs = MKFS[fs]
            if shutil.which(mkfs[0]) is None:
                notes.append(f"{fs} skipped: {mkfs[0]} is missing.")
                continue
            for layout in "ABC":
                print(f"3. {fs}, layout {layout} ...")
                if self.share_layout(fs, mkfs, layout):
                    done.append(f"{fs}-{layout}")
                else:
                    notes.append(f"{fs} {layout} skipped: no room for its image.")
        return notes, done

    def share_layout(self, fs, mkfs, layout):
        layout_dir = self.rec
        if layout != "A":
            layout_dir = os.path.join(self.work_dir, f"rec-{layout}")
            make_recording(self.maker, layout, layout_dir, self.settings.target_bytes)
        try:
            # A fresh image for each layout, so that no layout inherits
            # another's free-space layout. Its space is taken up front: a
            # sparse image on a disk that other work fills fails writes made
            # into it when they reach the disk, and the tool rightly reports
            # its movie unwritten. Direct I/O to the image: the loop device's
            # reads are the storage's, not the host's page cache.
            if not quiet("fallocate", "-l", str(self.settings.image_bytes), self.image):
                if os.path.lexists(self.image):
                    os.remove(self.image)
                return False
            os.makedirs(self.mnt, exist_ok=True)
            run(*mkfs, self.image, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            found = subprocess.run(["losetup", "--find", "--show", "--direct-io=on", self.image],
                                   capture_output=True, text=True)
            self.loop = (found.stdout.strip() if found.returncode == 0
                         else output("losetup", "--find", "--show", self.image).strip())
            try:
                with open(f"/sys/block/{os.path.basename(self.loop)}/loop/dio") as dio:
                    self.direct[fs] = dio.read().strip()
            except OSError:
                self.direct[fs] = "0"
            run("mount", self.loop, self.mnt)
            here = os.path.join(self.mnt, "rec")
            os.mkdir(here)
            # cp, as a user would: how the copy lands decides the image's layout.
            run("cp", *(os.path.join(layout_dir, n) for n in ("0.mt", "A001.mov", "frames")),
                here + "/")
            os.sync()
            prefix = f"{fs}-{layout}"
            size = os.path.getsize(os.path.join(here, "A001.mov"))
            block = os.statvfs(here).f_frsize
            self.minimum[prefix] = int(output(self.tools, "minimum", os.path.join(here, "frames"),
                                              str(size), str(block)).strip())
            sizes = frame_sizes(here)
            self.made_frames[prefix], self.made_frame_bytes[prefix] = len(sizes), sum(sizes)
            for temp in ("cold", "warm"):
                if temp == "cold" and not self.can_drop:
                    continue
                self.alternate(self.shared_contenders(here, f"{prefix}-{temp}", temp))
            # The system calls of one warm run, counted apart from the timed ones.
            settle(here)
            strace_out = os.path.join(self.work_dir, "strace.txt")
            traced = ["strace", "-c", "-f", "-o", strace_out, self.tool]
            if run_whole(traced, cwd=here, stdout=subprocess.DEVNULL) != 0:
                raise Stop(f"{shlex.join(traced)} in {here} failed")
            with open(strace_out) as text:
                self.calls[prefix] = counted_calls(text.read())
            settle(here)
            return True
        finally:
            self.unmount_image()
            if layout != "A":
                shutil.rmtree(layout_dir, ignore_errors=True)

    def shared_contenders(self, here, key, temp):
        def shared_run(name, out, command):
            """A timed run, cold or warm, with the device bytes it read and the
            new space it took; its exit code."""
            settle(here)
            if temp == "cold":
                drop_caches()
            else:
                read_through(os.path.join(here, "A001.mov"))
            before = used_bytes(self.mnt)
            read_before = sectors_read(self.loop)
            status = self.timed(f"{key}-{name}", here, out, command)
            self.reads.setdefault(f"{key}-{name}", []).append(
                (sectors_read(self.loop) - read_before) * 512)
            self.spaces.setdefault(f"{key}-{name}", []).append(used_bytes(self.mnt) - before)
            return status

        def tool(name, program, keep_rss):
            def contender():
                self.check_tool(shared_run(name, self.tool_out, [program]), here, keep_rss)
            return contender

        def other(name, command):
            def contender():
                status = shared_run(name, os.devnull, command)
                if status != 0:
                    raise Stop(f"{shlex.join(command)} in {here} exited {status}")
            return contender

        contenders = [tool("tool", self.tool, True)]
        if self.baseline:
            contenders.append(tool("baseline", self.baseline, False))
        contenders += [
            other("always", ["sh", "-c", "cp --reflink=always A001.mov c_A001.mov && sync"]),
            other("never", ["sh", "-c", "cp --reflink=never A001.mov c_A001.mov && sync"]),
            other("read_floor", [self.tools, "read-floor", "frames", "A001.mov"]),
            other("clone_floor", [self.tools, "clone-floor", "frames", "A001.mov", "c_A001.mov"]),
        ]
        return contenders

    def frameless(self):
        """4. without frames. The tool ends such a run with 6 (no frame
        found, no movie written)."""
        if not self.settings.wants(4):
            return
        bare = self.bare
        print("4. without frames ...")

        def tool():
            status = self.timed("bare_tool", bare, os.devnull, [self.tool])
            if status != 6 or os.path.lexists(os.path.join(bare, "r_A001.mov")):
                raise Stop(f"the tool on the recording without frames exited {status}, "
                           "not 6 without a movie")

        read_through(os.path.join(bare, "A001.mov"))
        self.alternate([tool, lambda: self.timed_ok("bare_cat", bare, os.devnull,
                                                    ["cat", "A001.mov"])])

    def front_door(self):
        """5. the front door against the tool alone, recording A, warm; its
        log holds the tool's lines, which must name the same frames. Its note."""
        if not self.settings.wants(5):
            return "(not chosen: BENCH_SECTIONS)"
        if not self.card:
            return "skipped: the tree under test has no prorescue-card"
        rec = self.rec
        print("5. the front door ...")
        note = "" if shutil.which("script") else "(script(1) missing: no terminal runs)"

        def door(name, command):
            # Its standard error a file or a terminal.
            settle(rec)
            status = self.timed(name, rec, os.devnull, command, stderr=subprocess.DEVNULL)
            with open(self.tool_out, "wb") as lines:
                for log in sorted(glob.glob(os.path.join(glob.escape(rec),
                                                         "l_prorescue-card-*.log"))):
                    with open(log, "rb") as text:
                        lines.write(text.read())
            self.check_tool(status, rec, keep_rss=False)

        contenders = [lambda: self.run_tool("card_alone", rec, keep_rss=False),
                      lambda: door("card_file", [self.card, "."])]
        if not note:
            contenders.append(lambda: door("card_terminal", ["script", "-qec",
                                                             shlex.quote(self.card) + " .",
                                                             "/dev/null"]))
        self.alternate(contenders)
        settle(rec)
        return note

    # --- the report ---

    def median(self, figures, name):
        return spread(figures[name])[1]

    def row(self, label, name):
        if not self.times.get(name):
            return
        low, mid, high = spread(self.times[name])
        print(f"   {label:<44} {low:8.3f} {mid:8.3f} {high:8.3f}")

    def disk_reads(self, *labelled):
        """The medians of the disk's read requests and bytes, and their mean
        size, for each (label, name)."""
        for label, name in labelled:
            runs = self.device_reads.get(name)
            if not runs:
                continue
            requests = spread([r for r, _ in runs])[1]
            megabytes = spread([b for _, b in runs])[1] / 1e6
            print(f"   disk reads of {label} (median): {requests:.0f} requests, {megabytes:.0f} MB,"
                  f" {megabytes * 1e6 / max(requests, 1) / 1024:.0f} KiB each")

    def ratio(self, label, name, other, goal=None):
        if not self.times.get(name) or not self.times.get(other):
            return
        value = self.median(self.times, name) / self.median(self.times, other)
        told = ""
        if goal is not None:
            told = f"   (goal <= {goal}: {'met' if value <= goal else 'not met'})"
        print(f"   {label:<44} {value:8.3f}{told}")


def heading(title):
    print(f"\n{title}\n   {'seconds':<44} {'min':>8} {'median':>8} {'max':>8}")


def report(bench, revision, baseline_note, cold_note, sharing_notes, shared_done, card_note):
    settings = bench.settings
    fstype = output("df", "--output=fstype", settings.base).splitlines()[-1].strip()
    with open("/proc/loadavg") as text:
        load = " ".join(text.read().split()[:3])
    uname = os.uname()
    print()
    print(f"prorescue benchmark, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
          f"tool at {revision}")
    print(f"machine: {len(os.sched_getaffinity(0))} cores, {uname.sysname} {uname.release}, "
          f"{settings.base} on {fstype}, load average {load}")
    print(f"recording A: {os.path.getsize(bench.movie)} bytes, {bench.frames} frames of "
          f"{bench.frame_bytes} bytes (largest {bench.largest}); found all {bench.frames} by the "
          f"tool's lines and by ffprobe")
    print(f"{settings.rounds} alternating rounds of each; today's road: {baseline_note}")

    if settings.wants(1):
        heading(f"1. page cache warm, {fstype}, recording A")
    bench.row("prorescue (flushes its outputs)", "warm_tool")
    bench.row("cp (leaves its copy in the page cache)", "warm_cp")
    bench.row("dd bs=1M (the same)", "warm_dd")
    bench.ratio("prorescue / cp", "warm_tool", "warm_cp", 1.0)
    bench.ratio("prorescue / dd", "warm_tool", "warm_dd")

    if not cold_note:
        heading(f"2. cold cache, {fstype}, time until the data is on the disk, recording A")
        bench.row("prorescue (flushes its outputs)", "cold_tool")
        bench.row("cp, then sync", "cold_cp_sync")
        bench.row("sync after prorescue (not counted)", "cold_sync_after_tool")
        bench.ratio("prorescue / (cp + sync)", "cold_tool", "cold_cp_sync", 1.1)
        bench.disk_reads(("prorescue", "cold_tool"), ("cp", "cold_cp_sync"))
        heading(f"2. the same, recording D: {bench.frames_d} frames of {bench.frame_bytes_d} "
                "bytes, a 3 to 3.5 KB chunk after every third")
        bench.row("prorescue (flushes its outputs)", "cold_tool_D")
        bench.row("cp, then sync", "cold_cp_sync_D")
        bench.row("sync after prorescue (not counted)", "cold_sync_after_tool_D")
        bench.ratio("prorescue / (cp + sync)", "cold_tool_D", "cold_cp_sync_D", 1.1)
        bench.disk_reads(("prorescue", "cold_tool_D"), ("cp", "cold_cp_sync_D"))
    else:
        print(f"\n2. cold cache: {cold_note}")

    if not shared_done or sharing_notes:
        print(f"\n3. block sharing: {' '.join(sharing_notes) or 'nothing measured'}")
    for key in shared_done:
        report_sharing(bench, key)

    if settings.wants(4):
        heading(f"4. {settings.bare_bytes} bytes without frames, page cache warm")
    bench.row("prorescue", "bare_tool")
    bench.row("cat > /dev/null", "bare_cat")
    bench.ratio("prorescue / cat", "bare_tool", "bare_cat", 1.2)

    heading(f"5. the card-wide front door, page cache warm, recording A {card_note}".rstrip())
    bench.row("prorescue alone", "card_alone")
    bench.row("prorescue-card (stderr a file)", "card_file")
    bench.row("prorescue-card (stderr a terminal: the bar)", "card_terminal")
    bench.ratio("prorescue-card / prorescue", "card_file", "card_alone", 1.03)
    bench.ratio("prorescue-card with the bar / prorescue", "card_terminal", "card_alone", 1.03)

    if bench.rss_kb:
        peak = max(bench.rss_kb)
        goal_kb = (bench.largest + 16 * 1024 * 1024) // 1024
        print(f"\npeak RSS of prorescue over {len(bench.rss_kb)} runs on the recordings: {peak} kB "
              f"(goal <= largest frame + 16 MB = {goal_kb} kB: "
              f"{'met' if peak <= goal_kb else 'not met'})")


def report_sharing(bench, key):
    fs, layout = key.split("-")
    frame_bytes = bench.made_frame_bytes[key]
    least = bench.minimum[key]
    print(f"\n3. block sharing, {fs} on a loop image (direct I/O), layout {layout}: "
          f"{bench.made_frames[key]} frames of {frame_bytes} bytes")
    if bench.direct[fs] != "1":
        print("   (the image's file system could not take direct I/O: device reads may be the "
              "host's cache)")
    if bench.reads.get(f"{key}-cold-tool"):
        read = bench.median(bench.reads, f"{key}-cold-tool")
        print(f"   device bytes read by the tool, cold (median): {read / 1e6:.1f} MB; the least a "
              f"scanner reads: {least / 1e6:.1f} MB: {read / least:.2f} x   (goal <= 1.2: "
              f"{'met' if read / least <= 1.2 else 'not met'})")
    if bench.reads.get(f"{key}-cold-read_floor"):
        read = bench.median(bench.reads, f"{key}-cold-read_floor")
        print(f"   device bytes read by the read floor, cold (median; the file system's own reads "
              f"included): {read / 1e6:.1f} MB: {read / least:.2f} x")
    if bench.reads.get(f"{key}-cold-baseline"):
        read = bench.median(bench.reads, f"{key}-cold-baseline")
        print(f"   device bytes read by today's road, cold (median): {read / 1e6:.1f} MB: "
              f"{read / least:.2f} x")
    goal = NEW_SPACE_GOAL[layout]
    labels = {"tool": "prorescue", "baseline": "today's road", "always": "cp --reflink=always",
              "never": "cp --reflink=never"}
    for who, label in labels.items():
        if not bench.spaces.get(f"{key}-warm-{who}"):
            continue
        space = bench.median(bench.spaces, f"{key}-warm-{who}")
        share = 100 * space / frame_bytes
        told = ""
        if who == "tool":
            told = f"   (goal <= {goal}%: {'met' if share <= goal else 'not met'})"
        print(f"   new space, {label + ':':<28} {space / 1e6:9.2f} MB {share:7.3f}% of the frames"
              f"{told}")
    print(f"   system calls of one warm run: {bench.calls[key]}")
    for temp in ("cold", "warm"):
        if not bench.times.get(f"{key}-{temp}-tool"):
            continue
        if temp == "cold":
            heading("   cold cache (caches dropped before each run); writers' times include "
                    "reaching the disk")
        else:
            heading("   warm cache (the recording read once before); writers' times include "
                    "reaching the disk")
        name = f"{key}-{temp}"
        bench.row("prorescue", f"{name}-tool")
        bench.row("today's road", f"{name}-baseline")
        bench.row("cp --reflink=always, then sync", f"{name}-always")
        bench.row("cp --reflink=never, then sync", f"{name}-never")
        bench.row("read floor (a 4 KiB read per frame)", f"{name}-read_floor")
        bench.row("clone floor (a clone per frame, flushed)", f"{name}-clone_floor")
        if temp == "cold":
            bench.ratio("prorescue / today's road", f"{name}-tool", f"{name}-baseline", 1.0)
            bench.ratio("prorescue / read floor", f"{name}-tool", f"{name}-read_floor")
        else:
            bench.ratio("prorescue / clone floor", f"{name}-tool", f"{name}-clone_floor", 1.2)
            bench.ratio("prorescue / today's road", f"{name}-tool", f"{name}-baseline")
        bench.ratio("prorescue / cp --reflink=always", f"{name}-tool", f"{name}-always")
        bench.ratio("prorescue / cp --reflink=never", f"{name}-tool", f"{name}-never")


def bench_all(work):
    settings = Settings(sys.argv)
    check_free_space(settings)
    ensure_packages("cmake", "make", "g++", "ffmpeg", "xfsprogs", "btrfs-progs", "e2fsprogs",
                    "coreutils", "util-linux", "strace", "git", "time")
    tool, card, tools, maker = build(settings)
    revision = subprocess.run(["git", "-C", settings.source_tree, "describe", "--always",
                               "--dirty"], capture_output=True, text=True)
    revision = revision.stdout.strip() if revision.returncode == 0 else settings.source_tree

    work_dir = tempfile.mkdtemp(prefix="prorescue-bench-", dir=settings.base)
    bench = Bench(settings, work_dir, tool, card, tools, maker)

    def remove_work():
        # Never through a mount that would not go: its files are not the host's.
        if os.path.ismount(bench.mnt):
            print(f"left {work_dir}: {bench.mnt} is still mounted", file=sys.stderr)
        else:
            shutil.rmtree(work_dir)

    work.add(remove_work)
    work.add(bench.unmount_image)
    bench.baseline, baseline_note = build_baseline(settings.baseline_rev, work_dir)

    bench.make_recordings()
    bench.warm()
    cold_note = bench.cold()
    sharing_notes, shared_done = bench.sharing()
    bench.frameless()
    card_note = bench.front_door()
    report(bench, revision, baseline_note, cold_note, sharing_notes, shared_done, card_note)


def main():
    sys.stdout.reconfigure(line_buffering=True)
    # Ctrl-C and a kill end the run as in a shell: 130, after undoing what it made.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    work = Work()
    code = 0
    try:
        bench_all(work)
    except Stop as stop:
        print(stop, file=sys.stderr if stop.to_stderr else sys.stdout)
        code = stop.code
    except subprocess.CalledProcessError as error:
        print(f"{shlex.join(str(a) for a in error.cmd)} exited {error.returncode}", file=sys.stderr)
        code = 1
    except KeyboardInterrupt:
        code = 130
    finally:
        # A second Ctrl-C must not leave a mount or an image behind.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        work.close()
    return code


if __name__ == "__main__":
    sys.exit(main())
