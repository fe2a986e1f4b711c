#!/usr/bin/env bash
# The window host as users run it, under Xvfb: the real window, the real pages and the real message
# path. The program runs twice with the same data folder; `drawlark` alone hands over to
# drawlark-window beside it, in the same process. DRAWLARK_SMOKE=1 makes it, once the first
# page has loaded, call through the page's bridge and print the outcome ("smoke-result <JSON>");
# it then keeps the window open until its standard input closes, so the window can be inspected.
#
# Checks: ping answers "pong"; unknown commands, bad arguments and command errors reject as the
# bridge expects; a refused builtin rejects with the ACL text (in the page and at the native gate);
# a native event sent from a worker thread reaches a listener; the media scheme and the loopback
# media server give the same answer, and the loopback server refuses a wrong key or Host; the window
# is titled "VEXA 创作工坊", 800 x 600, with a 32 x 32 icon; local storage written in the first run
# is read back in the second. With the cloud stand-in (drawlark-cloud-standin next to the program,
# or $DRAWLARK_CLOUD_STANDIN) the page also opens the workspace of the stand-in's default user and
# fetches real files placed in its data folder, and plays a finished segment (a real MP4 in its
# storage folder) in a video element through the loopback server: a stored PNG of a few MB through the media scheme
# and a 2 MiB range of a clip video through the loopback server, compared byte for byte (SHA-256)
# with the files on disk; a closed or unknown session is answered 404. In the first run the view then
# goes to the sign-in page and, once its heading "欢迎回来" shows, writes a snapshot of itself
# (DRAWLARK_SMOKE_SNAPSHOT): a real PNG of at least 400 x 400 of the size reported, not of one flat
# colour, copied to window-sign-in.png in the working folder (the build tree under ctest). A
# screenshot of the whole screen is taken too when ImageMagick's `import` is installed.
#
# Usage: smoke.sh <path of drawlark>
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 <path of drawlark>" >&2
  exit 2
fi

if [[ -z "${DRAWLARK_SMOKE_UNDER_XVFB:-}" ]]; then
  export DRAWLARK_SMOKE_UNDER_XVFB=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi

bin=$(realpath "$1")
window_bin=$(dirname "$bin")/drawlark-window
if [[ ! -x "$window_bin" ]]; then
  echo "no window program at $window_bin" >&2
  exit 1
