#!/usr/bin/env python3
"""The offload: prorescue-card --to against what a careful user would do by
hand, cp -r, sync, then xxhsum -H1 over every file of the copy.

A card image (ext4, mounted read-only) holds clips as a camera leaves them:
two broken ones (a movie without its index, 0.mt, two WAV files with
unfinished headers), an intact one (a movie prorescue rebuilt, with its WAV
files) and sidecar files. For each destination file system (ext4, and XFS
with reflink, where the rescued movie shares the copy's blocks) the script
runs, cold (the card mounted afresh and the caches dropped, the destination
made afresh, both images on loop devices with direct I/O so the host's page
cache plays no part), in alternated rounds:

  pair:   cp -r CARD DEST/ && sync -f DEST, then xxhsum -H1 on every file
          of the copy twice: first as it comes (warm: what the page cache
          kept of the copy, no disk), then after the caches are dropped
          (cold: from the destination's device, as the offload's read-back
          is); the drop itself is not timed. "pair, cold" is the one the
          goal is judged by: it does the offload's work (the card read
          once, the copy written once and read back from the disk once)
  card:   prorescue-card --to DEST CARD: the copy, each file read back from
          the destination's device and compared, its ASC MHL history, then
          the rescue of the two broken clips inside the copy

and prints min/median/max seconds of each, the offload part of
prorescue-card's run alone (until its "copy done" line), the ratio of
medians, and per run the bytes read from the card's device, the bytes
written to and read from the destination's device (the offload part's, for
prorescue-card) and the largest resident memory of prorescue-card.

  bench/offload.py [rounds]          (default 5)

BENCH_GB       the card's footage in GB (default 2)
BENCH_TMP      where the images lie (default /tmp)
OFFLOAD_BUILD  a build folder holding prorescue, prorescue-card and
               make_recording to measure (default: build-bench-offload,
               configured Release and built)

Needs root (loop devices, mounts, dropping caches); without it the script
says so and exits 0. Everything made is removed on exit, also on Ctrl-C or
an error. Python's standard library only.
"""

import datetime
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing of ours left in the source tree
from benchlib import REPO, Work, env, output, run, spread  # noqa: E402

MB = 1000 * 1000
GOAL = 1.1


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
    given = os.environ.get("OFFLOAD_BUILD")
    build_dir = given or os.path.join(REPO, "build-bench-offload")
    if not given:
        run("cmake", "-S", REPO, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
            "-DPRORESCUE_TESTS=OFF", stdout=subprocess.DEVNULL)
        run("cmake", "--build", build_dir, "--target", "prorescue", "prorescue-card",
            "make_recording", "-j2", stdout=subprocess.DEVNULL)
    names = ("prorescue", "prorescue-card", "make_recording")
    paths = [os.path.join(build_dir, name) for name in names]
    for path in paths:
        if not os.access(path, os.X_OK):
            raise Stop(f"{path} is missing: build it, or leave OFFLOAD_BUILD unset")
    return paths


def device_counts(device):
    """(bytes read, bytes written) so far by a block device."""
    with open(f"/sys/block/{os.path.basename(device)}/stat") as stat:
        fields = stat.read().split()
    return int(fields[2]) * 512, int(fields[6]) * 512


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as caches:
        caches.write("3\n")


