#!/usr/bin/env bash
# run_benchmarks_test.sh SOURCE: scripts/run-benchmarks (what `make bench` runs) runs every
# benchmark program and script of a fake build, also past one that fails; it names the failures
# at the end and exits non-zero, and exits 0 when all pass.
set -euo pipefail
src=$1
fail() { echo "run-benchmarks: $*" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build/benchmarks" "$work/scripts" "$work/ran"
program() {  # program NAME STATUS
  printf '#!/bin/sh\ntouch "%s/ran/%s"\nexit %s\n' "$work" "$1" "$2" >"$work/build/benchmarks/$1"
  chmod +x "$work/build/benchmarks/$1"
}
script() {  # script NAME STATUS: records the BUILD it was given
  printf 'set -e\nprintf %%s "$BUILD" >"%s/ran/%s"\nexit %s\n' "$work" "$1" "$2" >"$work/scripts/$1"
}
program a_fails 3
program b_passes 0
printf 'not a program\n' >"$work/build/benchmarks/notes.txt"
script a_fails.sh 143
script b_passes.sh 0

status=0
out=$(cd "$work" && "$src/scripts/run-benchmarks" build scripts 2>&1) || status=$?
[ "$status" -ne 0 ] || fail "exits 0 though two benchmarks failed:"$'\n'"$out"
for name in a_fails b_passes a_fails.sh b_passes.sh; do
  [ -e "$work/ran/$name" ] || fail "did not run $name:"$'\n'"$out"
done
[ "$(cat "$work/ran/b_passes.sh")" = "$work/build" ] || fail "gave the scripts BUILD=$(cat "$work/ran/b_passes.sh")"
last=$(tail -n 1 <<<"$out")
[ "$last" = "run-benchmarks: 2 of 4 benchmarks failed: a_fails (status 3) a_fails.sh (status 143)" ] ||
  fail "does not end naming the failures:"$'\n'"$out"

rm -f "$work/build/benchmarks/a_fails" "$work/scripts/a_fails.sh" "$work/ran"/*
out=$("$src/scripts/run-benchmarks" "$work/build" "$work/scripts" 2>&1) || fail "fails though all passed:"$'\n'"$out"
[ -e "$work/ran/b_passes" ] && [ -e "$work/ran/b_passes.sh" ] || fail "did not run both:"$'\n'"$out"
echo "run-benchmarks goes on past failures and names them"
