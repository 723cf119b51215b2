#!/usr/bin/env python3
"""Reads that fit the storage: the tool on a slow device against the best a
scanner that does not know where the frames lie can do, and (for
information) three strategies that know it; and its copy road against cp.

The device is bench/slow_device (a FUSE file with a set delay per request and
a bandwidth cap, serving requests one at a time or overlapping) under a loop
device with direct I/O. On it, XFS with reflink (the sharing road) holds
recordings of layouts A, B and C (see bench/run.py), and ext4 (the copy road)
holds the copy road's layouts. For every way of serving and every delay the
script first checks what the device really costs (fio: one 4 KiB read at a
time, eight at a time, and 1 MiB reads in turn), then runs, cold (the file
system mounted afresh before each run) and in alternated rounds:

  sharing road: prorescue; the floor, strategies that learn each frame's
                size from its header but not where the next one lies:
                stream (everything in large reads), fixed-16384 and
                fixed-65536 (from each frame's end, reads of that size until
                the next header is held), doubling-4096 (the same, each read
                twice the last); and, knowing where the frames lie, spare
                (one read per frame: the stretch before it and its header)
                and hybrid (per frame, whichever of stream and spare the
                device's delay and bandwidth make cheaper); each clones the
                frames' whole blocks and flushes, as the tool does.
  copy road:    prorescue; cp --reflink=never, then sync.

and reports min/median/max seconds, the device's read requests and bytes per
run (the FUSE program's own counters), and ratios of medians from the same
run: the tool against the best of the floor (goal <= 1.25), and against the
best strategy that knows the frames. Everything made is removed on exit.

  bench/latency.py [rounds]                    (default 3)

LATENCY_MB          recording size in MB (default 300)
LATENCY_DELAYS_US   delays per request (default "200 1000 5000")
LATENCY_MODES       "serial overlap" (default both)
LATENCY_MBPS        the device's bandwidth in MB/s (default 200)
LATENCY_SHARING     layouts on the sharing road (default "A B C"; "" for none)
LATENCY_COPY        layouts on the copy road (default "A"; "" for none)
LATENCY_BACKING     folder of the device's backing files (default /dev/shm, so
                    that the host's disk plays no part)
LATENCY_TOOL        a prorescue to measure instead of building this tree's
LATENCY_BASELINE    another prorescue (say, of the main branch) measured beside
                    it as "baseline"
LATENCY_RECORDINGS  a folder whose rec-A, rec-B, rec-C (A001.mov, 0.mt, frames)
                    are used instead of making recordings

Needs root (FUSE, loop devices, mounts); without it the script says so and
exits 0. Python's standard library only.
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing of ours left in the source tree
from benchlib import (REPO, Work, env, ensure_packages, frames_of,  # noqa: E402
                      make_recording, output, run, spread)

TRACE_TOOL = None
FRAMES = {}  # prefix -> frames in its recording
# What a scanner that does not know where the frames lie can do at best, and
# what one that knows can do.
FLOOR = ["stream", "fixed-16384", "fixed-65536", "doubling-4096"]
KNOWING = ["spare", "hybrid"]


def build(work_dir):
    ensure_packages("cmake", "make", "g++", "ffmpeg", "fuse3", "libfuse3-dev", "pkg-config", "fio",
                    "xfsprogs", "e2fsprogs", "util-linux", "coreutils")
    tool = env("LATENCY_TOOL", "")
    build_dir = os.path.join(REPO, "build-latency")
    run("cmake", "-S", REPO, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
        "-DPRORESCUE_TESTS=OFF", stdout=subprocess.DEVNULL)
    targets = ["make_recording"] + ([] if tool else ["prorescue"])
    run("cmake", "--build", build_dir, "-j2", "--target", *targets, stdout=subprocess.DEVNULL)
    tools = os.path.join(work_dir, "bench_tools")
    device = os.path.join(work_dir, "slow_device")
    cxx = os.environ.get("CXX", "g++")
    run(cxx, "-O2", "-std=c++17", "-Wall", "-Wextra", "-o", tools,
        os.path.join(REPO, "bench", "bench_tools.cpp"))
    flags = output("pkg-config", "--cflags", "--libs", "fuse3").split()
    run(cxx, "-O2", "-std=c++17", "-Wall", "-Wextra", "-o", device,
        os.path.join(REPO, "bench", "slow_device.cpp"), *flags)
    # The same tree built to tell its choices of read sizes on stderr.
    trace_dir = os.path.join(REPO, "build-latency-trace")
    run("cmake", "-S", REPO, "-B", trace_dir, "-DCMAKE_BUILD_TYPE=Release",
        "-DPRORESCUE_TESTS=OFF", "-DCMAKE_CXX_FLAGS=-DPRORESCUE_READ_TRACE",
        stdout=subprocess.DEVNULL)
    run("cmake", "--build", trace_dir, "-j2", "--target", "prorescue", stdout=subprocess.DEVNULL)
    global TRACE_TOOL
    TRACE_TOOL = os.path.join(trace_dir, "prorescue")
    return (tool or os.path.join(build_dir, "prorescue"),
            os.path.join(build_dir, "make_recording"), tools, device)


class Device:
    """The slow device over one backing file, its loop device and mount."""

    def __init__(self, program, backing, fs_type, work_dir):
        self.program = program
        self.backing = backing
        self.fs_type = fs_type
        self.fuse_dir = os.path.join(work_dir, f"fuse-{fs_type}")
        self.mnt = os.path.join(work_dir, f"mnt-{fs_type}")
        os.makedirs(self.fuse_dir, exist_ok=True)
        os.makedirs(self.mnt, exist_ok=True)
        self.process = None
        self.loop = None

    def start(self, delay_us, mbps, mode):
        self.process = subprocess.Popen(
            [self.program, self.backing, self.fuse_dir, str(delay_us), str(mbps), mode],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(os.path.join(self.fuse_dir, "counters")):
                break
            time.sleep(0.05)
        self.loop = output("losetup", "--find", "--show", "--direct-io=on",
                           os.path.join(self.fuse_dir, "disk")).strip()
        with open(f"/sys/block/{os.path.basename(self.loop)}/loop/dio") as dio:
            self.direct = dio.read().strip() == "1"
        run("mount", self.loop, self.mnt)

    def stop(self):
        if self.loop is not None:
            subprocess.run(["umount", self.mnt], stderr=subprocess.DEVNULL)
            subprocess.run(["losetup", "-d", self.loop], stderr=subprocess.DEVNULL)
            self.loop = None
        if self.process is not None:
            subprocess.run(["umount", self.fuse_dir], stderr=subprocess.DEVNULL)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process = None

    def remount(self):
        """The file system's cache goes with it: the next run is cold."""
        run("sync")
        run("umount", self.mnt)
        run("mount", self.loop, self.mnt)

    def counters(self):
        with open(os.path.join(self.fuse_dir, "counters")) as text:
            fields = text.read().split()
        return {fields[i]: int(fields[i + 1]) for i in range(0, len(fields), 2)}


