#!/usr/bin/env bash
# The revocation check of one certificate, inside a private network namespace where a real
# `openssl ocsp` responder listens on 198.52.0.1:80:
#   - online, whole processes: ofd-revocation-probe with an empty cache against
#     `openssl ocsp -issuer … -cert … -url …` over the same responder (hyperfine, median wall
#     time), with each program's bare start beside it;
#   - online, as the service does it: one long-running process making many checks, each with an
#     emptied cache (the service loads its libraries once), against `openssl ocsp` with and
#     without its own start;
#   - cache hit: the mean time of one check answered from a warm cache, inside one process.
# Runs as root (`unshare -n`) or through a user namespace (`unshare -rn`); skips when neither is
# permitted.
set -euo pipefail
build=${BUILD:-build}
build=$(cd "$build" && pwd)
probe="$build/tests/ofd-revocation-probe"
[ -x "$probe" ] || { echo "revocation: $probe is missing; build first" >&2; exit 1; }
for tool in hyperfine openssl python3; do
  command -v "$tool" >/dev/null || { echo "revocation: $tool is missing, skipped"; exit 0; }
done
ip=$(command -v ip || echo /usr/sbin/ip)
[ -x "$ip" ] || { echo "revocation: ip (iproute2) is missing, skipped"; exit 0; }

if [ -z "${REVOCATION_BENCH_INSIDE:-}" ]; then
  export REVOCATION_BENCH_INSIDE=1
  for flags in -n -rn; do
    if unshare $flags true 2>/dev/null; then exec unshare $flags bash "$0" "$@"; fi
  done
  echo "revocation: network namespaces are not permitted here, skipped"
  exit 0
fi

"$ip" link set lo up
"$ip" addr add 198.52.0.1/32 dev lo

work=$(mktemp -d)
responder_pid=""
# The responder ends by the signal, so its status is not the script's.
cleanup() {
  if [ -n "$responder_pid" ]; then
    kill "$responder_pid" 2>/dev/null || true
    wait "$responder_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# A CA (ECDSA P-256) with one certificate that names the responder.
cat >ext.cnf <<'EOF'
[req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
authorityKeyIdentifier = keyid
authorityInfoAccess = OCSP;URI:http://198.52.0.1/
EOF
openssl req -new -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
  -subj "/CN=Bench CA" -days 30 -config ext.cnf -extensions ca 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr \
  -subj "/CN=Bench signer" -config ext.cnf 2>/dev/null
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 4660 -days 30 -out leaf.pem \
  -extfile ext.cnf -extensions leaf 2>/dev/null
mkdir -p db/new && : >db/index.txt
cat >ca.cnf <<EOF
[ca]
default_ca = d
[d]
database = $work/db/index.txt
new_certs_dir = $work/db/new
certificate = $work/ca.pem
private_key = $work/ca.key
default_md = sha256
policy = p
[p]
commonName = optional
EOF
openssl ca -batch -config ca.cnf -valid leaf.pem >/dev/null 2>&1

openssl ocsp -index db/index.txt -CA ca.pem -rsigner ca.pem -rkey ca.key -port 80 -nmin 60 -ignore_err \
  >responder.out 2>/dev/null &
responder_pid=$!
for _ in $(seq 1 100); do grep -q ACCEPT responder.out 2>/dev/null && break; sleep 0.05; done
grep -q ACCEPT responder.out || { echo "revocation: the OCSP responder did not start" >&2; exit 1; }

check=("$probe" --cert leaf.pem --issuer ca.pem --anchor ca.pem --cache "$work/cache")
online=$("${check[@]}")
case "$online" in
  *'"status":"good"'*) ;;
  *) echo "revocation: the online check did not answer good: $online" >&2; exit 1 ;;
esac
openssl ocsp -issuer ca.pem -cert leaf.pem -url http://198.52.0.1/ -CAfile ca.pem >/dev/null 2>&1 ||
  { echo "revocation: openssl ocsp failed against the responder" >&2; exit 1; }

runs=${REVOCATION_BENCH_RUNS:-40}
openssl_check="openssl ocsp -issuer ca.pem -cert leaf.pem -url http://198.52.0.1/ -CAfile ca.pem"
# Whole processes, each with its bare start beside it (the probe ends right after loading its
# libraries; `openssl version`): the probe loads libcurl with its many libraries at every start,
# which a long-running service pays once.
hyperfine -N --warmup 3 --runs "$runs" --style basic --export-json "$work/online.json" \
  --prepare "rm -rf $work/cache" \
  -n tarnwell "${check[*]}" \
  -n openssl "$openssl_check" \
  -n tarnwell-start "$probe --start-only" \
  -n openssl-start "openssl version"

# One process, many checks: each online with an emptied cache, then each from the warm cache.
# Storing an online answer flushes it to the disk; the same checks with the cache on a memory
# file system show what that flush costs.
per_online=$("${check[@]}" --repeat 200 --cold 2>&1 >/dev/null | sed -E 's/.*, ([0-9.]+) us each/\1/')
per_online_memory=nan
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  memory_cache=$(mktemp -d /dev/shm/revocation-bench-XXXXXX)
  per_online_memory=$("$probe" --cert leaf.pem --issuer ca.pem --anchor ca.pem --cache "$memory_cache/cache" \
    --repeat 200 --cold 2>&1 >/dev/null | sed -E 's/.*, ([0-9.]+) us each/\1/')
  rm -rf "$memory_cache"
fi
"${check[@]}" >/dev/null
per_cached=$("${check[@]}" --offline --repeat 2000 2>&1 >/dev/null | sed -E 's/.*, ([0-9.]+) us each/\1/')

python3 - "$work" "$per_online" "$per_cached" "$per_online_memory" <<'PY'
import json, sys
work = sys.argv[1]
per_online, per_cached, per_online_memory = (float(v) / 1000 for v in sys.argv[2:5])
t = {r["command"]: r["median"] * 1000 for r in json.load(open(f"{work}/online.json"))["results"]}
openssl_work = t["openssl"] - t["openssl-start"]
print(f"revocation: whole process (median): probe {t['tarnwell']:.2f} ms, openssl ocsp {t['openssl']:.2f} ms, "
      f"ratio {t['tarnwell'] / t['openssl']:.2f}; bare starts: probe {t['tarnwell-start']:.2f} ms, "
      f"openssl {t['openssl-start']:.2f} ms")
probe_work = t["tarnwell"] - t["tarnwell-start"]
print(f"revocation: the check without the starts: probe {probe_work:.2f} ms, openssl ocsp {openssl_work:.2f} ms, "
      f"ratio {probe_work / openssl_work:.2f}")
print(f"revocation: online check in a running process {per_online:.3f} ms (cache on a memory file system "
      f"{per_online_memory:.3f} ms): ratio to openssl ocsp {per_online / t['openssl']:.2f}, to openssl ocsp "
      f"without its start ({openssl_work:.2f} ms) {per_online / openssl_work:.2f} (target <= 1.10)")
print(f"revocation: cache hit {per_cached:.3f} ms per check (target < 1 ms)")
PY
