#!/usr/bin/env bash
# Resident memory (KiB) of the idle window host under Xvfb: the program's own process and, since
# the page lives in WebKit's helper processes, the sum over its process tree.
#   bench/window_rss.sh build/drawlark
set -euo pipefail
bin="${1:-build/drawlark}"
tmp="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
export HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" XDG_CONFIG_HOME="$tmp/config"
xvfb-run -a "$bin" >/dev/null 2>&1 &
pid=$!
sleep 8
main="$(pgrep -f -n "^$bin\$" || true)"
if [[ -z "$main" ]]; then echo "the window host did not start" >&2; exit 1; fi
own=$(awk '/VmRSS/{print $2}' "/proc/$main/status")
tree=0
for p in $main $(pgrep -P "$main" || true) $(for c in $(pgrep -P "$main" || true); do pgrep -P "$c" || true; done); do
  v=$(awk '/VmRSS/{print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
  tree=$((tree + ${v:-0}))
done
echo "window host idle VmRSS: own ${own} KiB, with WebKit processes ${tree} KiB"