fi
standin=${DRAWLARK_CLOUD_STANDIN:-$(dirname "$bin")/drawlark-cloud-standin}
work=$(mktemp -d)
standin_pid=""
cleanup() {
  if [[ -n "$standin_pid" ]]; then
    kill "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" HOME="$work/home"
mkdir -p "$HOME"
shot_dir=${DRAWLARK_SMOKE_SHOT_DIR:-$PWD}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The cloud stand-in, a token for its default user and the files of that user's workspace.
user_id=5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01
storage_key=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n').png
clip_id=$(python3 -c 'import uuid; print(uuid.uuid4())')
account="$XDG_DATA_HOME/com.vexa.creator/accounts/$user_id"
stored_file="$account/storage/$storage_key"
clip_file="$account/video-replacement/$clip_id/result.mp4"
cloud_token=""
if [[ ! -x "$standin" ]]; then
  fail "no cloud stand-in at $standin"
else
  "$standin" --port 0 >"$work/standin-out" 2>"$work/standin-err" &
  standin_pid=$!
  cloud_base=""
  for _ in $(seq 100); do
    cloud_base=$(sed -n 's/^listening \(http:\/\/127\.0\.0\.1:[0-9]*\/api\/v1\)$/\1/p' "$work/standin-out")
    [[ -n "$cloud_base" ]] && break
    kill -0 "$standin_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ -z "$cloud_base" ]]; then
    fail "the cloud stand-in did not start: $(cat "$work/standin-err")"
  else
    export NEXT_PUBLIC_CLOUD_API_BASE="$cloud_base"
    cloud_token=$(curl -sS --noproxy '*' --fail -H 'Content-Type: application/json' \
      -d "{\"user_id\": \"$user_id\"}" "${cloud_base%/api/v1}/__control/tokens" \
      | python3 -c 'import json, sys; print(json.load(sys.stdin)["access_token"])') \
      || { fail "no token from the cloud stand-in"; cloud_token=""; }
  fi
fi
# A real PNG of about 3 MB (noise does not compress) and a clip video of about 5 MB of any bytes.
mkdir -p "$(dirname "$stored_file")" "$(dirname "$clip_file")"
python3 - "$stored_file" <<'PY'
import os, struct, sys, zlib

width, height = 1024, 1024
rows = b"".join(b"\0" + os.urandom(width * 3) for _ in range(height))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
with open(sys.argv[1], "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))
PY
head -c $((5 * 1024 * 1024 + 4321)) /dev/urandom >"$clip_file"
# A finished segment as the video tabs play it: a real three-second H.264/AAC MP4.
segment_key=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n').mp4
/usr/bin/ffmpeg -v error -nostdin -f lavfi -i testsrc=size=320x240:rate=25:duration=3 -f lavfi -i sine=duration=3 \
  -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest -movflags +faststart "$account/storage/$segment_key"
stored_size=$(stat -c %s "$stored_file")
stored_sha=$(sha256sum "$stored_file" | cut -d' ' -f1)
clip_size=$(stat -c %s "$clip_file")
clip_range_sha=$(dd if="$clip_file" iflag=skip_bytes,count_bytes skip=100 count=$((2 * 1024 * 1024)) status=none \
  | sha256sum | cut -d' ' -f1)
export DRAWLARK_SMOKE_CLOUD_TOKEN="$cloud_token" DRAWLARK_SMOKE_USER_ID="$user_id" \
  DRAWLARK_SMOKE_STORAGE_KEY="$storage_key" DRAWLARK_SMOKE_CLIP_ID="$clip_id" DRAWLARK_SMOKE_SEGMENT_KEY="$segment_key"

# Checks the sign-in step: the page's report ($1), the "smoke-snapshot" line ($2) and the PNG at
# the path asked for ($3); then keeps the PNG in the working folder.
check_sign_in() {
  local report=$1 shot=$2 snapshot=$3
  python3 - "$report" "$shot" "$snapshot" <<'PY' || { fail "the sign-in page's snapshot"; return; }
import collections, json, struct, sys, zlib

report, shot, snapshot = sys.argv[1:4]
problems = []

try:
    page = json.loads(report) if report else {}
except ValueError:
    page = {}
    problems.append(f"sign-in report is no JSON: {report!r}")
if page.get("href") != "drawlark://app/login":
    problems.append(f"sign-in page address: {page.get('href')!r}")
if page.get("heading") != "欢迎回来":
    problems.append(f"sign-in page heading: {page.get('heading')!r}, wanted '欢迎回来'")

def decode(data):
    """Width, height and the pixels (bytes per pixel each) of an 8-bit, non-interlaced PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("no PNG signature")
    pos, header, idat = 8, None, []
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if header is None and kind != b"IHDR":
            raise ValueError("the first chunk is not IHDR")
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    bpp = {0: 1, 2: 3, 4: 2, 6: 4}.get(colour)
    if depth != 8 or bpp is None or interlace != 0:
        raise ValueError(f"unexpected format: depth {depth}, colour type {colour}, interlace {interlace}")
    raw = zlib.decompress(b"".join(idat))
    stride = width * bpp
    if len(raw) != height * (stride + 1):
        raise ValueError(f"{len(raw)} bytes of pixel data for {width} x {height}")
    pixels, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = row[i - bpp] if i >= bpp else 0
            up = previous[i]
            if kind == 1:
                row[i] = (row[i] + left) & 255
            elif kind == 2:
                row[i] = (row[i] + up) & 255
            elif kind == 3:
                row[i] = (row[i] + (left + up) // 2) & 255
            elif kind == 4:
                corner = previous[i - bpp] if i >= bpp else 0
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                row[i] = (row[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
            elif kind != 0:
                raise ValueError(f"filter type {kind} in row {y}")
        pixels.extend(bytes(row[i:i + bpp]) for i in range(0, stride, bpp))
        previous = row
    return width, height, pixels

try:
    width, height, pixels = decode(open(snapshot, "rb").read())
except (OSError, ValueError, TypeError, zlib.error, struct.error) as e:
    problems.append(f"snapshot {snapshot}: {e}")
else:
    if shot != f"{snapshot} {width}x{height}":
        problems.append(f"reported snapshot {shot!r}, the file is {snapshot} {width}x{height}")
    if width < 400 or height < 400:
        problems.append(f"snapshot of {width} x {height}, wanted at least 400 x 400")
    counts = collections.Counter(pixels)
    colour, most = counts.most_common(1)[0]
    print(f"sign-in snapshot: {width} x {height}, {len(counts)} colours, "
          f"the most common {colour.hex()} on {100 * most / len(pixels):.1f}% of the pixels", file=sys.stderr)
    if len(counts) < 32:
        problems.append(f"snapshot of only {len(counts)} colours")
    if most > 0.97 * len(pixels):
        problems.append(f"snapshot almost one flat colour ({colour.hex()} on {most} of {len(pixels)} pixels)")

for p in problems:
    print("  " + p, file=sys.stderr)
sys.exit(1 if problems else 0)
PY
  cp "$snapshot" "$shot_dir/window-sign-in.png" || { fail "copying the sign-in snapshot to $shot_dir"; return; }
  echo "sign-in page screenshot: $shot_dir/window-sign-in.png"
}

# Runs the program once with DRAWLARK_SMOKE_TOKEN=$1, checks its report against the local storage
# value expected from the run before ($2, "null" for none) and, when $3 is "inspect", the sign-in
# page's snapshot and the window.
run_once() {
  local token=$1 expected_before=$2 inspect=$3 line result="" window="" snapshot=""
  [[ "$inspect" == inspect ]] && snapshot="$work/sign-in.png"
  coproc APP {
    DRAWLARK_SMOKE=1 DRAWLARK_SMOKE_TOKEN="$token" DRAWLARK_SMOKE_SNAPSHOT="$snapshot" \
      exec "$bin" 2>"$work/stderr-$token"
  }
  local app_out=${APP[0]} app_in=${APP[1]} app_pid=$APP_PID
  local running=""
  while IFS= read -r -u "$app_out" line; do
    case "$line" in
      "smoke-window "*)
        window=${line#smoke-window }
        running=$(readlink "/proc/$app_pid/exe" || true)
        ;;
      "smoke-result "*) result=${line#smoke-result }; break ;;
      "smoke-error "*) fail "run $token: ${line#smoke-error }"; break ;;
      *) echo "page: $line" >&2 ;;
    esac
  done

  if [[ -n "$result" ]]; then
    printf '%s\n' "$result" >"$work/result-$token.json"
    python3 - "$work/result-$token.json" "$expected_before" "$user_id" "$stored_size" "$stored_sha" \
        "$clip_size" "$clip_range_sha" <<'PY' || fail "run $token: the page's report"
import json, re, sys

out = json.load(open(sys.argv[1]))
expected_before = json.loads(sys.argv[2])
user_id, stored_size, stored_sha, clip_size, clip_range_sha = sys.argv[3:8]
problems = []

def expect(name, actual, wanted):
    if actual != wanted:
        problems.append(f"{name}: got {actual!r}, wanted {wanted!r}")

expect("origin", out.get("origin"), "drawlark://app")
host = out.get("host") or {}
expect("host kind", host.get("kind"), "window")
expect("media base", host.get("mediaBase"), "vexa-asset://localhost/")
if not re.fullmatch(r"http://127\.0\.0\.1:\d+/[0-9a-f]{32,}/vexa-asset/", host.get("videoBase", "")):
    problems.append(f"video base: {host.get('videoBase')!r}")
if "importError" in out:
    problems.append(f"the bridge module did not load: {out['importError']}")
expect("bridge globals", out.get("globals"),
       {"observed": ["__drawlarkEmit", "__drawlarkSettle"], "locked": True})
expect("ping", out.get("ping"), {"ok": True, "payload": "pong"})
expect("unknown command", out.get("unknown"),
       {"ok": False, "payload": 'command no_such"\\command\u2028</script> not found'})
invalid = out.get("invalid") or {}
if invalid.get("ok") is not False or not isinstance(invalid.get("payload"), str) \
        or "sessionId" not in invalid["payload"] or "close_workspace" not in invalid["payload"]:
    problems.append(f"invalid arguments: {invalid!r}")
expect("command error", out.get("appError"),
       {"ok": False, "payload": {"message": "本地工作区暂时无法打开，请重试", "code": "error"}})
acl = "Command plugin:window|set_title not allowed by ACL"
expect("builtin refused in the page", out.get("aclPage"), {"ok": False, "payload": acl})
expect("builtin refused by the host", out.get("aclNative"), {"ok": False, "payload": acl})
expect("builtin name in another case", out.get("aclNativeCase"),
       {"ok": False, "payload": "Command plugin:event|Listen not allowed by ACL"})
expect("event", out.get("event"),
       {"event": "smoke-event", "payload": {"from": "worker", "text": "事件 \u2028 ok"}})
expect("local storage from the run before", out.get("storageBefore"), expected_before)
scheme, loopback = out.get("mediaScheme") or {}, out.get("mediaLoopback") or {}
if "error" in scheme or "error" in loopback or not isinstance(scheme.get("status"), int):
    problems.append(f"media fetches: scheme {scheme!r}, loopback {loopback!r}")
expect("loopback answer equals the scheme's", loopback, scheme)

# Stored media of the cloud account, byte for byte.
stored = out.get("stored") or {}
opened = stored.get("opened") or {}
if opened.get("ok") is not True or not re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}",
                                                    str(stored.get("session"))):
    problems.append(f"open_workspace for {user_id}: {opened!r}")
else:
    whole = {"status": 200, "type": "image/png", "length": stored_size, "range": None,
             "bodyLength": int(stored_size), "sha256": stored_sha}
    expect("stored PNG through the media scheme", stored.get("scheme"), whole)
    expect("stored PNG through the loopback server", stored.get("loopback"), whole)
    two_mib = 2 * 1024 * 1024
    ranged = {"status": 206, "type": "video/mp4", "length": str(two_mib),
              "range": f"bytes 100-{100 + two_mib - 1}/{clip_size}", "bodyLength": two_mib, "sha256": clip_range_sha}
    expect("clip range through the loopback server", stored.get("clipRange"), ranged)
    expect("clip range through the media scheme", stored.get("clipRangeScheme"), ranged)
    played = stored.get("segmentPlay") or {}
    if played.get("played") is not True or played.get("width") != 320 or played.get("height") != 240:
        problems.append(f"a finished segment played through the loopback server: {played!r}")
    expect("a replacement project's view, written as text by its command", stored.get("replacementView"),
           {"ok": True, "payload": {"name": "换人 😀 é", "draft": None, "sourceAvailable": True}})
    expect("closing the workspace", stored.get("closed"), {"ok": True, "payload": None})
    for name in ("unknownSession", "closedScheme", "closedLoopback"):
        answer = stored.get(name) or {}
        if answer.get("status") != 404 or answer.get("bodyLength") != len("not found"):
            problems.append(f"{name}: {answer!r}, wanted 404 not found")

for p in problems:
    print("  " + p, file=sys.stderr)
sys.exit(1 if problems else 0)
PY
  else
    fail "run $token: no report from the page"
  fi

  if [[ -n "$result" ]]; then
    # The loopback media server, straight: a wrong key or a foreign Host is refused.
    python3 - "$work/result-$token.json" <<'PY' || fail "run $token: the loopback server's checks"
import json, re, sys, urllib.error, urllib.request

base = json.load(open(sys.argv[1]))["host"]["videoBase"]
m = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/([0-9a-f]+)/vexa-asset/", base)
port, key = m.group(1), m.group(2)

direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))

def status(url, host=None):
    request = urllib.request.Request(url, headers={"Host": host} if host else {})
    try:
        with direct.open(request) as response:
            return response.status
    except urllib.error.HTTPError as e:
        return e.code

problems = []
for url, host in [(f"http://127.0.0.1:{port}/x{key}/vexa-asset/a.png", None),
                  (f"http://127.0.0.1:{port}/vexa-asset/a.png", None),
                  (base + "a.png", "example.com"),
                  (base + "a.png", f"evil.test:{port}")]:
    if (s := status(url, host)) != 403:
        problems.append(f"{url} (Host {host}) answered {s}, wanted 403")
if (s := status(base + "a.png", f"localhost:{port}")) == 403:
    problems.append("Host localhost:PORT was refused")
for p in problems:
    print("  " + p, file=sys.stderr)
sys.exit(1 if problems else 0)
PY
  fi

  if [[ -n "$snapshot" && -n "$result" ]]; then
    # The sign-in page: its report, then the snapshot written.
    local sign_in="" shot=""
    while IFS= read -r -u "$app_out" line; do
      case "$line" in
        "smoke-sign-in "*) sign_in=${line#smoke-sign-in } ;;
        "smoke-snapshot "*) shot=${line#smoke-snapshot }; break ;;
        "smoke-error "*) fail "run $token: ${line#smoke-error }"; break ;;
        *) echo "page: $line" >&2 ;;
      esac
    done
    if [[ -z "$shot" ]]; then
      fail "run $token: no snapshot of the sign-in page (report: ${sign_in:-none})"
    else
      check_sign_in "$sign_in" "$shot" "$snapshot"
    fi
  fi

  if [[ "$inspect" == inspect ]]; then
    [[ "$running" == "$window_bin" ]] || fail "the window ran in ${running:-no program}, not in $window_bin"
    if [[ -z "$window" ]]; then
      fail "the program named no window"
    else
      local name geometry icon
      name=$(xprop -id "$window" _NET_WM_NAME)
      [[ "$name" == '_NET_WM_NAME(UTF8_STRING) = "VEXA 创作工坊"' ]] || fail "window title: $name"
      geometry=$(xwininfo -id "$window")
      grep -q 'Width: 800$' <<<"$geometry" && grep -q 'Height: 600$' <<<"$geometry" \
        || fail "window size: $(grep -E 'Width|Height' <<<"$geometry" | tr -s ' ' | tr '\n' ' ')"
      icon=$(xprop -id "$window" _NET_WM_ICON)
      grep -q 'Icon (32 x 32)' <<<"$icon" || fail "window icon: $(head -c 200 <<<"$icon")"
      if command -v import >/dev/null; then
        import -window root "$shot_dir/window_host_smoke.png" || fail "screenshot"
      else
        echo "no ImageMagick import: screenshot skipped" >&2
      fi
    fi
  fi

  # Closing standard input closes the window; the program must end cleanly.
  exec {app_in}>&-
  cat <&"$app_out" >&2 || true
  local status=0
  wait "$app_pid" || status=$?
  [[ $status -eq 0 ]] || { fail "run $token ended with status $status"; sed 's/^/  /' "$work/stderr-$token" >&2; }
}

first="first-$RANDOM$RANDOM"
run_once "$first" null inspect
[[ -d "$XDG_DATA_HOME/com.vexa.creator/webview" ]] || fail "no web view data under the data folder"
run_once "second-$RANDOM" "\"$first\"" no

if ((failures)); then
  echo "window host smoke: $failures failure(s)" >&2
  exit 1
fi
echo "window host smoke: ok"
