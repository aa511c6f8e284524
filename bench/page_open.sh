#!/usr/bin/env bash
# `tarnwell open` of a 60 MiB file that is no OFD document against a small one, through the real
# app and its page in WebKitGTK under a private Xvfb. Each open makes a new tab (the one before is
# closed first), so both include the new window; the large file must cost no more than a read of
# its first byte. Prints both timings (hyperfine) and the ratio of their medians (goal: at most
# 1.5).
set -euo pipefail
build=${BUILD:-$(cd "$(dirname "$0")/.." && pwd)/build}
root=$(cd "$(dirname "$0")/.." && pwd)
app="$build/bin/tarnwell-app"
tarnwell="$build/bin/tarnwell"
runs=${PAGE_OPEN_RUNS:-10}
for need in "$app" "$tarnwell"; do
  [ -x "$need" ] || { echo "page_open: $need is not built" >&2; exit 1; }
done
for tool in hyperfine Xvfb python3; do
  command -v "$tool" >/dev/null || { echo "page_open: $tool is missing, skipped"; exit 0; }
done
# A display of its own: the script runs itself again under scripts/with-display.
if [ -z "${PAGE_OPEN_DISPLAY:-}" ]; then
  PAGE_OPEN_DISPLAY=1 exec "$root/scripts/with-display" bash "$0" "$@"
fi

work=$(mktemp -d)
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/runtime" "$work/appdata" "$work/home"
chmod 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime" APPDATA="$work/appdata" HOME="$work/home" TARNWELL_HEADLESS=0
printf 'small' >"$work/small.docx"
head -c $((60 * 1048576)) /dev/urandom >"$work/large.docx"

"$app" >"$work/app.log" 2>&1 &
app_pid=$!
for _ in $(seq 1 600); do
  "$tarnwell" status 2>/dev/null | grep -q '"tabs"' && break
  sleep 0.1
done
"$tarnwell" status | grep -q '"tabs"' || { cat "$work/app.log" >&2; echo "page_open: the page never answered" >&2; exit 1; }
"$tarnwell" open --path "$work/large.docx" >/dev/null || { echo "page_open: the large file did not open" >&2; exit 1; }

# Before each timed open the tab of the one before goes.
hyperfine --show-output --warmup 1 --runs "$runs" --export-json "$work/times.json" \
  --prepare "$tarnwell close >/dev/null 2>&1 || true" \
  -n small "$tarnwell open --path $work/small.docx" \
  -n large "$tarnwell open --path $work/large.docx"

python3 - "$work/times.json" <<'PY'
import json, sys
times = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
print(f"page_open: median small {times['small'] * 1000:.0f} ms, 60 MiB {times['large'] * 1000:.0f} ms, "
      f"ratio {times['large'] / times['small']:.2f} (goal at most 1.5)")
PY
