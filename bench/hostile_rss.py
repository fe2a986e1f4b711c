#!/usr/bin/env python3
"""Peak resident memory of the headless host under the two loads that used to cost the most:

  bench/hostile_rss.py bodies [build/drawlark]   one, then eight at once, 41 MiB bodies of byte
                                                 lists (upload_shot_image with a 10 MiB picture)
  bench/hostile_rss.py answer [build/drawlark]   the account check answered with 1 GiB by a cloud
                                                 service of this script's own (generated, not stored)
  bench/hostile_rss.py video [build/drawlark ...] a replacement result's download answered with a
                                                 6 GiB "video" (announced in Content-Length, then
                                                 running until the connection closes); with several
                                                 programs (say the old one and the new) side by side
  bench/hostile_rss.py worker [build/drawlark]   a video import whose model worker (a package of this
                                                 script's own) prints as fast as it can for 20 s:
                                                 progress lines, then 60 KiB lines; the cloud
                                                 stand-in beside the program answers the sign-in
  bench/hostile_rss.py values [build/drawlark]   40 MiB bodies of empty objects, empty lists and zeros
                                                 to ping, one and four at once
  bench/hostile_rss.py shot [build/drawlark]     one shot of very many small values (600,000 marks;
                                                 13 million [] or {} for its marks), 40 MiB bodies to
                                                 save_replacement_project, prepare_replacement_video
                                                 (one and four at once) and ping
  bench/hostile_rss.py draft [build/drawlark]    one, then eight at once, 41 MiB replacement documents
                                                 of small objects (save_replacement_project: 71,000
                                                 shots of ten marks), then get_replacement_project of
                                                 the saved one; the account check and the projects on
                                                 the cloud stand-in built beside the program

Each load runs in a fresh program; the figures are the program's VmHWM (peak) and VmRSS after the
load, from /proc, in MiB, and the wall time of the load. The video load also gives the bytes the
service sent, the bytes the program wrote (wchar of /proc/<pid>/io) and the largest the download's
files in the clip folder grew while it ran.
"""
import base64
import http.client
import http.server
import json
import os
import secrets
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import zipfile
import hashlib
import uuid


