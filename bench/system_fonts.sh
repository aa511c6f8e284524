#!/usr/bin/env bash
# The installed-font catalogue build against fc-scan over the same folder of real fonts (every
# .ttf/.otf/.ttc/.otc under /usr/share/fonts, copied into a scratch folder): wall time with
# hyperfine and instruction counts with callgrind, each with its ratio.
set -euo pipefail
build=${BUILD:-build}
probe="$build/bin/font_catalogue_probe"
[ -x "$probe" ] || { echo "system_fonts: $probe is missing; build first" >&2; exit 1; }
command -v fc-scan >/dev/null || { echo "system_fonts: fc-scan is missing" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fonts="$work/fonts"
mkdir -p "$fonts"
while IFS= read -r -d '' file; do
  rel=${file#/usr/share/fonts/}
  mkdir -p "$fonts/$(dirname "$rel")"
  cp "$file" "$fonts/$rel"
done < <(find /usr/share/fonts -type f \( -iname '*.ttf' -o -iname '*.otf' -o -iname '*.ttc' -o -iname '*.otc' \) -print0)
files=$(find "$fonts" -type f | wc -l)
faces=$("$probe" list "$fonts" | grep -o '"id":' | wc -l)
echo "system_fonts: $files font files, $faces faces listed"

if command -v hyperfine >/dev/null; then
  hyperfine --warmup 2 --runs 15 --style basic --export-json "$work/times.json" \
    -n catalogue "$probe list $fonts" \
    -n fc-scan "fc-scan --format '%{postscriptname}\n' $fonts"
  /usr/bin/python3 - "$work/times.json" <<'PY'
import json, sys
runs = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
print(f"system_fonts: time catalogue {runs['catalogue'] * 1000:.2f} ms, fc-scan "
      f"{runs['fc-scan'] * 1000:.2f} ms, fc-scan / catalogue = {runs['fc-scan'] / runs['catalogue']:.1f}")
PY
else
  echo "system_fonts: hyperfine is missing; no timings"
fi

if command -v valgrind >/dev/null; then
  instructions() {
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$@" >/dev/null 2>"$work/callgrind.log"
    awk '/^(summary|totals):/ { print $2; exit }' "$work/callgrind.out"
  }
  ours=$(instructions "$probe" list "$fonts")
  theirs=$(instructions fc-scan --format '%{postscriptname}\n' "$fonts")
  echo "system_fonts: instructions catalogue $ours, fc-scan $theirs," \
    "fc-scan / catalogue = $(awk -v a="$theirs" -v b="$ours" 'BEGIN { printf "%.1f", a / b }')"
else
  echo "system_fonts: valgrind is missing; no instruction counts"
fi
