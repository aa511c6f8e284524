#!/usr/bin/env bash
# A cache hit of a 20 MiB downloadable font (the whole file read and its size and SHA-256
# proven) against sha256sum of the same file: wall time with hyperfine, and the ratio.
set -euo pipefail
build=${BUILD:-build}
probe="$build/bin/font_cache_probe"
[ -x "$probe" ] || { echo "font_cache: $probe is missing; build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 20971520 /dev/urandom > "$work/font"
digest=$(sha256sum "$work/font" | cut -d' ' -f1)
file="$work/$digest.font"
mv "$work/font" "$file"
"$probe" "$file" "$digest" 20971520 >/dev/null

if command -v hyperfine >/dev/null; then
  hyperfine --warmup 3 --runs 30 --style basic --export-json "$work/times.json" \
    -n cache-hit "$probe $file $digest 20971520" \
    -n sha256sum "sha256sum $file"
  /usr/bin/python3 - "$work/times.json" <<'PY'
import json, sys
runs = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
print(f"font_cache: cache hit {runs['cache-hit'] * 1000:.2f} ms, sha256sum {runs['sha256sum'] * 1000:.2f} ms, "
      f"cache hit / sha256sum = {runs['cache-hit'] / runs['sha256sum']:.2f} (target <= 1.1)")
PY
else
  echo "font_cache: hyperfine is missing; no timings"
fi
