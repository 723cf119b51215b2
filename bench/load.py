#!/usr/bin/env python3
"""A busy machine is not slow storage: the device bytes the tool reads from a
disk in the machine, cold, quiet and with other work beside it.

Builds a Release tool from this tree and, for comparison, the tool of
another revision ("before"), makes recordings of layouts A, B and C (see
bench/run.py), and puts them on XFS (reflink=1) and btrfs images on loop
devices with direct I/O over files on BENCH_TMP's disk. For each file
system and layout it runs, in alternated rounds, every run cold (caches
dropped before it):

  quiet   the machine as it is;
  busy    beside four CPU hogs and a disk hog on the images' own disk (a
          program writing 1 GB files there, flushed, and reading them back
          with direct I/O, again and again);

and reports the device bytes each run read (the loop device's counters)
against the least a scanner must read (bench_tools minimum), min / median /
max and how many runs read more than 1.2 times the least, with the load
average, and the tool's cold times.

  bench/load.py [rounds]     (default 5)

LOAD_GB        recording size in GB (default 0.5)
BENCH_TMP      where the recordings and images are made (default /tmp)
LOAD_BASELINE  the revision measured as "before" (default main; "none" for
               none)
LOAD_FS        the file systems (default "xfs btrfs")

Needs root (loop mounts, dropping caches); without it the script says so
and exits 0. Everything made is removed on exit. Python's standard library
only.
"""

import os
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
LAYOUTS = "ABC"
CPU_HOGS = 4


