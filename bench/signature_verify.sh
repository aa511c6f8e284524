#!/usr/bin/env bash
# "signature.verify" of a package with 50 RSA-2048 CMS signatures, each over the same 10 parts of
# 1 MiB (SHA-256, revocation off), against a shell loop doing the same work with openssl: per
# signature one `openssl cms -verify -binary -noverify` of its SignedValue over its Signature.xml
# and one `openssl dgst -sha256` of its 10 parts. The loop's process starts are timed apart and
# taken out: the same loop with `openssl dgst -sha256 /dev/null` in place of the digests (the
# `cms -verify` runs stay, so the loop's one RSA check and descriptor digest per signature are
# taken out with them, to the loop's advantage). The service is timed from the request line to
# the reply line, after the package has been opened. Both are given as wall time (the best run)
# and as CPU time (user + system, the mean), the latter being the steadier on a busy machine.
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
signatures=${SIG_BENCH_SIGNATURES:-50}
runs=${SIG_BENCH_RUNS:-5}
for tool in hyperfine openssl unzip python3 base64; do
  command -v "$tool" >/dev/null || { echo "signature_verify: $tool is missing, skipped"; exit 0; }
done
[ -x "$service" ] && [ -x "$generator" ] || { echo "signature_verify: build the service and ofd-signed-package-gen first"; exit 1; }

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

# ---- the openssl loop -------------------------------------------------------------------------
cat >"$work/loop.sh" <<EOF
#!/usr/bin/env bash
set -euo pipefail
for ((i = 0; i < $signatures; i++)); do
  openssl cms -verify -binary -noverify -inform DER -in "$work/tree/Doc_0/Signs/Sign_\$i/SignedValue.dat" \
    -content "$work/tree/Doc_0/Signs/Sign_\$i/Signature.xml" -out /dev/null 2>/dev/null
  openssl dgst -sha256 "$work"/tree/Doc_0/Res/data_*.bin >/dev/null
done
EOF
cat >"$work/starts.sh" <<EOF
#!/usr/bin/env bash
set -euo pipefail
for ((i = 0; i < $signatures; i++)); do
  openssl cms -verify -binary -noverify -inform DER -in "$work/tree/Doc_0/Signs/Sign_\$i/SignedValue.dat" \
    -content "$work/tree/Doc_0/Signs/Sign_\$i/Signature.xml" -out /dev/null 2>/dev/null
  openssl dgst -sha256 /dev/null >/dev/null
done
EOF
chmod +x "$work/loop.sh" "$work/starts.sh"
"$work/loop.sh"  # fails loudly when openssl refuses a signature
hyperfine --warmup 1 --runs "$runs" --export-json "$work/times.json" -n loop "$work/loop.sh" -n starts "$work/starts.sh"

echo "$service_seconds" >"$work/service.txt"
python3 - "$work" "$signatures" $service_seconds <<'EOF'
import json, sys
work, signatures = sys.argv[1], int(sys.argv[2])
service_wall, service_cpu = float(sys.argv[3]), float(sys.argv[4])
results = {r["command"]: r for r in json.load(open(f"{work}/times.json"))["results"]}
loop_wall = results["loop"]["min"] - results["starts"]["min"]
cpu = lambda r: r["user"] + r["system"]
loop_cpu = cpu(results["loop"]) - cpu(results["starts"])
ms = lambda seconds: f"{seconds * 1000 / signatures:.2f} ms"
print(f"signature_verify: per signature, wall: service {ms(service_wall)}, openssl loop {ms(loop_wall)} "
      f"(process starts {ms(results['starts']['min'])} taken out), ratio {service_wall / loop_wall:.2f}")
print(f"signature_verify: per signature, CPU: service {ms(service_cpu)}, openssl loop {ms(loop_cpu)} "
      f"(process starts {ms(cpu(results['starts']))} taken out), ratio {service_cpu / loop_cpu:.2f}")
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
