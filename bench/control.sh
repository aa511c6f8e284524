#!/usr/bin/env bash
# The control round trip against a reference in the same run: `tarnwell status` answered by the
# endpoint itself (the window's renderer is marked reloading, so the host serves the status), one
# new process and one new connection per request, against `redis-cli ping` to a private
# redis-server. Prints both timings and the ratio of their medians.
set -euo pipefail
build=${BUILD:-$(cd "$(dirname "$0")/.." && pwd)/build}
tarnwell="$build/bin/tarnwell"
harness="$build/tests/control_harness"
runs=${RUNS:-300}
for need in "$tarnwell" "$harness"; do
  [ -x "$need" ] || { echo "control.sh: $need is not built" >&2; exit 1; }
done
for tool in hyperfine redis-server redis-cli; do
  command -v "$tool" >/dev/null || { echo "control.sh: $tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d)
app_pid=""
redis_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
  [ -n "$redis_pid" ] && kill "$redis_pid" 2>/dev/null && wait "$redis_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A private redis-server on a free loopback port.
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for _ in $(seq 1 50); do
  port=$((20000 + RANDOM % 40000))
  port_in_use "$port" && continue
  redis-server --bind 127.0.0.1 --port "$port" --save '' --appendonly no --dir "$work" \
    --logfile "$work/redis.log" >/dev/null 2>&1 &
  redis_pid=$!
  for _ in $(seq 1 100); do
    redis-cli -p "$port" ping >/dev/null 2>&1 && break
    sleep 0.05
  done
  redis-cli -p "$port" ping >/dev/null 2>&1 && break
  kill "$redis_pid" 2>/dev/null || true
  wait "$redis_pid" 2>/dev/null || true
  redis_pid=""
done
[ -n "$redis_pid" ] || { echo "control.sh: could not start redis-server" >&2; exit 1; }

# The app stand-in, its only window reloading.
export APPDATA="$work/appdata"
"$harness" --unavailable main --lifetime 900 >/dev/null 2>&1 &
app_pid=$!
for _ in $(seq 1 200); do
  [ -f "$APPDATA/com.morvane.office/cli-control.json" ] && break
  sleep 0.05
done
"$tarnwell" status | grep -q '"statusSource":"native-host"' || { echo "control.sh: no native status" >&2; exit 1; }

# A clean environment for the client: no agent variables of the caller.
hyperfine --shell=none --warmup 20 --runs "$runs" --export-csv "$work/times.csv" \
  -n "tarnwell status" "env -i APPDATA=$APPDATA $tarnwell status" \
  -n "redis-cli ping" "env -i $(command -v redis-cli) -p $port ping"

awk -F, 'NR == 2 { ours = $4 } NR == 3 { theirs = $4 }
  END { printf "control round trip: median %.3f ms, redis-cli ping %.3f ms, ratio %.2f\n",
        ours * 1000, theirs * 1000, ours / theirs }' "$work/times.csv"