def fio(loop, name, rw, block, depth, seconds=None, size=None):
    args = ["fio", "--name", name, "--filename", loop, "--readonly", "--direct=1",
            "--ioengine=libaio", f"--rw={rw}", f"--bs={block}", f"--iodepth={depth}",
            "--output-format=json"]
    args += [f"--runtime={seconds}", "--time_based"] if seconds else [f"--size={size}"]
    job = json.loads(output(*args))["jobs"][0]["read"]
    return job["iops"], job["lat_ns"]["mean"] / 1e6, job["bw_bytes"] / 1e6


def check_device(device, delay_us, mbps, mode):
    iops1, lat1, _ = fio(device.loop, "one", "randread", "4k", 1, seconds=2)
    iops8, lat8, _ = fio(device.loop, "eight", "randread", "4k", 8, seconds=2)
    _, lat_large, bandwidth = fio(device.loop, "large", "read", "1m", 1, size="64m")
    print(f"   device check ({mode}, set {delay_us / 1000:g} ms, {mbps} MB/s, direct I/O "
          f"{'on' if device.direct else 'OFF'}): 4 KiB reads one at a time {lat1:.2f} ms each; "
          f"eight at a time {lat8:.2f} ms each, {iops8:.0f}/s; 1 MiB reads in turn "
          f"{bandwidth:.0f} MB/s", flush=True)
    return {"lat1": lat1, "lat8": lat8, "iops8": iops8, "bandwidth": bandwidth}


