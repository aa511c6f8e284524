#!/usr/bin/env bash
# A cache hit of a 20 MiB downloadable font (the whole file read and its size and SHA-256
# proven) against sha256sum of the same file, both as whole processes timed with hyperfine. The
# same two on a 1-byte file give each program's start-up, so the script also prints the ratio of
# the work itself.
set -euo pipefail
build=${BUILD:-build}
probe="$build/bin/font_cache_probe"
[ -x "$probe" ] || { echo "font_cache: $probe is missing; build first" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "font_cache: hyperfine is missing; no timings"; exit 0; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cached() {  # SIZE SOURCE: a cache file named by its digest; prints its path and digest
  head -c "$1" "$2" > "$work/font"
  local digest
  digest=$(sha256sum "$work/font" | cut -d' ' -f1)
  mv "$work/font" "$work/$digest.font"
  echo "$work/$digest.font $digest"
}
read -r big big_digest < <(cached 20971520 /dev/urandom)
read -r small small_digest < <(cached 1 /dev/zero)
"$probe" "$big" "$big_digest" 20971520 >/dev/null

hyperfine -N --warmup 5 --runs 40 --style basic --export-json "$work/times.json" \
  -n cache-hit "$probe $big $big_digest 20971520" \
  -n sha256sum "sha256sum $big" \
  -n cache-hit-start "$probe $small $small_digest 1" \
  -n sha256sum-start "sha256sum $small"
/usr/bin/python3 - "$work/times.json" <<'PY'
import json, sys
runs = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
mean = {k: v["mean"] * 1000 for k, v in runs.items()}
median = {k: v["median"] * 1000 for k, v in runs.items()}
print(f"font_cache: 20 MiB cache hit {mean['cache-hit']:.1f} ms, sha256sum {mean['sha256sum']:.1f} ms (means); "
      f"cache hit / sha256sum = {mean['cache-hit'] / mean['sha256sum']:.2f} by means, "
      f"{median['cache-hit'] / median['sha256sum']:.2f} by medians (target <= 1.1)")
ours = median["cache-hit"] - median["cache-hit-start"]
theirs = median["sha256sum"] - median["sha256sum-start"]
print(f"font_cache: without start-up ({median['cache-hit-start']:.1f} ms and {median['sha256sum-start']:.1f} ms): "
      f"{ours:.1f} ms against {theirs:.1f} ms, ratio {ours / theirs:.2f}")
PY
