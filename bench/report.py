#!/usr/bin/env python3
"""What prorescue-card's --report costs beyond the rescue: the same card
rescued with --to into a fresh folder, without --report and with it, in
alternating rounds, warm (the card read once before). The card has
BENCH_CLIPS clips of 1080p ProRes 422 HQ, half broken (made by the recording
maker: 250 frames with no index) and half intact (encoded by ffmpeg with
their index: 250 frames), each with two WAV files of BENCH_WAV_SECONDS
seconds (48 kHz, 16-bit, mono as the maker writes them), so that the report
makes three thumbnails per clip and a waveform per WAV.

Prints min, median and max of each, the median difference per clip against
the goal (no more than 2 s per clip), the load average before and after,
the processor time (user and system) of prorescue-card and its children
(on a shared machine the wall time grows with the others' load; the
processor time hardly does), and, from one traced run of each (strace -f -e execve), how many times
ffmpeg was started: none without --report.

  bench/report.py [rounds]     (default 5)

BENCH_BUILD        a build folder holding prorescue, prorescue-card and
                   make_recording (default: a Release build in build-bench/)
BENCH_TMP          where the card is made (default /tmp)
BENCH_CLIPS        clips on the card (default 8)
BENCH_WAV_SECONDS  length of each WAV file (default 60)

Everything made is removed on exit. Python's standard library only.
"""

import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import REPO, Work, ensure_packages, env, output, run, spread  # noqa: E402


def build():
    folder = env("BENCH_BUILD", "")
    if folder:
        return folder
    folder = os.path.join(REPO, "build-bench")
    run("cmake", "-S", REPO, "-B", folder, "-DCMAKE_BUILD_TYPE=Release", stdout=subprocess.DEVNULL)
    run("cmake", "--build", folder, "-j2", "--target", "prorescue", "prorescue-card",
        "make_recording", stdout=subprocess.DEVNULL)
    return folder


def make_card(maker, card, clips, wav_seconds):
    wav_bytes = str(44 + 2 * 48000 * wav_seconds)
    intact = None
    for n in range(clips):
        folder = os.path.join(card, "A%03dC001" % (n + 1))
        os.makedirs(folder)
        if n % 2 == 0:
            run(maker, "--size", "1920x1080", "--profile", "3", "--distinct", "8", "--frames",
                "250", "--max-frame", "250", "--movie", "A.MOV", "--wav", "a.wav:" + wav_bytes,
                "--wav", "b.wav:" + wav_bytes + ":stereo", folder, stdout=subprocess.DEVNULL)
            continue
        if intact is None:
            intact = os.path.join(card, "intact.mov")
            run("ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25",
                "-frames:v", "250", "-c:v", "prores_ks", "-profile:v", "3", intact)
        shutil.copy(intact, os.path.join(folder, "A.MOV"))
        # A 0.mt is what makes the folder a clip; an intact movie is never rescued.
        shutil.copy(os.path.join(card, "A001C001", "0.mt"), folder)
        for name in ("a.wav", "b.wav"):
            run("ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                "sine=frequency=%d:sample_rate=48000" % (300 + 40 * n), "-t", str(wav_seconds),
                "-c:a", "pcm_s16le", os.path.join(folder, name))
    if intact:
        os.remove(intact)


def one_run(card_tool, card, dest, report):
    args = [card_tool, "--to", dest]
    if report:
        args += ["--report", dest + ".html"]
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    done = subprocess.run(args + [card], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    took = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        sys.exit("prorescue-card ended with %d" % done.returncode)
    # Its processor time and its children's (prorescue, ffmpeg: each waited
    # for): what the run asks of the machine, whatever else shares it.
    cpu = (after.ru_utime - used.ru_utime) + (after.ru_stime - used.ru_stime)
    return took, cpu


def ffmpeg_starts(card_tool, card, dest, report, scratch):
    trace = os.path.join(scratch, "trace")
    args = ["strace", "-f", "-qq", "-e", "trace=execve", "-o", trace, card_tool, "--to", dest]
    if report:
        args += ["--report", dest + ".html"]
    subprocess.run(args + [card], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(trace) as lines:
        starts = sum(1 for line in lines if "execve(" in line and "ffmpeg" in line.split(",")[0]
                     and "= 0" in line)
    os.remove(trace)
    return starts


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    clips = int(env("BENCH_CLIPS", "8"))
    wav_seconds = int(env("BENCH_WAV_SECONDS", "60"))
    ensure_packages("ffmpeg", "strace")
    folder = build()
    card_tool = os.path.join(folder, "prorescue-card")
    work = Work()
    try:
        scratch = tempfile.mkdtemp(prefix="bench-report-", dir=env("BENCH_TMP", "/tmp"))
        work.add(lambda: shutil.rmtree(scratch))
        card = os.path.join(scratch, "card")
        make_card(os.path.join(folder, "make_recording"), card, clips, wav_seconds)
        subprocess.run(["cat"] + [os.path.join(d, f) for d, _, fs in os.walk(card) for f in fs],
                       stdout=subprocess.DEVNULL)  # warm: the card read once
        load_before = os.getloadavg()
        times = {False: [], True: []}
        cpus = {False: [], True: []}
        for n in range(rounds):
            for report in ((False, True) if n % 2 == 0 else (True, False)):
                dest = os.path.join(scratch, "dest")
                took, cpu = one_run(card_tool, card, dest, report)
                times[report].append(took)
                cpus[report].append(cpu)
                shutil.rmtree(dest)
                if report:
                    os.remove(dest + ".html")
        load_after = os.getloadavg()
        starts = {}
        for report in (False, True):
            dest = os.path.join(scratch, "traced")
            starts[report] = ffmpeg_starts(card_tool, card, dest, report, scratch)
            shutil.rmtree(dest)
            if report:
                os.remove(dest + ".html")
        plain = spread(times[False])
        with_report = spread(times[True])
        per_clip = (with_report[1] - plain[1]) / clips
        stamp = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
        commit = output("git", "-C", REPO, "rev-parse", "--short", "HEAD").strip()
        print("prorescue-card --report, %s, commit %s, %d rounds, warm, %d clips (%d broken), "
              "2 WAV files of %d s each" % (stamp, commit, rounds, clips, (clips + 1) // 2,
                                           wav_seconds))
        print("  load average before %.2f, after %.2f (1 min)" % (load_before[0], load_after[0]))
        print("  without --report: min %.2f s, median %.2f s, max %.2f s" % plain)
        print("  with --report:    min %.2f s, median %.2f s, max %.2f s" % with_report)
        print("  the report costs %.2f s per clip (median difference / clips; goal <= 2 s: %s)" %
              (per_clip, "met" if per_clip <= 2 else "not met"))
        cpu_plain = spread(cpus[False])
        cpu_report = spread(cpus[True])
        print("  processor time (user + system, with its children), without --report: "
              "min %.2f s, median %.2f s, max %.2f s" % cpu_plain)
        print("  processor time (user + system, with its children), with --report:    "
              "min %.2f s, median %.2f s, max %.2f s" % cpu_report)
        print("  the report's processor time per clip: %.2f s (median difference / clips)" %
              ((cpu_report[1] - cpu_plain[1]) / clips))
        print("  ffmpeg started: %d times without --report, %d with it" %
              (starts[False], starts[True]))
    finally:
        work.close()


if __name__ == "__main__":
    main()
