# Sourced by the benchmarks that time `tarnwell` against the real app and its page in WebKitGTK
# under a private Xvfb. The sourcing script sets `bench` (its name in messages) and, before it
# calls windowed_app_prepare "$@", nothing else: this sets `build`, `root`, `app`, `tarnwell` and
# `work` (a private folder removed at exit, with the app's per-user folders in it).
build=${BUILD:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
app="$build/bin/tarnwell-app"
tarnwell="$build/bin/tarnwell"

# Checks what the benchmark needs, then runs the script again under a display of its own; there,
# makes `work` and the environment that keeps the app's files in it.
windowed_app_prepare() {
  local need tool
  for need in "$app" "$tarnwell"; do
    [ -x "$need" ] || { echo "$bench: $need is not built" >&2; exit 1; }
  done
  for tool in hyperfine Xvfb python3; do
    command -v "$tool" >/dev/null || { echo "$bench: $tool is missing, skipped"; exit 0; }
  done
  if [ -z "${WINDOWED_BENCH_DISPLAY:-}" ]; then
    WINDOWED_BENCH_DISPLAY=1 exec "$root/scripts/with-display" bash "$0" "$@"
  fi
  work=$(mktemp -d)
  app_pid=""
  trap windowed_app_cleanup EXIT
  mkdir -p "$work/runtime" "$work/appdata" "$work/home"
  chmod 700 "$work/runtime"
  export XDG_RUNTIME_DIR="$work/runtime" APPDATA="$work/appdata" HOME="$work/home" TARNWELL_HEADLESS=0
}

# Ends the app (its end is not the script's status) and removes `work`.
windowed_app_cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
  rm -rf "$work"
}

# Starts the app and waits, a minute at most, until its page answers `status`.
windowed_app_start() {
  "$app" >"$work/app.log" 2>&1 &
  app_pid=$!
  for _ in $(seq 1 600); do
    "$tarnwell" status 2>/dev/null | grep -q '"tabs"' && break
    sleep 0.1
  done
  "$tarnwell" status | grep -q '"tabs"' || { cat "$work/app.log" >&2; echo "$bench: the page never answered" >&2; exit 1; }
}
