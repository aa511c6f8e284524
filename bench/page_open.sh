#!/usr/bin/env bash
# `tarnwell open` of a 60 MiB file that is no OFD document against a small one, through the real
# app and its page in WebKitGTK under a private Xvfb. Each open makes a new tab (the one before is
# closed first), so both include the new window; the large file must cost no more than a read of
# its first byte. Prints both timings (hyperfine) and the ratio of their medians (goal: at most
# 1.5).
set -euo pipefail
bench=page_open
source "$(dirname "$0")/lib/windowed_app.sh"
runs=${PAGE_OPEN_RUNS:-10}
windowed_app_prepare "$@"

printf 'small' >"$work/small.docx"
head -c $((60 * 1048576)) /dev/urandom >"$work/large.docx"

windowed_app_start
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