def status_of(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def mib(field):
    return int(field.split()[0]) / 1024


class Program:
    def __init__(self, binary, env=None):
        self.binary = binary
        self.dir = tempfile.TemporaryDirectory()
        self.key = secrets.token_hex(16)
        full_env = dict(os.environ, DRAWLARK_HOST_KEY=self.key, **(env or {}))
        self.proc = subprocess.Popen([binary, "--serve", "--port", "0", "--data-dir", self.dir.name],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=full_env, text=True)
        line = self.proc.stdout.readline()
        self.port = int(line.split("127.0.0.1:")[1].split("/")[0])

    def post(self, command, body, limit=200):
        status, data = self.post_full(command, body)
        return status, data[:limit]

    def post_full(self, command, body, path=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        c.request("POST", path or f"/invoke/{command}", body=body,
                  headers={"X-Host-Key": self.key, "Content-Type": "application/json",
                           "Host": f"127.0.0.1:{self.port}"})
        r = c.getresponse()
        return r.status, r.read()

    def call(self, command, args):
        """The whole answer of a command that must succeed, parsed."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        c.request("POST", f"/invoke/{command}", body=json.dumps(args).encode(),
                  headers={"X-Host-Key": self.key, "Content-Type": "application/json",
                           "Host": f"127.0.0.1:{self.port}"})
        r = c.getresponse()
        data = r.read()
        if r.status != 200:
            raise RuntimeError(f"{command}: {r.status} {data[:300]!r}")
        return json.loads(data)

    def memory(self):
        s = status_of(self.proc.pid)
        return mib(s["VmHWM"]), mib(s["VmRSS"])

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.dir.cleanup()


def post_at_once(program, command, bodies):
    """Sends the bodies at once, each on a connection of its own; the (status, text) answers."""
    answers = []
    threads = [threading.Thread(target=lambda b=b: answers.append(program.post(command, b))) for b in bodies]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return answers


def bodies(binary):
    picture = bytes([255]) * (10 * 1024 * 1024)  # "255," for each byte: the longest body of a 10 MiB picture
    body = ('{"workspaceSession":"00000000-0000-4000-8000-000000000000","shotId":"s","filename":"a.png","bytes":['
            + ",".join(str(b) for b in picture) + "]}").encode()
    print(f"body: {len(body) / 1048576:.1f} MiB")
    for count in (1, 8):
        p = Program(binary)
        base_peak, _ = p.memory()
        started = time.monotonic()
        answers = post_at_once(p, "upload_shot_image", [body] * count)
        took = time.monotonic() - started
        time.sleep(1)
        peak, rss = p.memory()
        statuses = sorted({a[0] for a in answers})
        print(f"{count} at once: peak {peak:.0f} MiB (idle peak {base_peak:.0f}), after {rss:.0f} MiB, "
              f"{took:.1f} s, statuses {statuses}")
        p.close()


class Huge(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Connection", "close")
        self.end_headers()
        block = b"7" * 65536
        try:
            for _ in range(16384):  # 1 GiB
                self.wfile.write(block)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def log_message(self, *args):
        pass


def answer(binary):
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Huge)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    p = Program(binary, {"NEXT_PUBLIC_CLOUD_API_BASE": base, "DRAWLARK_ACCOUNT_CHECK_TIMEOUT_MS": "120000"})
    started = time.monotonic()
    status, text = p.post("open_workspace", json.dumps({"token": "t", "expectedUserId": "u"}))
    took = time.monotonic() - started
    peak, rss = p.memory()
    print(f"account check, 1 GiB answer: peak {peak:.0f} MiB, after {rss:.0f} MiB, {took:.1f} s, "
          f"status {status} {text.decode(errors='replace')}")
    p.close()
    server.shutdown()


VIDEO_USER = "5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01"
VIDEO_BYTES = 6 << 30
MP4_HEAD = b"\x00\x00\x00\x18ftypisom\x00\x00\x02\x00isomiso2"


def login_token(user):
    def part(doc):
        return base64.urlsafe_b64encode(json.dumps(doc).encode()).rstrip(b"=").decode()
    return f"{part({'alg': 'none'})}.{part({'sub': user, 'exp': 4102444800})}.sig"


class HugeVideo(http.server.BaseHTTPRequestHandler):
    """The account check, and 6 GiB beginning like an MP4 file for every task's file."""
    announce = True
    sent = 0

    def do_GET(self):
        if self.path.endswith("/auth/me"):
            body = json.dumps({"id": VIDEO_USER, "phone": "13800000000"}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(200)
        self.send_header("Content-Type", "video/mp4")
        self.send_header("Connection", "close")
        if HugeVideo.announce:
            self.send_header("Content-Length", str(VIDEO_BYTES))
        self.end_headers()
        block = b"7" * (1 << 20)
        try:
            self.wfile.write(MP4_HEAD)
            HugeVideo.sent += len(MP4_HEAD)
            left = VIDEO_BYTES - len(MP4_HEAD)
            while left > 0:
                piece = block[:min(left, len(block))]
                self.wfile.write(piece)
                HugeVideo.sent += len(piece)
                left -= len(piece)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def log_message(self, *args):
        pass


def written_bytes(pid):
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return 0


def folder_bytes(folder):
    total = 0
    for name in os.listdir(folder):
        try:
            total += os.stat(os.path.join(folder, name)).st_size
        except OSError:
            pass
    return total


def video(binaries):
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), HugeVideo)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    token = login_token(VIDEO_USER)
    print(f"{'program':<32} {'answer':<10} {'peak MiB':>9} {'sent MiB':>9} {'written MiB':>12} "
          f"{'file peak MiB':>14} {'seconds':>8}  outcome")
    for binary in binaries:
        for announce in (True, False):
            HugeVideo.announce = announce
            HugeVideo.sent = 0
            p = Program(binary, {"NEXT_PUBLIC_CLOUD_API_BASE": base})
            _, opened = p.post("open_workspace", json.dumps({"token": token, "expectedUserId": VIDEO_USER}),
                            limit=None)
            session = json.loads(opened)["session_id"]
            clip = "3d2c1b0a-9f8e-4d7c-8b6a-5f4e3d2c1b0a"
            folder = os.path.join(p.dir.name, "accounts", VIDEO_USER, "video-replacement", clip)
            os.makedirs(folder)
            subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=320x240:r=24",
                            "-frames:v", "48", "-pix_fmt", "yuv420p", os.path.join(folder, "source.mp4")], check=True)
            peak_file = [0]
            done = threading.Event()

            def watch():
                while not done.is_set():
                    peak_file[0] = max(peak_file[0], folder_bytes(folder))
                    time.sleep(0.05)
            watcher = threading.Thread(target=watch)
            watcher.start()
            wrote_before = written_bytes(p.proc.pid)
            started = time.monotonic()
            status, text = p.post("download_replacement_video", json.dumps({
                "workspaceSession": session, "draftId": clip, "taskId": "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                "matchSourceDuration": False, "token": token, "refreshToken": None}))
            took = time.monotonic() - started
            done.set()
            watcher.join()
            wrote = written_bytes(p.proc.pid) - wrote_before
            peak, _ = p.memory()
            left = sorted(os.listdir(folder))
            print(f"{binary:<32} {'announced' if announce else 'unbounded':<10} {peak:>9.0f} "
                  f"{HugeVideo.sent / 1048576:>9.0f} {wrote / 1048576:>12.0f} {peak_file[0] / 1048576:>14.0f} "
                  f"{took:>8.1f}  {status} {text.decode(errors='replace')[:80]} left {left}")
            p.close()
    server.shutdown()


FLOOD_SECONDS = 20
FLOOD_WORKER = """import json, sys, time
out = sys.stdout.buffer
if sys.argv[1] == "progress":
    line = b'{"stage":"analyze","frames":1,"total":2}\\n'
else:
    out.write(b'{"stage":"analyze","frames":0,"total":1}\\n')
    line = (json.dumps({"pad": "x" * (60 * 1024)}) + "\\n").encode()
end = time.monotonic() + %d
while time.monotonic() < end:
    for _ in range(64):
        out.write(line)
out.write(b'{"error":"flood over"}\\n')
out.flush()
sys.exit(1)
"""


def flood_package(folder, kind):
    """resources/video-replacement under `folder`: a runtime whose worker floods (`kind` lines)."""
    package = os.path.join(folder, "resources", "video-replacement")
    os.makedirs(package)
    archive = os.path.join(package, "runtime.zip")
    with zipfile.ZipFile(archive, "w") as z:
        launcher = zipfile.ZipInfo("python/bin/python3")
        launcher.external_attr = 0o100755 << 16
        z.writestr(launcher, '#!/bin/sh\nexec /usr/bin/python3 "$@"\n')
        # The worker's first argument is the command ("analyze"): the kind replaces it.
        z.writestr("worker.py", "import sys\nsys.argv[1] = %r\n" % kind + FLOOD_WORKER % FLOOD_SECONDS)
    with open(archive, "rb") as f:
        revision = hashlib.sha256(f.read()).hexdigest()
    with open(os.path.join(package, "runtime.json"), "w") as f:
        json.dump({"revision": revision, "target": "x86_64-unknown-linux-gnu"}, f)


def worker(binary):
    standin_binary = os.path.join(os.path.dirname(binary), "drawlark-cloud-standin")
    standin = subprocess.Popen([standin_binary, "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True)
    origin = standin.stdout.readline().strip().removeprefix("listening ").removesuffix("/api/v1")
    user = "5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01"
    with tempfile.TemporaryDirectory() as work:
        clip = os.path.join(work, "six seconds.mp4")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc=size=320x240:rate=24:duration=6", "-pix_fmt", "yuv420p", clip], check=True)
        for kind in ("progress", "wide"):
            resources = os.path.join(work, kind)
            flood_package(resources, kind)
            request = urllib.request.Request(origin + "/__control/tokens", json.dumps({"user_id": user}).encode(),
                                             {"Content-Type": "application/json"})
            token = json.load(urllib.request.urlopen(request))["access_token"]
            p = Program(binary, {"NEXT_PUBLIC_CLOUD_API_BASE": origin + "/api/v1", "DRAWLARK_RESOURCE_DIR": resources})
            status, body = p.post_full("open_workspace", json.dumps({"token": token, "expectedUserId": user}))
            session = json.loads(body)["session_id"]
            p.post_full("/host/dialog", json.dumps([clip]), path="/host/dialog")
            started = time.monotonic()
            status, text = p.post("import_replacement_video", json.dumps({"workspaceSession": session}))
            took = time.monotonic() - started
            peak, rss = p.memory()
            print(f"worker flooding {kind} lines for {FLOOD_SECONDS} s: peak {peak:.0f} MiB, after {rss:.0f} MiB, "
                  f"{took:.1f} s, answer {status} {text.decode(errors='replace')}")
            p.close()
    standin.terminate()
    standin.wait(timeout=30)
class Standin:
    """The cloud stand-in built beside the program, for the account check of open_workspace."""

    user = "5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01"  # the account it knows from start-up

    def __init__(self, binary):
        standin = os.path.join(os.path.dirname(os.path.abspath(binary)), "drawlark-cloud-standin")
        self.proc = subprocess.Popen([standin, "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        line = self.proc.stdout.readline().strip()
        self.base = line.split(" ", 1)[1]  # "listening http://127.0.0.1:PORT/api/v1"
        origin = self.base.rsplit("/api/v1", 1)[0].split("//", 1)[1]
        c = http.client.HTTPConnection(origin, timeout=60)
        c.request("POST", "/__control/tokens", body=json.dumps({"user_id": self.user}),
                  headers={"Content-Type": "application/json"})
        self.token = json.loads(c.getresponse().read())["access_token"]

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


SHOT_FRAMES = 10


def small_objects_draft(clip_id, shots):
    """A valid document of `shots` shots of ten frames, one mark on each frame."""
    parts = []
    for s in range(shots):
        start = s * SHOT_FRAMES
        marks = ",".join(f'{{"frame":{f},"person":1,"box":[0.125,0.25,0.625,0.75]}}'
                         for f in range(start, start + SHOT_FRAMES))
        parts.append(f'{{"end":{start + SHOT_FRAMES},"marks":[{marks}]}}')
    return (f'{{"clip":{{"id":"{clip_id}","name":"a.mp4","frames":{shots * SHOT_FRAMES},"width":640,'
            f'"height":360,"cuts":[]}},"shots":[' + ",".join(parts) + '],"people":[],"duration":5}')


def draft(binary):
    shots = 71000
    cloud = Standin(binary)
    for count in (1, 8):
        p = Program(binary, {"NEXT_PUBLIC_CLOUD_API_BASE": cloud.base})
        session = p.call("open_workspace", {"token": cloud.token, "expectedUserId": cloud.user})["session_id"]
        projects = []
        for _ in range(count):
            clip_id = str(uuid.uuid4())
            folder = os.path.join(p.dir.name, "accounts", cloud.user, "video-replacement", clip_id)
            os.makedirs(folder)
            with open(os.path.join(folder, "clip.json"), "w") as f:
                json.dump({"id": clip_id, "name": "a.mp4", "frames": shots * SHOT_FRAMES, "width": 640,
                           "height": 360, "cuts": []}, f)
            with open(os.path.join(folder, "source.mp4"), "wb") as f:
                f.write(b"\0" * 1024)  # only its presence is looked at when saving
            project = p.call("create_project", {"workspaceSession": session,
                                                "body": {"name": "换人", "type": "replacement"}})["id"]
            document = small_objects_draft(clip_id, shots)
            body = ('{"workspaceSession":"' + session + '","projectId":"' + project + '","draft":' + document
                    + "}").encode()
            projects.append((project, body))
        print(f"body: {len(projects[0][1]) / 1048576:.1f} MiB")
        time.sleep(1)
        base_peak, base_rss = p.memory()
        started = time.monotonic()
        answers = post_at_once(p, "save_replacement_project", [body for _, body in projects])
        took = time.monotonic() - started
        time.sleep(1)
        peak, rss = p.memory()
        statuses = sorted({a[0] for a in answers})
        print(f"save, {count} at once: peak {peak:.0f} MiB (idle {base_rss:.0f}, idle peak {base_peak:.0f}), "
              f"after {rss:.0f} MiB, {took:.1f} s, statuses {statuses} {answers[0][1][:100]!r}")
        if count == 1:
            started = time.monotonic()
            view = p.call("get_replacement_project", {"workspaceSession": session, "projectId": projects[0][0]})
            took = time.monotonic() - started
            shots_back = len(view["draft"]["shots"])
            del view
            time.sleep(1)
            peak2, rss2 = p.memory()
            print(f"get after it: peak {peak2:.0f} MiB, after {rss2:.0f} MiB, {took:.1f} s, {shots_back} shots")
        p.close()
    cloud.close()


def values(binary):
    """40 MiB bodies of small values (empty objects, empty lists, zeros) to ping, one and four at once."""
    n = (40 << 20) // 3
    loads = [("[{},...]", b'{"x":[' + b",".join([b"{}"] * n) + b"]}"),
             ("[[],...]", b'{"x":[' + b",".join([b"[]"] * n) + b"]}"),
             ("[0,...]", b'{"x":[' + b",".join([b"0"] * ((40 << 20) // 2)) + b"]}")]
    for name, body in loads:
        for count in (1, 4):
            p = Program(binary)
            time.sleep(0.5)
            started = time.time()
            answers = post_at_once(p, "ping", [body] * count)
            took = time.time() - started
            peak, _ = p.memory()
            time.sleep(2)
            _, rss = p.memory()
            print(f"{name} {len(body) / 1048576:.1f} MiB x{count}: peak {peak:.0f} MiB, after 2 s {rss:.0f} MiB, "
                  f"{took:.1f} s, statuses {sorted(a[0] for a in answers)}")
            p.close()


def shot(binary):
    """One shot holding very many small values, about 40 MiB bodies: 600,000 marks to
    save_replacement_project, 13 million [] for marks to save_replacement_project, 13 million {} for
    marks to prepare_replacement_video (one and four at once), and the same values to ping."""
    cloud = Standin(binary)
    frames = 600000
    many = 13_000_000
    empty_lists = b"[" + b",".join([b"[]"] * many) + b"]"
    empty_objects = b"[" + b",".join([b"{}"] * many) + b"]"
    marks = ("[" + ",".join(f'{{"frame":{f},"person":1,"box":[0.125,0.25,0.625,0.75]}}' for f in range(600000))
             + "]").encode()

    def prepared(p, session, clip_id):
        folder = os.path.join(p.dir.name, "accounts", cloud.user, "video-replacement", clip_id)
        os.makedirs(folder)
        with open(os.path.join(folder, "clip.json"), "w") as f:
            json.dump({"id": clip_id, "name": "a.mp4", "frames": frames, "width": 640, "height": 360, "cuts": []}, f)
        with open(os.path.join(folder, "source.mp4"), "wb") as f:
            f.write(b"\0" * 1024)

    def save(p, session, clip_id, values):
        project = p.call("create_project", {"workspaceSession": session,
                                            "body": {"name": "换人", "type": "replacement"}})["id"]
        head = (f'{{"workspaceSession":"{session}","projectId":"{project}","draft":{{"clip":{{"id":"{clip_id}",'
                f'"name":"a.mp4","frames":{frames},"width":640,"height":360,"cuts":[]}},'
                f'"shots":[{{"end":{frames},"marks":').encode()
        return head + values + b'}],"people":[],"duration":5}}'

    def prepare(p, session, clip_id, values):
        head = (f'{{"workspaceSession":"{session}","draftId":"{clip_id}","shots":[{{"end":{frames},'
                f'"marks":').encode()
        return head + values + b'}],"personCount":1,"operationId":"op"}'

    loads = [("save, one shot of 600,000 marks", "save_replacement_project", save, marks, 1),
             ("save, marks 13 million []", "save_replacement_project", save, empty_lists, 1),
             ("prepare, marks 13 million {}", "prepare_replacement_video", prepare, empty_objects, 1),
             ("prepare, marks 13 million {}", "prepare_replacement_video", prepare, empty_objects, 4),
             ("ping, 13 million []", "ping", lambda p, s, c, v: b'{"x":' + v + b"}", empty_lists, 1)]
    for name, command, build, values, count in loads:
        p = Program(binary, {"NEXT_PUBLIC_CLOUD_API_BASE": cloud.base})
        session = p.call("open_workspace", {"token": cloud.token, "expectedUserId": cloud.user})["session_id"]
        clip_id = str(uuid.uuid4())
        prepared(p, session, clip_id)
        body = build(p, session, clip_id, values)
        time.sleep(1)
        _, idle = p.memory()
        started = time.monotonic()
        answers = post_at_once(p, command, [body] * count)
        took = time.monotonic() - started
        peak, rss = p.memory()
        time.sleep(2)
        _, later = p.memory()
        print(f"{name} {len(body) / 1048576:.1f} MiB x{count}: peak {peak:.0f} MiB (idle {idle:.0f}), "
              f"at the answer {rss:.0f} MiB, after 2 s {later:.0f} MiB, {took:.1f} s, "
              f"statuses {sorted(a[0] for a in answers)}")
        p.close()
    cloud.close()


if __name__ == "__main__":
    mode = sys.argv[1] if len(sys.argv) > 1 else "bodies"
    binaries = sys.argv[2:] or ["build/drawlark"]
    if mode == "video":
        video(binaries)
    else:
        {"bodies": bodies, "answer": answer, "worker": worker, "draft": draft, "values": values,
         "shot": shot}[mode](binaries[0])
