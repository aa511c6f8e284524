#!/usr/bin/env bash
# make_run_test.sh SOURCE BUILD: `make run` builds the target "programs" and nothing more, and
# that target links the three programs (and the build tool that embeds the web application) and
# zips the OFD fixtures, but compiles no test, benchmark or fuzz target.
set -euo pipefail
src=$1
build=$2
fail() { echo "make run: $*" >&2; exit 1; }

# What `make run` would do, without doing it.
plan=$(env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make --no-print-directory -s -C "$src" -n run ARGS=)
grep -Eq '^cmake --build build -j [0-9]+ --target programs$' <<<"$plan" ||
  fail "does not build the target \"programs\":"$'\n'"$plan"
if grep -Eq '^cmake --build build( -j [0-9]+)?$' <<<"$plan"; then
  fail "builds the whole tree:"$'\n'"$plan"
fi

if [ ! -f "$build/build.ninja" ]; then
  echo "make run: $build is not a Ninja build; the target's contents are not checked" >&2
  exit 77
fi
commands=$(ninja -C "$build" -t commands programs) || fail "the build has no target \"programs\""
# The programs it links (objects and the precompiled header aside): the three and the embedder.
linked=$(grep -oE ' -o [^ ]+' <<<"$commands" | awk '{print $2}' | grep -vE '\.(o|gch)$' | sort -u | tr '\n' ' ')
[ "$linked" = "bin/tarnwell bin/tarnwell-app bin/tarnwell-embed bin/tarnwell-ofd-service " ] ||
  fail "\"programs\" links these programs: $linked"
grep -q 'tests/ofd-fixtures/basic\.ofd' <<<"$commands" || fail "\"programs\" does not zip the OFD fixtures"
if extra=$(grep -E '_test\.cpp|_probe\.cpp|/bench/|/fuzz/' <<<"$commands"); then
  fail "\"programs\" compiles tests, benchmarks or fuzz targets:"$'\n'"$(head -5 <<<"$extra")"
fi
echo "make run builds $(wc -l <<<"$commands") steps, linking $linked"
