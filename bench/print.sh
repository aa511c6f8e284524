#!/usr/bin/env bash
# The print path into a PDF file (load, fit to the sheet, render every page through the print
# operation) against pdftocairo -pdf of the same 100-page document: wall time with hyperfine and
# the ratio print path / pdftocairo.
set -euo pipefail
build=${BUILD:-build}
probe="$build/bin/print_export_probe"
[ -x "$probe" ] || { echo "print: $probe is missing; build first" >&2; exit 1; }
command -v pdftocairo >/dev/null || { echo "print: pdftocairo is missing" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "print: hyperfine is missing; no timings"; exit 0; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$probe" make 100 "$work/in.pdf"
echo "print: a document of 100 US Letter pages, $(stat -c %s "$work/in.pdf") bytes"

hyperfine --warmup 2 --runs 15 --style basic --export-json "$work/times.json" \
  -n print-path "$probe export $work/in.pdf $work/print.pdf" \
  -n pdftocairo "pdftocairo -pdf $work/in.pdf $work/cairo.pdf"
/usr/bin/python3 - "$work/times.json" <<'PY'
import json, sys
runs = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
print(f"print: time print path {runs['print-path'] * 1000:.1f} ms, pdftocairo {runs['pdftocairo'] * 1000:.1f} ms, "
      f"print path / pdftocairo = {runs['print-path'] / runs['pdftocairo']:.2f}")
PY
