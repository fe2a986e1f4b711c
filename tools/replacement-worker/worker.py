"""Stand-in local model worker: classical detection and tracking in place of learned models.

    worker.py analyze|render <clip folder> <runtime folder> <ffmpeg>

analyze: counts the frames of source.mp4, reads its size and finds the cuts from FFmpeg's scene
         detection; writes clip.json {"frames","width","height","cuts"}.
render:  follows each marked box of selection.json with an OpenCV tracker, separates the person
         inside it from the background (background subtraction, an ellipse where that finds too
         little), writes track-positions.json and depth.mp4: grey frames with the followed people
         lightened, at 30 frames a second.

Progress goes to standard output as {"stage","frames","total"} lines, at least every 2 s; a failure
as {"error": text} before a non-zero exit. DRAWLARK_STANDIN_WORKER_CONTROL may name a JSON file of
faults by command (see apply_faults).
"""
import json
import os
import signal
import subprocess
import sys
import time

PROGRESS_EVERY = 0.5  # seconds between two progress lines of one stage
WORKING_WIDTH = 480


class Progress:
    def __init__(self, stage, total):
        self.stage, self.total, self.last = stage, total, 0.0
        self.report(0, force=True)

    def report(self, frames, force=False):
        now = time.monotonic()
        if force or now - self.last >= PROGRESS_EVERY:
            self.last = now
            emit({"stage": self.stage, "frames": int(frames), "total": int(self.total)})


