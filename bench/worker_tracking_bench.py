#!/usr/bin/env python3
"""Speed of the stand-in worker's render (tracking and the grey reference) against an earlier worker.

    bench/worker_tracking_bench.py [--baseline REF] [--rounds N]

Makes a 15 s 720p clip as the import leaves it (24 frames a second, H.264) from the pedestrian clip
of Debian's opencv-doc, marks four walkers on it, and runs "render" of both workers on copies of the
same clip folder, interleaved (baseline, current, baseline, current, ...), each as the runtime runs
it (/usr/bin/python3 -I -B -X utf8 worker.py render <clip> <runtime> <ffmpeg>). The baseline worker
is taken from git at REF (default a82b3b9, the worker that followed one KCF tracker per mark) into a
temporary folder for the run only. Prints the seconds of every run, the medians, their spread (min
and max) and the ratio current / baseline of the medians; the current worker may take at most 2x.
The processor seconds of each run (the worker and its encoder) are given beside the wall-clock
seconds, with their own medians and ratio: on a busy machine they vary much less.
"""
import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CLIP = "/usr/share/doc/opencv-doc/examples/data/vtest.avi"
TRUTH = os.path.join(ROOT, "tests", "fixtures", "people-tracking", "vtest-people.json")
SECONDS = 15
WIDTH, HEIGHT = 1280, 720


def make_clip(folder):
    """source.mp4 of 15 s at 1280x720: the clip scaled to 1280 wide and its upper 720 rows kept (the
    walkers are all there), at 24 frames a second, encoded as the import encodes."""
    subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", CLIP, "-t", str(SECONDS),
         "-vf", f"fps=24,scale={WIDTH}:-2,crop={WIDTH}:{HEIGHT}:0:0,setsar=1", "-c:v", "libx264", "-preset", "fast",
         "-crf", "16", "-pix_fmt", "yuv420p", os.path.join(folder, "source.mp4")],
        check=True)
    frames = SECONDS * 24
    with open(os.path.join(folder, "clip.json"), "w") as f:
        json.dump({"frames": frames, "width": WIDTH, "height": HEIGHT, "cuts": [0]}, f)
    with open(TRUTH) as f:
        truth = json.load(f)
    scale = WIDTH / truth["width"]
    marks = []
    for number, person in enumerate(truth["people"], start=1):
        first = min(int(k) for k in person["boxes"])
        x0, y0, x1, y1 = person["boxes"][str(first)]
        marks.append({"box": [x0 * scale / WIDTH, y0 * scale / HEIGHT, x1 * scale / WIDTH, y1 * scale / HEIGHT],
                      "frame": first * 24 // truth["fps"], "person": number, "track": number})
    with open(os.path.join(folder, "selection.json"), "w") as f:
        json.dump({"numbered": False, "personCount": len(marks), "shots": [{"end": frames, "marks": marks}]}, f)


def render(worker, template, scratch):
    folder = os.path.join(scratch, "run")
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(template, folder)
    env = dict(os.environ, OPENCV_FFMPEG_CAPTURE_OPTIONS="threads;2", OMP_NUM_THREADS="4")
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    subprocess.run(["/usr/bin/python3", "-I", "-B", "-X", "utf8", worker, "render", folder, scratch, "/usr/bin/ffmpeg"],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, env=env, check=True)
    elapsed = time.monotonic() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    processor = (after.ru_utime + after.ru_stime) - (used.ru_utime + used.ru_stime)
    if os.path.getsize(os.path.join(folder, "depth.mp4")) == 0:
        sys.exit("no grey reference was rendered")
    return elapsed, processor


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--baseline", default="a82b3b9")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if not os.path.exists(CLIP):
        sys.exit(f"{CLIP} is missing: scripts/install-deps installs opencv-doc")
    with tempfile.TemporaryDirectory(prefix="worker-bench-") as scratch:
        baseline = os.path.join(scratch, "baseline-worker.py")
        with open(baseline, "wb") as f:
            f.write(subprocess.run(["git", "-C", ROOT, "show", f"{args.baseline}:tools/replacement-worker/worker.py"],
                                   check=True, stdout=subprocess.PIPE).stdout)
        current = os.path.join(ROOT, "tools", "replacement-worker", "worker.py")
        template = os.path.join(scratch, "clip")
        os.makedirs(template)
        make_clip(template)
        times = {"baseline": [], "current": []}
        processor = {"baseline": [], "current": []}
        for round_number in range(args.rounds):
            for name, worker in (("baseline", baseline), ("current", current)):
                seconds, used = render(worker, template, scratch)
                times[name].append(seconds)
                processor[name].append(used)
                print(f"round {round_number + 1} {name}: {seconds:.1f} s ({used:.1f} s of processor)", flush=True)
        for label, runs in (("", times), (" processor", processor)):
            for name, values in runs.items():
                print(f"{name}{label}: median {statistics.median(values):.1f} s "
                      f"(min {min(values):.1f}, max {max(values):.1f})")
        ratio = statistics.median(times["current"]) / statistics.median(times["baseline"])
        print(f"ratio current / baseline: {ratio:.2f} (target <= 2.00)")
        ratio = statistics.median(processor["current"]) / statistics.median(processor["baseline"])
        print(f"processor ratio current / baseline: {ratio:.2f}")


if __name__ == "__main__":
    main()
