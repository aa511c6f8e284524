#!/usr/bin/env bash
# `tarnwell open` of a 40 MiB file named .ofd that is no ZIP archive against a 1 KiB one, through
# the real app and its page in WebKitGTK under a private Xvfb. Both are refused (no tab); the
# page looks at the first bytes, so the large one must cost no more than the small one. Prints
# both timings (hyperfine) and the ratio of their medians (goal: at most 1.5).
set -euo pipefail
build=${BUILD:-$(cd "$(dirname "$0")/.." && pwd)/build}
root=$(cd "$(dirname "$0")/.." && pwd)
app="$build/bin/tarnwell-app"
tarnwell="$build/bin/tarnwell"
runs=${OFD_REFUSAL_RUNS:-10}
for need in "$app" "$tarnwell"; do
  [ -x "$need" ] || { echo "ofd_refusal: $need is not built" >&2; exit 1; }
done
for tool in hyperfine Xvfb python3; do
  command -v "$tool" >/dev/null || { echo "ofd_refusal: $tool is missing, skipped"; exit 0; }
done
# A display of its own: the script runs itself again under scripts/with-display.
if [ -z "${OFD_REFUSAL_DISPLAY:-}" ]; then
  OFD_REFUSAL_DISPLAY=1 exec "$root/scripts/with-display" bash "$0" "$@"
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
# Random bytes whose first two are not "PK": no ZIP archive, whatever the rest holds.
{ printf 'xx'; head -c $((1024 - 2)) /dev/urandom; } >"$work/small.ofd"
{ printf 'xx'; head -c $((40 * 1048576 - 2)) /dev/urandom; } >"$work/large.ofd"

"$app" >"$work/app.log" 2>&1 &
app_pid=$!
for _ in $(seq 1 600); do
  "$tarnwell" status 2>/dev/null | grep -q '"tabs"' && break
  sleep 0.1
done
"$tarnwell" status | grep -q '"tabs"' || { cat "$work/app.log" >&2; echo "ofd_refusal: the page never answered" >&2; exit 1; }
for f in small large; do
  if "$tarnwell" open --path "$work/$f.ofd" >/dev/null 2>"$work/$f.err"; then
    echo "ofd_refusal: $f.ofd was opened" >&2
    exit 1
  fi
  grep -q '"OpenFailed"' "$work/$f.err" || { cat "$work/$f.err" >&2; echo "ofd_refusal: $f.ofd was not refused" >&2; exit 1; }
done

hyperfine --ignore-failure --warmup 1 --runs "$runs" --export-json "$work/times.json" \
  -n small "$tarnwell open --path $work/small.ofd" \
  -n large "$tarnwell open --path $work/large.ofd"

python3 - "$work/times.json" <<'PY'
import json, sys
times = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
print(f"ofd_refusal: median 1 KiB {times['small'] * 1000:.0f} ms, 40 MiB {times['large'] * 1000:.0f} ms, "
      f"ratio {times['large'] / times['small']:.2f} (goal at most 1.5)")
PY
