#!/usr/bin/env bash
# "signature.verify" of a package with 50 RSA-2048 CMS signatures, each over the same 10 parts of
# 1 MiB (SHA-256, revocation off), measured inside one process on each side: the service verifies
# the package again and again in one session (timed from the request line to the reply line,
# after the package has been opened), and signature_openssl_verify does the same number of
# equivalent verifications with plain OpenSSL calls in one process (per signature: the CMS
# SignedValue over its Signature.xml with the signer's chain checked against the CA, and SHA-256
# of its 10 parts, the files read again each round). Both are given per signature, as wall time
# (the best run) and as CPU time (user + system, the mean), the latter being the steadier on a
# busy machine, with their ratios.
# Then the digest throughput of compute_digest (signature_digest_bench) against
# `openssl speed -evp` for SHA-256 and SM3 at 16 KiB blocks, the best of several runs of each;
# and the service's time per signature against the floor that this SHA-256 speed sets for the
# 10 MiB each signature protects.
set -euo pipefail
build=${BUILD:-build}
build=$(cd "$build" && pwd)
service="$build/bin/tarnwell-ofd-service"
generator="$build/tests/ofd-signed-package-gen"
digest_bench="$build/benchmarks/signature_digest_bench"
openssl_side="$build/bench-tools/signature_openssl_verify"
signatures=${SIG_BENCH_SIGNATURES:-50}
runs=${SIG_BENCH_RUNS:-5}
for tool in openssl unzip python3; do
  command -v "$tool" >/dev/null || { echo "signature_verify: $tool is missing, skipped"; exit 0; }
done
[ -x "$service" ] && [ -x "$generator" ] && [ -x "$openssl_side" ] ||
  { echo "signature_verify: build the service, ofd-signed-package-gen and signature_openssl_verify first"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$generator" "$work/gen" "$signatures"
mkdir -p "$work/tree" "$work/state" "$work/input" "$work/resources"
(cd "$work/tree" && unzip -q "$work/gen/signed.ofd")
echo "signature_verify: $signatures signatures, $(stat -c %s "$work/gen/signed.ofd") bytes"

# ---- the service ----------------------------------------------------------------------------
service_seconds=$(python3 - "$service" "$work" "$signatures" "$runs" <<'EOF'
import base64, json, os, secrets, subprocess, sys, time
service, work, signatures, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
proc = subprocess.Popen([service, "--state-dir", f"{work}/state", "--input-dir", f"{work}/input",
                         "--resource-dir", f"{work}/resources"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
def call(method, params):
    proc.stdin.write((json.dumps({"id": 1, "method": method, "params": params}) + "\n").encode())
    proc.stdin.flush()
    reply = json.loads(proc.stdout.readline())
    if "error" in reply:
        sys.exit(f"signature_verify: {method} failed: {reply['error']}")
    return reply["result"]
ca = base64.b64encode(open(f"{work}/gen/ca.pem", "rb").read()).decode()
call("trust.import", {"certificate": ca})
call("trust.configure", {"systemRoots": False, "onlineRevocation": False, "requireRevocation": False})
upload = secrets.token_hex(24)
os.link(f"{work}/gen/signed.ofd", f"{work}/input/{upload}")
document = call("upload.accept", {"inputId": upload, "meta": {"kind": "document"}})["id"]
params = {"documentId": document, "jobId": "bench"}
call("signature.verify", params)  # warm-up
ticks = os.sysconf("SC_CLK_TCK")
def cpu():
    fields = open(f"/proc/{proc.pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks  # utime, stime
walls, cpus = [], []
for _ in range(runs):
    start, start_cpu = time.perf_counter(), cpu()
    report = call("signature.verify", params)
    walls.append(time.perf_counter() - start)
    cpus.append(cpu() - start_cpu)
    trusted = [s for s in report["signatures"] if s["trust"] == "trusted"]
    if len(trusted) != signatures:
        sys.exit(f"signature_verify: {len(trusted)} of {signatures} signatures trusted")
proc.stdin.close()
proc.wait()
print(min(walls), sum(cpus) / len(cpus))
EOF
)

# ---- OpenSSL in one process -------------------------------------------------------------------
openssl_seconds=$("$openssl_side" "$work/tree" "$work/gen/ca.pem" "$signatures" "$runs")

echo "$service_seconds" >"$work/service.txt"
python3 - "$signatures" $service_seconds $openssl_seconds <<'EOF'
import sys
signatures = int(sys.argv[1])
service_wall, service_cpu, openssl_wall, openssl_cpu = map(float, sys.argv[2:6])
ms = lambda seconds: f"{seconds * 1000 / signatures:.2f} ms"
print(f"signature_verify: per signature, wall: service {ms(service_wall)}, OpenSSL in one process "
      f"{ms(openssl_wall)}, ratio {service_wall / openssl_wall:.2f}")
print(f"signature_verify: per signature, CPU: service {ms(service_cpu)}, OpenSSL in one process "
      f"{ms(openssl_cpu)}, ratio {service_cpu / openssl_cpu:.2f}")
EOF

# ---- digest throughput -----------------------------------------------------------------------
if [ ! -x "$digest_bench" ]; then
  echo "signature_verify: $digest_bench is not built, digest throughput skipped"
  exit 0
fi
"$digest_bench" --benchmark_filter='BM_Digest(Sha256|Sm3)/16384' --benchmark_min_time=1 \
  --benchmark_repetitions=3 --benchmark_format=json >"$work/digest.json" 2>/dev/null
for algorithm in sha256 sm3; do
  for run in 1 2 3; do
    openssl speed -evp "$algorithm" -bytes 16384 -seconds 1 2>/dev/null | tail -n 1 >>"$work/speed-$algorithm.txt"
  done
done
python3 - "$work" "$signatures" <<'EOF'
import json, sys
work, signatures = sys.argv[1], int(sys.argv[2])
ours = {}
for b in json.load(open(f"{work}/digest.json"))["benchmarks"]:
    if b.get("run_type", "iteration") == "iteration":
        ours[b["run_name"]] = max(ours.get(b["run_name"], 0), b["bytes_per_second"])
for algorithm, name in (("sha256", "BM_DigestSha256/16384"), ("sm3", "BM_DigestSm3/16384")):
    theirs = max(float(line.split()[-1].rstrip("k")) * 1000 for line in open(f"{work}/speed-{algorithm}.txt"))
    print(f"signature_verify: {algorithm} compute_digest {ours[name] / 1e6:.0f} MB/s, openssl speed "
          f"{theirs / 1e6:.0f} MB/s, ratio {ours[name] / theirs:.2f}")
sha256 = max(float(line.split()[-1].rstrip("k")) * 1000 for line in open(f"{work}/speed-sha256.txt"))
service_wall = float(open(f"{work}/service.txt").read().split()[0])
protected = 10 * 1048576  # bytes each signature protects
print(f"signature_verify: per signature, service {service_wall * 1000 / signatures:.2f} ms against "
      f"{protected / sha256 * 1000:.2f} ms for SHA-256 of 10 MiB at openssl speed, "
      f"ratio {service_wall / signatures / (protected / sha256):.2f}")
EOF
