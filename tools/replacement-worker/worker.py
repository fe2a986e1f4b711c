"""Stand-in local model worker: classical detection and tracking in place of learned models.

    worker.py analyze|render <clip folder> <runtime folder> <ffmpeg>

analyze: counts the frames of source.mp4, reads its size and finds the cuts from FFmpeg's scene
         detection; writes clip.json {"frames","width","height","cuts"}.
render:  follows each marked person of selection.json through its shot (see follow: CSRT trackers
         propose boxes, a Kalman filter per track carries the motion, a one-to-one choice by looks and
         motion keeps people who pass each other apart, a track that lost its person to a passer-by
         is put beside them on the side its person passed to, a lost person is searched for and,
         after a short hold (longer while hidden behind a nearer person), reported missing: no
         position and nothing lightened in those frames; a standing person's box is reported centred
         on what moves inside it, so that a person half hidden behind a sign is not reported on the
         sign), separates
         the person inside each box from the background (background subtraction, an ellipse where that
         finds too little), writes track-positions.json and depth.mp4: grey frames with the followed
         people lightened, at 30 frames a second.

Progress goes to standard output as {"stage","frames","total"} lines, at least every 2 s; a failure
as {"error": text} before a non-zero exit. DRAWLARK_STANDIN_WORKER_CONTROL may name a JSON file of
faults by command (see apply_faults).
"""
import json
import os
import secrets
import signal
import stat
import subprocess
import sys
import time