class Image:
    """An image file on a loop device with direct I/O, mounted at will."""

    def __init__(self, work, folder, name, size_bytes):
        self.path = os.path.join(folder, name + ".img")
        self.mount_point = os.path.join(folder, name)
        os.mkdir(self.mount_point)
        with open(self.path, "wb") as image:
            image.truncate(size_bytes)
        work.add(lambda: os.remove(self.path))
        self.device = output("losetup", "--direct-io=on", "--find", "--show", self.path).strip()
        work.add(lambda: run("losetup", "--detach", self.device))
        self.mounted = False
        work.add(self.unmount)

    def make(self, kind):
        self.unmount()
        if kind == "xfs":
            run("mkfs.xfs", "-q", "-f", "-m", "reflink=1", self.device,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        else:
            run("mkfs.ext4", "-q", "-F", "-E", "nodiscard", self.device,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def mount(self, read_only=False):
        run("mount", *(["-o", "ro"] if read_only else []), self.device, self.mount_point)
        self.mounted = True

    def unmount(self):
        if self.mounted:
            run("umount", self.mount_point)
            self.mounted = False


def make_card(card, maker, tool, footage, scratch):
    """Two broken clips, an intact one and sidecars; returns (files, bytes)."""
    def broken(name, size, parent=card):
        folder = os.path.join(parent, name)
        run(maker, "--size", "1920x1080", "--profile", "3", "--rate", "25", "--distinct", "8",
            "--noise", "14", "--layout", "chunks", "--bytes", str(size), "--movie",
            name + ".MOV", "--wav", f"{name}_1.WAV:{size // 40}", "--wav",
            f"{name}_2.WAV:{size // 40}", folder, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        return folder

    broken("A001C001", footage * 35 // 100)
    broken("A003C001", footage * 25 // 100)
    # The intact clip: a broken one rebuilt by the tool, its outputs under
    # the camera's names.
    made = broken("A002C001", footage * 35 // 100, scratch)
    run(tool, cwd=made, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    intact = os.path.join(card, "A002C001")
    os.mkdir(intact)
    shutil.move(os.path.join(made, "0.mt"), os.path.join(intact, "0.mt"))
    for name in ("A002C001.MOV", "A002C001_1.WAV", "A002C001_2.WAV"):
        shutil.move(os.path.join(made, "r_" + name), os.path.join(intact, name))
    shutil.rmtree(made)
    for clip in ("A001C001", "A002C001", "A003C001"):
        with open(os.path.join(card, clip, clip + "M01.XML"), "w") as sidecar:
            sidecar.write("<NonRealTimeMeta/>\n" * 200)
    os.makedirs(os.path.join(card, "PRIVATE", "M4ROOT"))
    with open(os.path.join(card, "PRIVATE", "M4ROOT", "STATUS.BIN"), "wb") as status:
        status.write(os.urandom(70000))
    files = total = 0
    for folder, _, names in os.walk(card):
        for name in names:
            files += 1
            total += os.path.getsize(os.path.join(folder, name))
    return files, total


def hash_copy(copy, dest):
    """(seconds, bytes read from the destination's device) of xxhsum -H1
    over every file of the copy."""
    read_before = device_counts(dest.device)[0]
    started = time.monotonic()
    listing = subprocess.run(["find", copy, "-type", "f", "-print0"], check=True,
                             capture_output=True).stdout
    subprocess.run(["xargs", "-0", "xxhsum", "-H1"], input=listing, check=True,
                   stdout=subprocess.DEVNULL)
    return time.monotonic() - started, device_counts(dest.device)[0] - read_before


def run_pair(card_dir, dest_dir, dest):
    started = time.monotonic()
    run("cp", "-r", card_dir, dest_dir + "/")
    run("sync", "-f", dest_dir)
    copied = time.monotonic()
    copy = os.path.join(dest_dir, os.path.basename(card_dir))
    warm, warm_read = hash_copy(copy, dest)
    drop_caches()
    cold, cold_read = hash_copy(copy, dest)
    return {"seconds": copied - started + cold, "warm": copied - started + warm,
            "copy": copied - started, "hash": cold, "hash_warm": warm,
            "hash_read": cold_read, "hash_warm_read": warm_read}


def run_card(card_tool, card_dir, dest_dir, dest):
    """prorescue-card's run, its offload part timed by its "copy done" line
    (standard error is not a terminal: a line at each tenth, then that one)."""
    started = time.monotonic()
    child = subprocess.Popen([card_tool, "--to", dest_dir, card_dir], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    offload = None
    dest_at_offload = None
    for line in child.stderr:
        if offload is None and "copy done" in line:
            offload = time.monotonic() - started
            dest_at_offload = device_counts(dest.device)
    summary = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    ended = time.monotonic()
    code = os.waitstatus_to_exitcode(status)
    if code != 0 or "verdict: every file of" not in summary:
        raise Stop(f"prorescue-card ended with {code}:\n{summary}")
    return {"seconds": ended - started, "offload": offload, "rss_kb": usage.ru_maxrss,
            "dest_at_offload": dest_at_offload}


def measure(kind, rounds, card_image, dest, card_tool, card_files, card_bytes):
    results = {"pair": [], "card": []}
    card_dir = os.path.join(card_image.mount_point, "CARD")
    for round_number in range(rounds):
        order = ("pair", "card") if round_number % 2 == 0 else ("card", "pair")
        for contender in order:
            dest.make(kind)
            dest.mount()
            card_image.unmount()
            drop_caches()
            card_image.mount(read_only=True)
            card_before = device_counts(card_image.device)
            dest_before = device_counts(dest.device)
            if contender == "pair":
                result = run_pair(card_dir, dest.mount_point, dest)
            else:
                result = run_card(card_tool, card_dir, dest.mount_point, dest)
            card_after = device_counts(card_image.device)
            dest_after = device_counts(dest.device)
            result["card_read"] = card_after[0] - card_before[0]
            result["dest_read"] = dest_after[0] - dest_before[0]
            result["dest_written"] = dest_after[1] - dest_before[1]
            if result.get("dest_at_offload"):
                result["offload_read"] = result["dest_at_offload"][0] - dest_before[0]
                result["offload_written"] = result["dest_at_offload"][1] - dest_before[1]
            results[contender].append(result)
            dest.unmount()
            warm = f" (warm {result['warm']:.2f} s)" if "warm" in result else ""
            print(f"  {kind} round {round_number + 1} {contender}: {result['seconds']:.2f} s"
                  f"{warm}, card read {result['card_read'] / MB:.0f} MB", flush=True)
    return results


def report(kind, results, card_files, card_bytes):
    def line(label, values, unit="s"):
        low, mid, high = spread(values)
        return f"    {label:34} min {low:8.2f}  median {mid:8.2f}  max {high:8.2f} {unit}"

    pair, card = results["pair"], results["card"]
    print(f"\n{kind} destination: card of {card_files} files, {card_bytes / MB:.0f} MB, cold")
    print(line("pair, warm: cp -r, sync, xxhsum -H1", [r["warm"] for r in pair]))
    print(line("pair, cold: cp -r, sync, drop, xxhsum", [r["seconds"] for r in pair]))
    print(line("  of which cp -r + sync", [r["copy"] for r in pair]))
    print(line("  of which xxhsum -H1 warm", [r["hash_warm"] for r in pair]))
    print(line("  of which xxhsum -H1 cold", [r["hash"] for r in pair]))
    print(f"    pair's hash read from the destination's device: warm "
          f"{spread([r['hash_warm_read'] / MB for r in pair])[1]:.0f} MB, cold "
          f"{spread([r['hash_read'] / MB for r in pair])[1]:.0f} MB (medians)")
    print(line("prorescue-card --to (with rescue)", [r["seconds"] for r in card]))
    print(line("  of which the offload", [r["offload"] for r in card]))
    pair_median = spread([r["seconds"] for r in pair])[1]
    card_median = spread([r["seconds"] for r in card])[1]
    offload_median = spread([r["offload"] for r in card])[1]
    warm_median = spread([r["warm"] for r in pair])[1]
    print(f"    ratio of medians: offload / pair cold {offload_median / pair_median:.3f} "
          f"(goal <= {GOAL}); offload / pair warm {offload_median / warm_median:.3f}; "
          f"whole run / pair cold {card_median / pair_median:.3f}")
    for label, rows in (("pair", pair), ("card", card)):
        reads = sorted({round(r["card_read"] / MB) for r in rows})
        print(f"    {label}: read from the card's device {reads} MB "
              f"({card_bytes / MB:.0f} MB of files); destination written "
              f"{spread([r['dest_written'] / MB for r in rows])[1]:.0f} MB, read "
              f"{spread([r['dest_read'] / MB for r in rows])[1]:.0f} MB (medians)")
    print(f"    card offload part: destination written "
          f"{spread([r['offload_written'] / MB for r in card])[1]:.0f} MB, read back "
          f"{spread([r['offload_read'] / MB for r in card])[1]:.0f} MB (medians); "
          f"prorescue-card's largest resident memory "
          f"{max(r['rss_kb'] for r in card) / 1024:.1f} MiB")


def main(argv):
    rounds = rounds_of(argv)
    if os.geteuid() != 0:
        print("bench/offload.py needs root (loop devices, mounts, dropping caches): skipped")
        return 0
    for needed in ("xxhsum", "mkfs.xfs", "mkfs.ext4", "losetup", "ffmpeg"):
        if shutil.which(needed) is None:
            raise Stop(f"{needed} is missing (Debian: xxhash, xfsprogs, e2fsprogs, mount, ffmpeg)")
    tool, card_tool, maker = build()
    footage = int(float(env("BENCH_GB", "2")) * 1000 * MB)
    work = Work()
    try:
        folder = tempfile.mkdtemp(prefix="offload-bench-", dir=env("BENCH_TMP", "/tmp"))
        work.add(lambda: shutil.rmtree(folder))
        card_image = Image(work, folder, "card", footage * 13 // 10 + 300 * MB)
        card_image.make("ext4")
        card_image.mount()
        card_dir = os.path.join(card_image.mount_point, "CARD")
        os.makedirs(card_dir)
        scratch = os.path.join(card_image.mount_point, "scratch")
        os.makedirs(scratch)
        card_files, card_bytes = make_card(card_dir, maker, tool, footage, scratch)
        os.rmdir(scratch)
        card_image.unmount()
        dest = Image(work, folder, "dest", footage * 3 + 600 * MB)
        with open("/proc/loadavg") as load:
            loadavg = " ".join(load.read().split()[:3])
        print(f"bench/offload.py, {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} "
              f"UTC, {rounds} rounds, {os.cpu_count()} cores, load {loadavg} at the start; "
              f"images in {folder} on loop devices with direct I/O")
        all_results = {}
        for kind in ("ext4", "xfs"):
            all_results[kind] = measure(kind, rounds, card_image, dest, card_tool, card_files,
                                        card_bytes)
        for kind, results in all_results.items():
            report(kind, results, card_files, card_bytes)
        with open("/proc/loadavg") as load:
            print(f"\nload at the end: {' '.join(load.read().split()[:3])}")
        return 0
    finally:
        work.close()


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Stop as stop:
        print(f"bench/offload.py: {stop}", file=sys.stderr)
        sys.exit(stop.code)
    except KeyboardInterrupt:
        sys.exit(130)