def quiet(*args):
    return subprocess.run(list(args), stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def build(work_dir):
    build_dir = os.path.join(REPO, "build-load")
    run("cmake", "-S", REPO, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
        "-DPRORESCUE_TESTS=OFF", stdout=subprocess.DEVNULL)
    run("cmake", "--build", build_dir, "-j2", "--target", "prorescue", "make_recording",
        stdout=subprocess.DEVNULL)
    tools = os.path.join(work_dir, "bench_tools")
    run(env("CXX", "g++"), "-O2", "-std=c++17", "-Wall", "-Wextra", "-o", tools,
        os.path.join(REPO, "bench", "bench_tools.cpp"))
    return (os.path.join(build_dir, "prorescue"), os.path.join(build_dir, "make_recording"),
            tools)


def build_baseline(rev, work_dir):
    """The tool of another revision, built from its files alone; its path and
    the line that names it, or None."""
    if rev == "none":
        return None, "left out (LOAD_BASELINE=none)"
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


def load_average():
    with open("/proc/loadavg") as text:
        return float(text.read().split()[0])


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as control:
        control.write("3\n")


def sectors_read(loop):
    with open(f"/sys/block/{os.path.basename(loop)}/stat") as stat:
        return int(stat.read().split()[2])


class Hogs:
    """Four CPU hogs and a disk hog on folder's disk, in process groups of
    their own, ended by stop()."""

    def __init__(self, folder):
        self.folder = folder
        self.processes = []

    def start(self):
        for _ in range(CPU_HOGS):
            self.processes.append(subprocess.Popen(
                [sys.executable, "-c", "while True: pass"], start_new_session=True))
        hog = os.path.join(self.folder, "disk-hog.bin")
        script = (f"while :; do dd if=/dev/zero of={hog} bs=1M count=1024 conv=fsync "
                  f"status=none; dd if={hog} of=/dev/null bs=1M iflag=direct status=none; done")
        self.processes.append(subprocess.Popen(["sh", "-c", script], start_new_session=True))
        time.sleep(3)  # the disk hog's first writes reach the disk

    def stop(self):
        for process in self.processes:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
        self.processes = []
        hog = os.path.join(self.folder, "disk-hog.bin")
        if os.path.lexists(hog):
            os.remove(hog)


class Image:
    def __init__(self, fs, work_dir, size):
        self.fs = fs
        self.image = os.path.join(work_dir, f"{fs}.img")
        self.mnt = os.path.join(work_dir, f"mnt-{fs}")
        self.size = size
        self.loop = None

    def make(self, recordings):
        run("fallocate", "-l", str(self.size), self.image)
        run(*MKFS[self.fs], self.image, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.loop = output("losetup", "--find", "--show", "--direct-io=on", self.image).strip()
        os.makedirs(self.mnt, exist_ok=True)
        run("mount", self.loop, self.mnt)
        for layout, folder in recordings.items():
            here = os.path.join(self.mnt, f"rec-{layout}")
            os.mkdir(here)
            run("cp", *(os.path.join(folder, n) for n in ("0.mt", "A001.mov", "frames")),
                here + "/")
        os.sync()

    def remove(self):
        for _ in range(5):
            if not os.path.ismount(self.mnt) or quiet("umount", self.mnt):
                break
            time.sleep(1)
        if self.loop:
            quiet("losetup", "-d", self.loop)
            self.loop = None
        if os.path.lexists(self.image):
            os.remove(self.image)


def cold_run(tool, folder, loop):
    """One cold run of tool in folder: device bytes read and seconds."""
    movie = os.path.join(folder, "r_A001.mov")
    if os.path.lexists(movie):
        os.remove(movie)
    drop_caches()
    before = sectors_read(loop)
    start = time.monotonic()
    done = subprocess.run([tool], cwd=folder, capture_output=True, text=True)
    seconds = time.monotonic() - start
    read = (sectors_read(loop) - before) * 512
    with open(os.path.join(folder, "frames")) as made:
        if done.returncode != 0 or frames_of(done.stdout) != made.read().splitlines():
            sys.exit(f"{tool} in {folder} exited {done.returncode} or did not find exactly the "
                     f"frames made: {done.stdout[-300:]}")
    os.remove(movie)
    return read, seconds


def main():
    sys.stdout.reconfigure(line_buffering=True)
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    if rounds < 1:
        sys.exit("usage: bench/load.py [rounds]   (rounds: at least 1)")
    if os.geteuid() != 0:
        print("bench/load.py: skipped: loop mounts and dropping caches need root")
        return 0
    ensure_packages("cmake", "make", "g++", "ffmpeg", "xfsprogs", "btrfs-progs", "util-linux",
                    "coreutils", "git")
    size = int(float(env("LOAD_GB", "0.5")) * 1e9)
    base = env("BENCH_TMP", "/tmp")
    file_systems = env("LOAD_FS", "xfs btrfs").split()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    work = Work()
    hogs = None
    try:
        work_dir = tempfile.mkdtemp(prefix="prorescue-load-", dir=base)
        work.add(lambda: shutil.rmtree(work_dir))
        tool, maker, tools = build(work_dir)
        baseline, baseline_note = build_baseline(env("LOAD_BASELINE", "main"), work_dir)
        recordings = {}
        for layout in LAYOUTS:
            print(f"making recording {layout} of {size / 1e9:g} GB ...")
            recordings[layout] = os.path.join(work_dir, f"rec-{layout}")
            make_recording(maker, layout, recordings[layout], size)
        hogs = Hogs(base)
        work.add(hogs.stop)
        contenders = [("tool", tool)] + ([("before", baseline)] if baseline else [])
        figures = {}  # (fs, layout, condition, contender) -> [(bytes, seconds)]
        loads = {}  # (fs, condition) -> load averages seen
        least = {}
        for fs in file_systems:
            image = Image(fs, work_dir, 3 * size + (1 << 30))
            work.add(image.remove)
            print(f"{fs}: image of {image.size / 1e9:.1f} GB ...")
            image.make(recordings)
            for layout in LAYOUTS:
                here = os.path.join(image.mnt, f"rec-{layout}")
                least[(fs, layout)] = int(output(
                    tools, "minimum", os.path.join(here, "frames"),
                    str(os.path.getsize(os.path.join(here, "A001.mov"))),
                    str(os.statvfs(here).f_frsize)).strip())
            for condition in ("quiet", "busy"):
                if condition == "busy":
                    hogs.start()
                for round_ in range(rounds):
                    for layout in LAYOUTS:
                        here = os.path.join(image.mnt, f"rec-{layout}")
                        order = contenders if round_ % 2 == 0 else list(reversed(contenders))
                        for name, program in order:
                            loads.setdefault((fs, condition), []).append(load_average())
                            figures.setdefault((fs, layout, condition, name), []).append(
                                cold_run(program, here, image.loop))
                    print(f"   {fs} {condition}: round {round_ + 1} of {rounds} done")
                if condition == "busy":
                    hogs.stop()
            image.remove()

        print(f"\nprorescue on a busy machine, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}"
              f", tool at {output('git', '-C', REPO, 'describe', '--always', '--dirty').strip()}"
              f"; before: {baseline_note}")
        print(f"machine: {len(os.sched_getaffinity(0))} cores, {os.uname().release}; images on "
              f"{base} ({output('df', '--output=fstype', base).splitlines()[-1].strip()}), loop "
              f"devices with direct I/O; {rounds} rounds, every run cold; busy: {CPU_HOGS} CPU "
              "hogs and a disk hog (1 GB written, flushed, read back, again and again)")
        for fs in file_systems:
            for condition in ("quiet", "busy"):
                seen = loads[(fs, condition)]
                print(f"{fs} {condition}: load average {min(seen):.1f} to {max(seen):.1f}")
        print(f"\n{'':24} {'device bytes / least':>28} {'over 1.2':>9} {'cold seconds':>22}")
        print(f"{'':24} {'min':>8} {'median':>9} {'max':>9} {'runs':>9} {'min':>7} {'median':>7}"
              f" {'max':>6}")
        for fs in file_systems:
            for layout in LAYOUTS:
                print(f"{fs} {layout}, least {least[(fs, layout)] / 1e6:.1f} MB")
                for condition in ("quiet", "busy"):
                    for name, _ in contenders:
                        runs = figures[(fs, layout, condition, name)]
                        ratios = [r / least[(fs, layout)] for r, _ in runs]
                        low, mid, high = spread(ratios)
                        slow, smid, shigh = spread([s for _, s in runs])
                        over = sum(1 for r in ratios if r > 1.2)
                        print(f"   {condition + ', ' + name:21} {low:8.2f} {mid:9.2f} {high:9.2f}"
                              f" {over:5d}/{len(runs):<3d} {slow:7.2f} {smid:7.2f} {shigh:6.2f}")
        return 0
    except KeyboardInterrupt:
        return 130
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        if hogs:
            hogs.stop()
        work.close()


if __name__ == "__main__":
    sys.exit(main())