class Bench:
    def __init__(self, tool, tools, rounds, delay_us, mbps):
        self.tool = tool
        self.tools = tools
        self.rounds = rounds
        self.delay_us = delay_us
        self.mbps = mbps
        self.figures = {}  # key -> list of (seconds, requests, bytes)

    def timed(self, device, folder, key, command, check_frames=False):
        before_names = set(os.listdir(folder))
        device.remount()
        before = device.counters()
        start = time.monotonic()
        done = subprocess.run(command, cwd=folder, capture_output=True, text=True)
        seconds = time.monotonic() - start
        after = device.counters()
        if done.returncode != 0:
            sys.exit(f"{command[0]} in {folder} exited {done.returncode}: {done.stdout[-300:]}"
                     f"{done.stderr[-300:]}")
        if check_frames:
            with open(os.path.join(folder, "frames")) as made:
                if frames_of(done.stdout) != made.read().split("\n")[:-1]:
                    sys.exit(f"the tool in {folder} did not find exactly the frames made")
        for name in set(os.listdir(folder)) - before_names:
            os.remove(os.path.join(folder, name))
        self.figures.setdefault(key, []).append(
            (seconds, after["reads"] - before["reads"], after["read_bytes"] - before["read_bytes"]))

    def sharing(self, device, folder, prefix):
        contenders = [("prorescue", [self.tool], True)] + self.baseline()
        for name in FLOOR + KNOWING:
            contenders.append((name, [self.tools, "strategy", name, "frames", "A001.mov",
                                      "s_A001.mov", str(self.delay_us), str(self.mbps)], False))
        self.alternate(device, folder, prefix, contenders)

    def copy(self, device, folder, prefix):
        contenders = [("prorescue", [self.tool], True)] + self.baseline() + [
                      ("cp", ["sh", "-c", "cp --reflink=never A001.mov c_A001.mov && sync"], False)]
        self.alternate(device, folder, prefix, contenders)

    def baseline(self):
        other = env("LATENCY_BASELINE", "")
        return [("baseline", [other], True)] if other else []

    def choices(self, device, folder):
        """One untimed cold run of the tracing build: how the tool sized its
        first reads after headers, and what it had measured."""
        device.remount()
        done = subprocess.run([TRACE_TOOL], cwd=folder, capture_output=True, text=True)
        for name in os.listdir(folder):
            if name.startswith("r_"):
                os.remove(os.path.join(folder, name))
        firsts = [line.split() for line in done.stderr.splitlines() if line.startswith("first read")]
        if not firsts:
            return "   read choices: none told (not the sparing road)"
        larger = sum(1 for f in firsts if int(f[4]) > int(f[7].rstrip("),")))
        requests = statistics.median(float(f[9]) for f in firsts) / 1e6
        byte = float(firsts[-1][12])
        quick = sum(1 for f in firsts if f[-1] == "quick")
        ways = [line for line in done.stderr.splitlines() if line.startswith("way at")]
        told = (f"   read choices (tracing build, one cold run; fetches ahead told too): {larger} of "
                f"{len(firsts)} first reads larger than the least; request cost {requests:.2f} ms "
                f"(median of estimates), byte {byte:.2f} ns (last); judged local for {quick}")
        told += f"\n   ways of reading: {len(ways)} changes"
        if ways:
            told += "; last: " + ways[-1].split(": ", 1)[1]
        return told

    def alternate(self, device, folder, prefix, contenders):
        for round_ in range(self.rounds):
            order = contenders if round_ % 2 == 0 else list(reversed(contenders))
            for name, command, check in order:
                self.timed(device, folder, f"{prefix}/{name}", command, check)


