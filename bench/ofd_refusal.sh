#!/usr/bin/env bash
# `tarnwell open` of a 40 MiB file named .ofd that is no ZIP archive against a 1 KiB one, through
# the real app and its page in WebKitGTK under a private Xvfb. Both are refused (no tab); the
# page looks at the first bytes, so the large one must cost no more than the small one. Prints
# both timings (hyperfine) and the ratio of their medians (goal: at most 1.5).
set -euo pipefail
bench=ofd_refusal
source "$(dirname "$0")/lib/windowed_app.sh"
runs=${OFD_REFUSAL_RUNS:-10}
windowed_app_prepare "$@"

# Random bytes whose first two are not "PK": no ZIP archive, whatever the rest holds.
{ printf 'xx'; head -c $((1024 - 2)) /dev/urandom; } >"$work/small.ofd"
{ printf 'xx'; head -c $((40 * 1048576 - 2)) /dev/urandom; } >"$work/large.ofd"

windowed_app_start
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