def emit(value):
    sys.stdout.write(json.dumps(value, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def fail(text):
    emit({"error": text})
    sys.exit(1)


def apply_faults(command):
    """Faults for tests, from the JSON object DRAWLARK_STANDIN_WORKER_CONTROL names, under the
    command's key: "lines" (texts printed as they are), "hex_lines" (bytes printed as they are),
    "child_pid_file" (starts a long-sleeping child in this group and writes its pid there),
    "session_child_pid_file" (the same child, gone into a session and group of its own with setsid),
    "long_line_bytes" (prints that many bytes without a line feed, then one), "endless_progress"
    (prints a progress line every 0.05 s for ever),
    "close_stdout", "sleep" (seconds), "signal" (sent to itself), "exit" (exit code, no work),
    "clip" (analyze writes this object as clip.json instead of what it measured), "depth_bytes"
    (render writes that many bytes as depth.mp4 instead of rendering), "frame_delay" (seconds render
    waits after each frame it tracks and after each frame it draws, a slow machine's pace)."""
    path = os.environ.get("DRAWLARK_STANDIN_WORKER_CONTROL")
    if not path:
        return {}
    with open(path, "rb") as f:
        faults = json.load(f).get(command) or {}
    out = sys.stdout.buffer
    for line in faults.get("lines", []):
        out.write(line.encode("utf-8") + b"\n")
    for line in faults.get("hex_lines", []):
        out.write(bytes.fromhex(line) + b"\n")
    out.flush()
    if "child_pid_file" in faults:
        child = subprocess.Popen(["sleep", "600"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        with open(faults["child_pid_file"] + ".part", "w") as f:
            f.write(str(child.pid))
        os.replace(faults["child_pid_file"] + ".part", faults["child_pid_file"])
    if "session_child_pid_file" in faults:
        child = subprocess.Popen(["sleep", "600"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 start_new_session=True)
        with open(faults["session_child_pid_file"] + ".part", "w") as f:
            f.write(str(child.pid))
        os.replace(faults["session_child_pid_file"] + ".part", faults["session_child_pid_file"])
    if "long_line_bytes" in faults:
        block = b"7" * (1 << 20)
        left = int(faults["long_line_bytes"])
        while left > 0:
            out.write(block[:left])
            left -= len(block)
        out.write(b"\n")
        out.flush()
    if faults.get("endless_progress"):
        frames = 0
        while True:
            frames += 1
            emit({"stage": "tracking", "frames": frames, "total": frames + 1})
            time.sleep(0.05)
    if faults.get("close_stdout"):
        sys.stdout.flush()
        os.close(1)
    if "sleep" in faults:
        time.sleep(float(faults["sleep"]))
    if "signal" in faults:
        os.kill(os.getpid(), int(faults["signal"]))
        time.sleep(60)
    if "exit" in faults:
        os._exit(int(faults["exit"]))
    return faults


def write_json(path, value):
    part = path + ".part"
    with open(part, "w") as f:
        json.dump(value, f, separators=(",", ":"))
    os.replace(part, path)


def analyze(clip_dir, ffmpeg, faults):
    import cv2

    source = os.path.join(clip_dir, "source.mp4")
    capture = cv2.VideoCapture(source)
    if not capture.isOpened():
        fail("无法读取参考视频")
    width = int(capture.get(cv2.CAP_PROP_FRAME_WIDTH))
    height = int(capture.get(cv2.CAP_PROP_FRAME_HEIGHT))
    estimate = max(0, int(capture.get(cv2.CAP_PROP_FRAME_COUNT)))
    capture.release()
    progress = Progress("analyzing", estimate)
    # Every decoded frame passes the scene detector and is printed with its number; a frame whose
    # score passes the detector's threshold carries lavfi.scd.time: a cut.
    run = subprocess.Popen(
        [ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-i", source, "-map", "0:V:0",
         "-vf", "scdet=threshold=10,metadata=mode=print:file=-", "-f", "null", "-"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    frames, cuts, current = 0, [], None
    for line in run.stdout:
        if line.startswith("frame:"):
            current = int(line.split()[0][len("frame:"):])
            frames = max(frames, current + 1)
            progress.report(frames)
        elif line.startswith("lavfi.scd.time=") and current:
            cuts.append(current)
    if run.wait() != 0 or frames == 0:
        fail("无法分析参考视频")
    # The list starts with the first shot's start, frame 0; every later entry begins a new shot.
    clip = {"frames": frames, "width": width, "height": height, "cuts": [0] + sorted(set(cuts))}
    if "clip" in faults:
        clip = faults["clip"]
    write_json(os.path.join(clip_dir, "clip.json"), clip)
    progress.report(frames, force=True)


def read_selection(clip_dir):
    with open(os.path.join(clip_dir, "selection.json"), "rb") as f:
        value = json.load(f)
    return value["shots"] if isinstance(value, dict) else value


def box_pixels(box, width, height):
    x0, y0, x1, y1 = box
    x, y = int(round(x0 * width)), int(round(y0 * height))
    w = max(2, int(round((x1 - x0) * width)))
    h = max(2, int(round((y1 - y0) * height)))
    return (max(0, min(x, width - 2)), max(0, min(y, height - 2)), min(w, width - x), min(h, height - y))


def new_tracker():
    import cv2

    for make in ("TrackerKCF_create", "TrackerCSRT_create"):
        for owner in (cv2, getattr(cv2, "legacy", None)):
            if owner is not None and hasattr(owner, make):
                return getattr(owner, make)()
    return None


def track(clip_dir, frames_total, shots, frame_delay):
    """Boxes by frame and track: each track is started on its marks and followed to its shot's end."""
    import cv2

    # Marks by frame, and each shot's window.
    windows, start = [], 0
    for shot in shots:
        windows.append((start, int(shot["end"]), shot.get("marks", [])))
        start = int(shot["end"])
    capture = cv2.VideoCapture(os.path.join(clip_dir, "source.mp4"))
    full_width = int(capture.get(cv2.CAP_PROP_FRAME_WIDTH))
    full_height = int(capture.get(cv2.CAP_PROP_FRAME_HEIGHT))
    width, height = working_size(full_width, full_height)
    boxes = {}  # frame -> {track: (x, y, w, h)} at the working size
    progress = Progress("tracking", frames_total)
    frame_index, window_index, trackers = 0, 0, {}
    while True:
        ok, frame = capture.read()
        if not ok:
            break
        frame = cv2.resize(frame, (width, height), interpolation=cv2.INTER_AREA)
        while window_index < len(windows) and frame_index >= windows[window_index][1]:
            window_index, trackers = window_index + 1, {}
        if window_index < len(windows):
            first, _, marks = windows[window_index]
            here = {}
            for mark in marks:
                number = int(mark.get("track") or mark["person"])
                if int(mark["frame"]) == frame_index:
                    rect = box_pixels(mark["box"], width, height)
                    tracker = new_tracker()
                    if tracker is not None:
                        tracker.init(frame, rect)
                    trackers[number] = (tracker, rect)
                    here[number] = rect
            for number, (tracker, rect) in list(trackers.items()):
                if number in here:
                    continue
                if tracker is not None:
                    found, new_rect = tracker.update(frame)
                    if found:
                        rect = tuple(int(v) for v in new_rect)
                        trackers[number] = (tracker, rect)
                here[number] = rect
            # Before a track's first mark in the shot, its first box stands.
            for mark in marks:
                number = int(mark.get("track") or mark["person"])
                if number not in here and int(mark["frame"]) > frame_index >= first:
                    here[number] = box_pixels(mark["box"], width, height)
            if here:
                boxes[frame_index] = here
        frame_index += 1
        progress.report(frame_index)
        if frame_delay:
            time.sleep(frame_delay)
    capture.release()
    progress.report(frame_index, force=True)
    return boxes, (full_width, full_height), (width, height), frame_index


def working_size(width, height):
    """Tracking and masks run on a picture at most WORKING_WIDTH wide; depth.mp4 keeps the clip's size."""
    if width <= WORKING_WIDTH:
        return width, height
    return WORKING_WIDTH, max(2, int(round(height * WORKING_WIDTH / width)))


def render(clip_dir, ffmpeg, faults):
    if "depth_bytes" in faults:
        with open(os.path.join(clip_dir, "depth.mp4"), "wb") as f:
            f.write(b"\0" * int(faults["depth_bytes"]))
        return
    import cv2
    import numpy as np

    progress = Progress("loading", 1)
    with open(os.path.join(clip_dir, "clip.json"), "rb") as f:
        frames_total = int(json.load(f)["frames"])
    shots = read_selection(clip_dir)
    progress.report(1, force=True)

    frame_delay = float(faults.get("frame_delay", 0))
    boxes, (full_width, full_height), (width, height), frames_read = track(clip_dir, frames_total, shots, frame_delay)
    positions = []
    for frame in sorted(boxes):
        for number, (x, y, w, h) in sorted(boxes[frame].items()):
            cx = min(100, max(0, int(round((x + w / 2) * 100 / width))))
            cy = min(100, max(0, int(round((y + h / 2) * 100 / height))))
            positions.append({"frame": frame, "track": number, "x": cx, "y": cy})
    write_json(os.path.join(clip_dir, "track-positions.json"), positions)

    output = os.path.join(clip_dir, "depth.mp4")
    encoder = subprocess.Popen(
        [ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "gray",
         "-s", f"{full_width}x{full_height}", "-r", "24", "-i", "pipe:0", "-vf", "fps=30,format=gray,format=yuv420p",
         "-c:v", "libx264", "-preset", "veryfast", "-crf", "28", "-movflags", "+faststart", output],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subtractor = cv2.createBackgroundSubtractorMOG2(history=120, detectShadows=False)
    capture = cv2.VideoCapture(os.path.join(clip_dir, "source.mp4"))
    progress = Progress("depth", frames_read)
    index = 0
    try:
        while True:
            ok, frame = capture.read()
            if not ok:
                break
            grey = cv2.cvtColor(cv2.resize(frame, (width, height), interpolation=cv2.INTER_AREA), cv2.COLOR_BGR2GRAY)
            moving = subtractor.apply(grey)
            depth = cv2.GaussianBlur(grey, (0, 0), 3) // 3 + 40
            for (x, y, w, h) in boxes.get(index, {}).values():
                person = np.zeros_like(grey)
                inside = moving[y:y + h, x:x + w] > 0
                if inside.mean() > 0.05:
                    person[y:y + h, x:x + w][inside] = 255
                    person = cv2.morphologyEx(person, cv2.MORPH_CLOSE, np.ones((9, 9), np.uint8))
                else:
                    cv2.ellipse(person, (x + w // 2, y + h // 2), (max(1, w // 2), max(1, h // 2)), 0, 0, 360, 255, -1)
                depth[person > 0] = 215
            if (width, height) != (full_width, full_height):
                depth = cv2.resize(depth, (full_width, full_height), interpolation=cv2.INTER_LINEAR)
            encoder.stdin.write(depth.tobytes())
            index += 1
            progress.report(index)
            if frame_delay:
                time.sleep(frame_delay)
        encoder.stdin.close()
    except BrokenPipeError:
        pass
    capture.release()
    progress.report(index, force=True)
    encoding = Progress("encoding", 1)
    while True:
        try:
            code = encoder.wait(timeout=1)
            break
        except subprocess.TimeoutExpired:
            encoding.report(0, force=True)
    if code != 0:
        fail("灰度参考视频编码失败")
    encoding.report(1, force=True)


def main():
    if len(sys.argv) != 5:
        fail("用法: worker.py analyze|render <clip> <runtime> <ffmpeg>")
    command, clip_dir, _runtime, ffmpeg = sys.argv[1:5]
    faults = apply_faults(command)
    if command == "analyze":
        analyze(clip_dir, ffmpeg, faults)
    elif command == "render":
        render(clip_dir, ffmpeg, faults)
    else:
        fail(f"unknown command {command}")


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    main()