def report_block(figures, prefix, names, best_of, against, knowing=()):
    frames = FRAMES.get(prefix.split("-")[1], 0)
    print(f"   {'':30} {'min':>7} {'median':>7} {'max':>7} s   {'requests':>9} {'per frame':>9}"
          f" {'MB read':>8}")
    medians = {}
    for name in names:
        runs = figures.get(f"{prefix}/{name}")
        if not runs:
            continue
        low, mid, high = spread([r[0] for r in runs])
        requests = statistics.median([r[1] for r in runs])
        megabytes = statistics.median([r[2] for r in runs]) / 1e6
        medians[name] = mid
        per_frame = requests / frames if frames else 0
        print(f"   {name:30} {low:7.3f} {mid:7.3f} {high:7.3f}     {requests:9.0f} {per_frame:9.2f}"
              f" {megabytes:8.1f}")
    if "prorescue" in medians:
        if best_of:
            best = min(best_of, key=lambda n: medians.get(n, float("inf")))
            ratio = medians["prorescue"] / medians[best]
            print(f"   prorescue / best of the floor ({best}): {ratio:.2f}   "
                  f"(goal <= 1.25: {'met' if ratio <= 1.25 else 'not met'})")
        if knowing:
            best = min(knowing, key=lambda n: medians.get(n, float("inf")))
            print(f"   prorescue / best strategy knowing the frames ({best}): "
                  f"{medians['prorescue'] / medians[best]:.2f}   (for information)")
        if against in medians:
            ratio = medians["prorescue"] / medians[against]
            print(f"   prorescue / (cp --reflink=never + sync): {ratio:.2f}   "
                  f"(goal <= 1.1: {'met' if ratio <= 1.1 else 'not met'})")


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    if rounds < 1:
        sys.exit("usage: bench/latency.py [rounds]   (rounds: at least 1)")
    if os.geteuid() != 0:
        print("bench/latency.py: skipped: FUSE, loop devices and mounts need root")
        return
    megabytes = int(env("LATENCY_MB", "300"))
    delays = [int(d) for d in env("LATENCY_DELAYS_US", "200 1000 5000").split()]
    modes = env("LATENCY_MODES", "serial overlap").split()
    mbps = int(env("LATENCY_MBPS", "200"))
    sharing_layouts = env("LATENCY_SHARING", "A B C").split()
    copy_layouts = env("LATENCY_COPY", "A").split()
    backing_dir = env("LATENCY_BACKING", "/dev/shm")

    work = Work()
    try:
        work_dir = tempfile.mkdtemp(prefix="prorescue-latency-", dir="/tmp")
        work.add(lambda: shutil.rmtree(work_dir))
        tool, maker, tools, program = build(work_dir)
        layouts = sorted(set(sharing_layouts) | set(copy_layouts))
        recordings = {}
        given = env("LATENCY_RECORDINGS", "")
        for layout in layouts:
            if given:
                recordings[layout] = os.path.join(given, f"rec-{layout}")
                continue
            print(f"making recording {layout} of {megabytes} MB ...", flush=True)
            recordings[layout] = os.path.join(work_dir, f"rec-{layout}")
            make_recording(maker, layout, recordings[layout], megabytes * 1000000)

        devices = []
        for fs_type, wanted in (("xfs", sharing_layouts), ("ext4", copy_layouts)):
            if not wanted:
                continue
            held = sum(os.path.getsize(os.path.join(recordings[l], "A001.mov")) for l in wanted)
            largest = max(os.path.getsize(os.path.join(recordings[l], "A001.mov")) for l in wanted)
            backing = os.path.join(backing_dir, f"prorescue-latency-{os.getpid()}-{fs_type}.img")
            with open(backing, "wb") as image:
                image.truncate(held + largest * 11 // 10 + (256 << 20))
            work.add(lambda b=backing: os.remove(b))
            mkfs = ["mkfs.xfs", "-q", "-m", "reflink=1"] if fs_type == "xfs" else [
                "mkfs.ext4", "-q", "-E", "lazy_itable_init=0,lazy_journal_init=0"]
            run(*mkfs, backing, stdout=subprocess.DEVNULL)
            # Filled through a plain loop device: the slow one would only
            # take longer to hold the same bytes.
            fill = os.path.join(work_dir, "fill")
            os.makedirs(fill, exist_ok=True)
            run("mount", "-o", "loop", backing, fill)
            for layout in wanted:
                target = os.path.join(fill, f"rec-{layout}")
                os.makedirs(target)
                for name in ("A001.mov", "0.mt", "frames"):
                    shutil.copyfile(os.path.join(recordings[layout], name),
                                    os.path.join(target, name))
            run("umount", fill)
            devices.append((fs_type, wanted, Device(program, backing, fs_type, work_dir)))

        print(f"\nprorescue latency benchmark, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
              f"tool at {output('git', '-C', REPO, 'describe', '--always', '--dirty').strip()}")
        print(f"machine: {os.cpu_count()} cores, {os.uname().sysname} {os.uname().release}, "
              f"load average {' '.join(open('/proc/loadavg').read().split()[:3])}")
        for layout in layouts:
            with open(os.path.join(recordings[layout], "frames")) as frames:
                count = sum(1 for _ in frames)
            FRAMES[layout] = count
            size = os.path.getsize(os.path.join(recordings[layout], "A001.mov"))
            print(f"recording {layout}: {size} bytes, {count} frames")
        print(f"{rounds} alternated rounds, each run cold (its file system mounted afresh); "
              f"device {mbps} MB/s")

        for mode in modes:
            for delay_us in delays:
                print(f"\n== {mode}, {delay_us / 1000:g} ms per request ==", flush=True)
                bench = Bench(tool, tools, rounds, delay_us, mbps)
                for fs_type, wanted, device in devices:
                    device.start(delay_us, mbps, mode)
                    work.add(device.stop)
                    check_device(device, delay_us, mbps, mode)
                    for layout in wanted:
                        folder = os.path.join(device.mnt, f"rec-{layout}")
                        if fs_type == "xfs":
                            bench.sharing(device, folder, f"xfs-{layout}")
                            print(f"\n   sharing road, XFS, layout {layout}")
                            report_block(bench.figures, f"xfs-{layout}",
                                         ["prorescue", "baseline"] + FLOOR + KNOWING, FLOOR, None,
                                         KNOWING)
                            print(bench.choices(device, folder))
                        else:
                            bench.copy(device, folder, f"ext4-{layout}")
                            print(f"\n   copy road, ext4, layout {layout}")
                            report_block(bench.figures, f"ext4-{layout}", ["prorescue", "baseline", "cp"],
                                         None, "cp")
                        sys.stdout.flush()
                    device.stop()
    finally:
        work.close()


if __name__ == "__main__":
    main()