PROGRESS_EVERY = 0.5  # seconds between two progress lines of one stage
WORKING_WIDTH = 480
# The most read of clip.json or selection.json; a longer file is refused.
RECORD_LIMIT = 64 << 20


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
        write_output(faults["child_pid_file"], str(child.pid).encode())
    if "session_child_pid_file" in faults:
        child = subprocess.Popen(["sleep", "600"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 start_new_session=True)
        write_output(faults["session_child_pid_file"], str(child.pid).encode())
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


# Files of the clip folder. Every input is opened without following a link and without waiting
# (O_NONBLOCK), and only a regular file is taken; readers that want a path (OpenCV, FFmpeg) get the
# opened file's /proc path, never the name in the folder again. Every output is written to a new
# temporary name created exclusively (O_EXCL | O_NOFOLLOW: never through a link), then renamed into
# place, so that whatever stood at the final name is replaced and nothing outside is written.

def open_input(path):
    """A descriptor of the regular file at `path`, or None (missing, a link, a FIFO, a device, a folder)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            os.close(fd)
            return None
        os.set_blocking(fd, True)
    except OSError:
        os.close(fd)
        return None
    return fd


def fd_path(fd):
    """The path by which an open file of this process opens again, also for a child (FFmpeg)."""
    return f"/proc/{os.getpid()}/fd/{fd}"


def read_input(path, limit=RECORD_LIMIT):
    """The bytes of the regular file at `path`, at most its size at the open; None when it is refused
    or longer than `limit`."""
    fd = open_input(path)
    if fd is None:
        return None
    try:
        size = os.fstat(fd).st_size
        if size > limit:
            return None
        data = bytearray()
        while len(data) < size:
            chunk = os.read(fd, size - len(data))
            if not chunk:
                break
            data += chunk
        return bytes(data)
    finally:
        os.close(fd)


def read_json_input(path, failure):
    data = read_input(path)
    if data is None:
        fail(failure)
    try:
        return json.loads(data)
    except ValueError:
        fail(failure)


def create_output(folder, suffix=""):
    """A new empty file ".tmp" + six letters + `suffix` in `folder`: (its path, a descriptor for writing)."""
    letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    while True:
        path = os.path.join(folder, ".tmp" + "".join(secrets.choice(letters) for _ in range(6)) + suffix)
        try:
            return path, os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
        except FileExistsError:
            continue


def remove_quietly(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def write_output(path, data):
    """`data` (bytes) as the file `path`, through a new temporary file and a rename."""
    temp, fd = create_output(os.path.dirname(path) or ".")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(temp, path)
    except BaseException:
        remove_quietly(temp)
        raise


def write_json(path, value):
    write_output(path, json.dumps(value, separators=(",", ":")).encode("utf-8"))


def analyze(clip_dir, ffmpeg, faults):
    import cv2

    source_fd = open_input(os.path.join(clip_dir, "source.mp4"))
    if source_fd is None:
        fail("无法读取参考视频")
    source = fd_path(source_fd)
    capture = cv2.VideoCapture(source, cv2.CAP_FFMPEG)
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
    value = read_json_input(os.path.join(clip_dir, "selection.json"), "无法读取人物选择")
    shots = value.get("shots") if isinstance(value, dict) else value
    if not isinstance(shots, list):
        fail("无法读取人物选择")
    return shots


def box_pixels(box, width, height):
    x0, y0, x1, y1 = box
    x, y = int(round(x0 * width)), int(round(y0 * height))
    w = max(2, int(round((x1 - x0) * width)))
    h = max(2, int(round((y1 - y0) * height)))
    return (max(0, min(x, width - 2)), max(0, min(y, height - 2)), min(w, width - x), min(h, height - y))


def new_tracker():
    """CSRT (scale-aware, robust to partial occlusion) with a small template, few scales and no
    colour segmentation, so that several tracks stay cheap (a track's size mostly comes from the
    ground, not from the tracker); KCF where CSRT is missing."""
    import cv2

    for owner in (cv2, getattr(cv2, "legacy", None)):
        if owner is not None and hasattr(owner, "TrackerCSRT_create") and hasattr(owner, "TrackerCSRT_Params"):
            params = owner.TrackerCSRT_Params()
            params.template_size = 96
            params.number_of_scales = 9
            params.admm_iterations = 3
            params.use_segmentation = False
            return owner.TrackerCSRT_create(params)
    for make in ("TrackerCSRT_create", "TrackerKCF_create"):
        for owner in (cv2, getattr(cv2, "legacy", None)):
            if owner is not None and hasattr(owner, make):
                return getattr(owner, make)()
    return None


# A track that has no trusted measurement keeps its predicted box for at most HOLD_FRAMES frames
# (half a second at 24 frames a second); after that it is reported missing (no position, nothing
# lightened) until it is found again or marked again.
HOLD_FRAMES = 12
# A lost track whose box lies behind or just beside a followed person whose feet stand lower in the
# picture (nearer the camera) is hidden, not gone: it keeps its predicted box for up to
# HIDDEN_HOLD_FRAMES more (two seconds at 24 frames a second).
HIDDEN_HOLD_FRAMES = 48
# Appearance: Bhattacharyya distance between a box's colour histograms (upper and lower half apart,
# so that a jacket over jeans differs from the same jacket over black trousers) and the marked box's.
APPEARANCE_ACCEPT = 0.7
APPEARANCE_REACQUIRE = 0.45
# A lost track searches its neighbourhood every SEARCH_EVERY frames.
SEARCH_EVERY = 3
# The least share of moving pixels inside a box that may move it onto them (see onto_motion).
MOTION_SUPPORT = 0.08
# A person whose box moves less than this share of its height a frame stands: their reported box
# centres on what moves inside it (see onto_motion). A walker's box moves 2 to 3 % of its height.
STANDING_SPEED = 0.01
# The cost of a track taking no proposal in a frame.
MISS_COST = 0.75


def clamp_box(box, width, height):
    x, y, w, h = box
    w = max(4.0, min(float(w), width - 1.0))
    h = max(4.0, min(float(h), height - 1.0))
    x = max(0.0, min(float(x), width - w))
    y = max(0.0, min(float(y), height - h))
    return (x, y, w, h)


def iou(a, b):
    ax, ay, aw, ah = a
    bx, by, bw, bh = b
    ix = max(0.0, min(ax + aw, bx + bw) - max(ax, bx))
    iy = max(0.0, min(ay + ah, by + bh) - max(ay, by))
    inter = ix * iy
    union = aw * ah + bw * bh - inter
    return inter / union if union > 0 else 0.0


def appearance(hsv, box):
    """Hue-saturation-value histograms of the upper and lower half of a box (the middle 60 % of its
    width, where the person is), normalised, stacked."""
    import cv2
    import numpy as np

    x, y, w, h = (int(round(v)) for v in box)
    inset = int(w * 0.2)
    patch = hsv[max(0, y):y + h, max(0, x + inset):x + w - inset]
    if patch.shape[0] < 4 or patch.shape[1] < 2:
        return None
    half = patch.shape[0] // 2
    parts = []
    for part in (patch[:half], patch[half:]):
        hist = cv2.calcHist([part], [0, 1, 2], None, [6, 3, 4], [0, 180, 0, 256, 0, 256])
        cv2.normalize(hist, hist, 1.0, 0.0, cv2.NORM_L1)
        parts.append(hist.ravel())
    return np.concatenate(parts).astype(np.float32)


def colour_ratio(hsv, box):
    """How much more often each colour occurs in the marked box than in a ring around it: the weights
    that pull a box back onto its person's own colours."""
    import cv2
    import numpy as np

    x, y, w, h = (int(round(v)) for v in box)
    height, width = hsv.shape[:2]
    inner = hsv[max(0, y):y + h, max(0, x):x + w]
    outer = hsv[max(0, y - h // 4):y + h + h // 4, max(0, x - w):x + 2 * w]
    bins, ranges = [12, 4, 4], [0, 180, 0, 256, 0, 256]
    a = cv2.calcHist([inner], [0, 1, 2], None, bins, ranges)
    b = cv2.calcHist([outer], [0, 1, 2], None, bins, ranges) - a
    ratio = a / np.maximum(b * (a.sum() / max(1.0, b.sum())), 1e-3)
    return np.clip(ratio, 0, 1).astype(np.float32) * 255


def recentre(track, hsv, box, width, height):
    """Moves a box sideways onto the centroid of its person's colours inside it."""
    import cv2

    if track.colours is None:
        return box
    x, y, w, h = (int(round(v)) for v in box)
    roi = hsv[max(0, y):y + h, max(0, x):x + w]
    if roi.size == 0:
        return box
    weights = cv2.calcBackProject([roi], [0, 1, 2], track.colours, [0, 180, 0, 256, 0, 256], 1)
    m = cv2.moments(weights, False)
    if m["m00"] < 255 * 0.1 * roi.shape[0] * roi.shape[1]:
        return box
    cx = max(0, x) + m["m10"] / m["m00"]
    return clamp_box((cx - box[2] / 2, box[1], box[2], box[3]), width, height)


def onto_motion(box, moving, others, width, height):
    """Moves a standing person's box sideways, by at most a quarter of its width, onto the middle of
    the moving pixels inside it. A person half hidden by something still (a sign, a post) shows only
    where they move, and a tracker drawn to the still thing's strong edges sits on it, beside them.
    Pixels inside other people's boxes do not count; a box with too few moving pixels stays."""
    import numpy as np

    x, y, w, h = box
    x0, x1 = int(max(0, x)), int(min(width, x + w))
    y0, y1 = int(max(0, y)), int(min(height, y + h))
    if x1 - x0 < 2 or y1 - y0 < 2:
        return box
    patch = (moving[y0:y1, x0:x1] > 0).astype(np.float32)
    for ox, oy, ow, oh in others:
        a, b = int(max(x0, ox)) - x0, int(min(x1, ox + ow)) - x0
        c, d = int(max(y0, oy)) - y0, int(min(y1, oy + oh)) - y0
        if a < b and c < d:
            patch[c:d, a:b] = 0
    columns = patch.sum(axis=0)
    if columns.sum() < MOTION_SUPPORT * w * h:
        return box
    cx = x0 + float((columns * np.arange(columns.size)).sum() / columns.sum()) + 0.5
    shift = max(-w / 4, min(w / 4, cx - (x + w / 2)))
    return clamp_box((x + shift, y, w, h), width, height)


def distance(a, b):
    import cv2

    if a is None or b is None:
        return 1.0
    half = a.shape[0] // 2
    return 0.5 * (cv2.compareHist(a[:half], b[:half], cv2.HISTCMP_BHATTACHARYYA)
                  + cv2.compareHist(a[half:], b[half:], cv2.HISTCMP_BHATTACHARYYA))


def fit_ground(boxes, height):
    """A fixed camera over flat ground sees a person the taller the lower their feet stand in the
    picture: height = a * feet + b. Fitted to the marked boxes (x, y, w, h) of a shot, one per person;
    None when they stand too close to one level to tell, or the fit is not of that form."""
    import numpy as np

    if len(boxes) < 2:
        return None
    feet = np.array([y + h for (_, y, _, h) in boxes], np.float64)
    tall = np.array([h for (_, _, _, h) in boxes], np.float64)
    if feet.max() - feet.min() < 0.1 * height:
        return None
    a, b = np.polyfit(feet, tall, 1)
    if a <= 0.05 or a >= 1.5:
        return None
    return float(a), float(b)


class Track:
    """One marked person: a constant-velocity Kalman filter on the box centre, the box size, the
    colour model of its latest mark, and a CSRT tracker that proposes where the person went. Where
    the shot's marks give the ground's slant (fit_ground), the box size follows from where the person
    stands, at the person's own stature from the mark: trackers' sizes drift, the ground does not."""

    def __init__(self, number, frame, hsv, box, ground=None):
        import cv2
        import numpy as np

        self.number = number
        self.ground = ground
        kf = cv2.KalmanFilter(4, 2)
        kf.transitionMatrix = np.array([[1, 0, 1, 0], [0, 1, 0, 1], [0, 0, 1, 0], [0, 0, 0, 1]], np.float32)
        kf.measurementMatrix = np.array([[1, 0, 0, 0], [0, 1, 0, 0]], np.float32)
        kf.processNoiseCov = np.diag([0.5, 0.5, 0.05, 0.05]).astype(np.float32)
        kf.measurementNoiseCov = np.diag([2.0, 2.0]).astype(np.float32)
        self.kf = kf
        self.ticks = 0  # frames followed, the clock of `apart`
        self.anchor(frame, hsv, box)

    def anchor(self, frame, hsv, box):
        import numpy as np

        x, y, w, h = box
        self.size = (float(w), float(h))
        self.marked_height = float(h)
        self.aspect = float(w) / max(1.0, float(h))
        if self.ground is not None:
            a, b = self.ground
            self.stature = float(h) / max(1.0, a * (y + h) + b)
        self.kf.statePost = np.array([[x + w / 2], [y + h / 2], [0], [0]], np.float32)
        self.kf.errorCovPost = np.diag([1.0, 1.0, 4.0, 4.0]).astype(np.float32)
        self.model = appearance(hsv, box)
        self.recent = self.model
        self.colours = colour_ratio(hsv, box)
        self.box = tuple(float(v) for v in box)
        self.lost = 0
        self.hidden = 0
        self.apart = {}
        self.restart(frame, box)

    def last_proposal(self, fallback):
        return self.proposal if self.proposal is not None else (0.0, 0.0, 1.0, 1.0)

    def restart(self, frame, box):
        self.proposal = None
        self.tracker = new_tracker()
        if self.tracker is not None:
            x, y, w, h = (int(round(v)) for v in box)
            self.tracker.init(frame, (x, y, max(2, w), max(2, h)))

    def size_at(self, cy):
        """The box size of this person with its centre at row cy, from the ground's slant."""
        a, b = self.ground
        r = self.stature
        h = r * (a * cy + b) / max(0.2, 1.0 - r * a / 2)
        h = max(0.4 * self.marked_height, min(2.5 * self.marked_height, h))
        return (self.aspect * h, h)

    def predicted(self, width, height):
        state = self.kf.predict()
        cx, cy = float(state[0, 0]), float(state[1, 0])
        if self.ground is not None:
            self.size = self.size_at(cy)
        w, h = self.size
        return clamp_box((cx - w / 2, cy - h / 2, w, h), width, height)

    def accept(self, box, width, height, look=None):
        import numpy as np

        if look is not None and self.recent is not None:
            self.recent = 0.9 * self.recent + 0.1 * look

        x, y, w, h = box
        self.kf.correct(np.array([[x + w / 2], [y + h / 2]], np.float32))
        # The size follows the tracker slowly: people shrink and grow as they walk away or come near.
        state = self.kf.statePost
        cx, cy = float(state[0, 0]), float(state[1, 0])
        if self.ground is not None:
            self.size = self.size_at(cy)
        else:
            self.size = (0.85 * self.size[0] + 0.15 * w, 0.85 * self.size[1] + 0.15 * h)
        self.box = clamp_box((cx - self.size[0] / 2, cy - self.size[1] / 2) + self.size, width, height)
        self.lost = self.hidden = 0

    def displace(self, frame, hsv, box):
        """Moves the track to a box where its person stands now, at rest, with its looks from there."""
        import numpy as np

        x, y, w, h = box
        self.kf.statePost = np.array([[x + w / 2], [y + h / 2], [0], [0]], np.float32)
        self.box = box
        self.lost = self.hidden = 0
        look = appearance(hsv, box)
        if look is not None:
            self.recent = look
        self.colours = colour_ratio(hsv, box)
        self.restart(frame, box)

    def coast(self, prediction, hidden=False):
        import numpy as np

        # Without a measurement the filter's velocity fades, so a lost person is not flung away.
        self.kf.statePost[2:] *= np.float32(0.8)
        self.box = prediction
        self.lost += 1
        if hidden:
            self.hidden += 1

    def standing(self):
        """Whether the track's person stands (or shifts on the spot) rather than walks."""
        vx, vy = float(self.kf.statePost[2, 0]), float(self.kf.statePost[3, 0])
        return (vx * vx + vy * vy) ** 0.5 < STANDING_SPEED * self.box[3]

    def shown(self):
        """Whether the track's box is reported: followed, or lost for no longer than the hold."""
        return self.lost - self.hidden <= HOLD_FRAMES and self.hidden <= HIDDEN_HOLD_FRAMES


def behind(box, front):
    """Whether a person at `box` may be hidden by the person at `front`: front's feet stand lower in
    the picture (nearer the camera) and the boxes overlap or lie less than a box width apart."""
    if front[1] + front[3] <= box[1] + box[3]:
        return False
    gap = max(front[0] - (box[0] + box[2]), box[0] - (front[0] + front[2]))
    return gap < box[2] and box[1] < front[1] + front[3] and front[1] < box[1] + box[3]


def search(track, hsv, around, others, width, height):
    """Re-acquisition: the box of the track's size near `around` whose colours match its model best,
    kept clear of the boxes other tracks hold. Answers (distance, box) or None."""
    w, h = track.size
    best = None
    radius = min(3.0 * w, 0.4 * h + 2.0 * track.lost)
    step = max(2.0, w / 3, radius / 5)
    cx0, cy0 = around[0] + around[2] / 2, around[1] + around[3] / 2
    steps = int(radius // step)
    for i in range(-steps, steps + 1):
        for j in range(-steps // 2, steps // 2 + 1):
            box = clamp_box((cx0 + i * step - w / 2, cy0 + j * step - h / 2, w, h), width, height)
            if any(iou(box, other) > 0.3 for other in others):
                continue
            d = distance(track.model, appearance(hsv, box))
            if best is None or d < best[0]:
                best = (d, box)
    return best


def assign(costs, count):
    """The one-to-one choice of proposals for tracks with the least total cost: costs[i][c] is the
    cost of track i taking proposal c (None: not allowed), count the number of proposals; a track
    may take none at MISS_COST. At most five tracks, so every choice is tried."""
    best = [None, None]

    def walk(i, used, total, chosen):
        if best[0] is not None and total >= best[0]:
            return
        if i == len(costs):
            best[0], best[1] = total, list(chosen)
            return
        for c in range(count):
            if c not in used and costs[i][c] is not None:
                chosen.append(c)
                walk(i + 1, used | {c}, total + costs[i][c], chosen)
                chosen.pop()
        chosen.append(None)
        walk(i + 1, used, total + MISS_COST, chosen)
        chosen.pop()

    walk(0, frozenset(), 0.0, [])
    return best[1]


def follow(tracks, frame, hsv, width, height):
    """One frame for the tracks of a shot. Each track's tracker proposes a box; proposals that cover
    the same person are merged; then every track takes at most one proposal and every proposal goes
    to at most one track, the choice that costs least overall, the cost being how unlike the marked
    person the box looks plus how far it lies from where the track's motion puts it. So when two
    people pass each other, the tracks keep their own people even if the trackers jump. A track that
    takes none searches near its prediction, coasts for a short while, then is reported missing."""
    numbers = list(tracks)
    predictions, boxes, looks = {}, [], []
    for number in numbers:
        tr = tracks[number]
        predictions[number] = tr.predicted(width, height)
        if tr.tracker is None:
            continue
        found, rect = tr.tracker.update(frame)
        tr.proposal = clamp_box(rect, width, height) if found else None
        if not found:
            continue
        box = tr.proposal
        if any(iou(box, other) > 0.5 for other in boxes):
            continue
        boxes.append(box)
        looks.append(appearance(hsv, box))
    costs = []
    for number in numbers:
        tr = tracks[number]
        pred = predictions[number]
        gate = 0.35 * tr.size[1] + 2.0 * tr.lost
        row = []
        for box, look in zip(boxes, looks):
            dx = (box[0] + box[2] / 2) - (pred[0] + pred[2] / 2)
            dy = (box[1] + box[3] / 2) - (pred[1] + pred[3] / 2)
            moved = (dx * dx + dy * dy) ** 0.5 / gate
            d = 0.5 * (distance(tr.model, look) + distance(tr.recent, look))
            row.append(None if moved > 1.0 or d > APPEARANCE_ACCEPT else d + 0.25 * moved)
        costs.append(row)
    chosen = assign(costs, len(boxes)) if boxes else [None] * len(numbers)
    held = [boxes[c] for c in chosen if c is not None]
    for number, c in zip(numbers, chosen):
        tr = tracks[number]
        if c is not None:
            box = recentre(tr, hsv, boxes[c], width, height)
            tr.accept(box, width, height, looks[c])
            # A tracker that strayed from the box taken, or whose size drifted from the person's,
            # starts again on the box taken.
            proposal = tr.last_proposal(box)
            if iou(box, proposal) < 0.5 or abs(proposal[3] - tr.box[3]) > 0.2 * tr.box[3]:
                tr.restart(frame, tr.box)
            continue
        found = None
        if tr.lost % SEARCH_EVERY == 0:
            found = search(tr, hsv, predictions[number], held, width, height)
        if found is not None and found[0] <= APPEARANCE_REACQUIRE:
            tr.accept(found[1], width, height)
            tr.restart(frame, found[1])
            held.append(found[1])
        else:
            pred = predictions[number]
            tr.coast(pred, any(behind(pred, tracks[n].box) for n in numbers if n != number and tracks[n].lost == 0))
    settle_overlaps(tracks, frame, hsv, width, height)


# Two tracks whose boxes overlap by more than this share cover one person between them.
OVERLAP_IOU = 0.4
# How much better the other track must match the shared box before this one gives it up.
OWNER_MARGIN = 0.15


def settle_overlaps(tracks, frame, hsv, width, height):
    """Two people who cross are one blob for a while, and the tracks of both may end on whichever
    shows: when one track holds a box that another track holds too and that track's person plainly
    looks like that box, the first track lost its person behind or in front of the other. That
    person passed the other one: from their distance and relative speed while they were last apart,
    they now stand on one side of the other, so the track is put beside the other's box on that side
    and starts again there, with its looks taken anew. While two trusted tracks stand apart, their
    distance and relative speed are kept for this."""
    numbers = list(tracks)
    for number in numbers:
        tracks[number].ticks += 1
    for a in numbers:
        ta = tracks[a]
        if not ta.shown():
            continue
        for b in numbers:
            tb = tracks[b]
            if a == b or tb.lost != 0:
                continue
            overlap = iou(ta.box, tb.box)
            if ta.lost == 0 and overlap == 0.0:
                offset = (ta.box[0] + ta.box[2] / 2) - (tb.box[0] + tb.box[2] / 2)
                speed = float(ta.kf.statePost[2, 0]) - float(tb.kf.statePost[2, 0])
                ta.apart[b] = (ta.ticks, offset, speed)
                continue
            if overlap < OVERLAP_IOU or b not in ta.apart:
                continue
            look = appearance(hsv, tb.box)
            mine = min(distance(ta.model, look), distance(ta.recent, look))
            theirs = min(distance(tb.model, look), distance(tb.recent, look))
            if theirs + OWNER_MARGIN > mine:
                continue
            since, offset, speed = ta.apart[b]
            now = offset + speed * (ta.ticks - since)
            # Only a pass moves a track across: people walking side by side keep their sides.
            if now * offset >= 0 or abs(now) < ta.box[2] / 2:
                continue
            side = 1.0 if now > 0 else -1.0
            x = tb.box[0] + tb.box[2] if side > 0 else tb.box[0] - ta.box[2]
            box = clamp_box((x, ta.box[1], ta.box[2], ta.box[3]), width, height)
            ta.displace(frame, hsv, box)


def track(source, frames_total, shots, frame_delay):
    """Boxes by frame and track: each track is started on its marks and followed to its shot's end.
    A track that cannot be followed has no box in the frames where it is lost (see HOLD_FRAMES and
    HIDDEN_HOLD_FRAMES). With them, by frame and track, the moving pixels inside each box, which
    the grey reference lightens."""
    import cv2

    # Marks by frame, and each shot's window.
    windows, start = [], 0
    for shot in shots:
        windows.append((start, int(shot["end"]), shot.get("marks", [])))
        start = int(shot["end"])
    capture = cv2.VideoCapture(source, cv2.CAP_FFMPEG)
    full_width = int(capture.get(cv2.CAP_PROP_FRAME_WIDTH))
    full_height = int(capture.get(cv2.CAP_PROP_FRAME_HEIGHT))
    width, height = working_size(full_width, full_height)
    boxes = {}  # frame -> {track: (x, y, w, h)} at the working size
    motion = {}  # frame -> {track: what moves inside the track's box, a boolean array}
    progress = Progress("tracking", frames_total)
    frame_index, window_index, tracks = 0, 0, {}
    # What moves: people stand out from the still square, signs and posts do not.
    subtractor = cv2.createBackgroundSubtractorMOG2(history=120, detectShadows=False)
    while True:
        ok, frame = capture.read()
        if not ok:
            break
        frame = cv2.resize(frame, (width, height), interpolation=cv2.INTER_AREA)
        while window_index < len(windows) and frame_index >= windows[window_index][1]:
            window_index, tracks = window_index + 1, {}
        if window_index < len(windows):
            first, _, marks = windows[window_index]
            if not tracks:
                # The slant of the ground, from each person's first mark in the shot.
                firsts = {}
                for mark in sorted(marks, key=lambda m: int(m["frame"])):
                    firsts.setdefault(int(mark.get("track") or mark["person"]), box_pixels(mark["box"], width, height))
                ground = fit_ground(list(firsts.values()), height)
            hsv = cv2.cvtColor(cv2.GaussianBlur(frame, (3, 3), 0), cv2.COLOR_BGR2HSV)
            moving = subtractor.apply(cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY))
            marked = {}
            for mark in marks:
                if int(mark["frame"]) == frame_index:
                    marked[int(mark.get("track") or mark["person"])] = box_pixels(mark["box"], width, height)
            # Every mark (re-)anchors its track on its frame; the other tracks follow.
            following = {n: t for n, t in tracks.items() if n not in marked}
            if following:
                follow(following, frame, hsv, width, height)
            for number, rect in marked.items():
                if number in tracks:
                    tracks[number].anchor(frame, hsv, rect)
                else:
                    tracks[number] = Track(number, frame, hsv, rect, ground)
            here = {}
            for number, tr in tracks.items():
                if number in marked:
                    here[number] = marked[number]
                elif tr.shown():
                    box = tr.box
                    if tr.standing():
                        others = [t.box for n, t in tracks.items() if n != number and t.shown()]
                        box = onto_motion(box, moving, others, width, height)
                    here[number] = tuple(int(round(v)) for v in box)
            # Before a track's first mark in the shot, its first box stands.
            for mark in marks:
                number = int(mark.get("track") or mark["person"])
                if number not in here and number not in tracks and int(mark["frame"]) > frame_index >= first:
                    here[number] = box_pixels(mark["box"], width, height)
            if here:
                boxes[frame_index] = here
                motion[frame_index] = {n: moving[y:y + h, x:x + w] > 0 for n, (x, y, w, h) in here.items()}
        frame_index += 1
        progress.report(frame_index)
        if frame_delay:
            time.sleep(frame_delay)
    capture.release()
    progress.report(frame_index, force=True)
    return boxes, motion, (full_width, full_height), (width, height), frame_index


def working_size(width, height):
    """Tracking and masks run on a picture at most WORKING_WIDTH wide; depth.mp4 keeps the clip's size."""
    if width <= WORKING_WIDTH:
        return width, height
    return WORKING_WIDTH, max(2, int(round(height * WORKING_WIDTH / width)))


def encode_depth(ffmpeg, output, source, boxes, motion, full_size, size, frames_read, frame_delay):
    """Draws the grey frames (the followed people lightened) and has FFmpeg encode them into the
    file `output` names at 30 frames a second; FFmpeg's exit code."""
    import cv2
    import numpy as np

    (full_width, full_height), (width, height) = full_size, size
    encoder = subprocess.Popen(
        [ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "gray",
         "-s", f"{full_width}x{full_height}", "-r", "24", "-i", "pipe:0", "-vf", "fps=30,format=gray,format=yuv420p",
         "-c:v", "libx264", "-preset", "veryfast", "-crf", "28", "-movflags", "+faststart", "-f", "mp4", output],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    capture = cv2.VideoCapture(source, cv2.CAP_FFMPEG)
    progress = Progress("depth", frames_read)
    index = 0
    try:
        while True:
            ok, frame = capture.read()
            if not ok:
                break
            grey = cv2.cvtColor(cv2.resize(frame, (width, height), interpolation=cv2.INTER_AREA), cv2.COLOR_BGR2GRAY)
            depth = cv2.GaussianBlur(grey, (0, 0), 3) // 3 + 40
            for number, (x, y, w, h) in boxes.get(index, {}).items():
                person = np.zeros_like(grey)
                inside = motion[index][number]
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
    if code == 0:
        encoding.report(1, force=True)
    return code


def render(clip_dir, ffmpeg, faults):
    if "depth_bytes" in faults:
        write_output(os.path.join(clip_dir, "depth.mp4"), b"\0" * int(faults["depth_bytes"]))
        return
    progress = Progress("loading", 1)
    clip = read_json_input(os.path.join(clip_dir, "clip.json"), "参考视频信息损坏，请重新选择")
    if not isinstance(clip, dict) or not isinstance(clip.get("frames"), int):
        fail("参考视频信息损坏，请重新选择")
    frames_total = clip["frames"]
    shots = read_selection(clip_dir)
    source_fd = open_input(os.path.join(clip_dir, "source.mp4"))
    if source_fd is None:
        fail("无法读取参考视频")
    source = fd_path(source_fd)
    progress.report(1, force=True)

    frame_delay = float(faults.get("frame_delay", 0))
    boxes, motion, (full_width, full_height), (width, height), frames_read = track(
        source, frames_total, shots, frame_delay)
    positions = []
    for frame in sorted(boxes):
        for number, (x, y, w, h) in sorted(boxes[frame].items()):
            cx = min(100, max(0, int(round((x + w / 2) * 100 / width))))
            cy = min(100, max(0, int(round((y + h / 2) * 100 / height))))
            positions.append({"frame": frame, "track": number, "x": cx, "y": cy})
    write_json(os.path.join(clip_dir, "track-positions.json"), positions)

    # FFmpeg writes a new file through its descriptor; it takes depth.mp4's name once complete.
    output, output_fd = create_output(clip_dir, ".mp4")
    try:
        code = encode_depth(ffmpeg, fd_path(output_fd), source, boxes, motion, (full_width, full_height),
                            (width, height), frames_read, frame_delay)
        if code != 0:
            fail("灰度参考视频编码失败")
        os.replace(output, os.path.join(clip_dir, "depth.mp4"))
    except BaseException:
        remove_quietly(output)
        raise
    finally:
        os.close(output_fd)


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
