#!/usr/bin/env bash
# "signature.verify" of a package with 50 RSA-2048 CMS signatures, each over the same 10 parts of
# 1 MiB (SHA-256, revocation off), against a shell loop doing the same work with openssl: per
# signature one `openssl cms -verify -binary -noverify` of its SignedValue over its Signature.xml
# and one `openssl dgst -sha256` of its 10 parts. The loop's process starts are timed apart (the
# same number of `openssl dgst -sha256 /dev/null`) and taken out. The service is timed from the
# request line to the reply line, after the package has been opened.
# Then the digest throughput of compute_digest (signature_digest_bench) against
# `openssl speed -evp` for SHA-256 and SM3 at 16 KiB blocks.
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
total = 0.0
for _ in range(runs):
    start = time.perf_counter()
    report = call("signature.verify", params)
    total += time.perf_counter() - start
    trusted = [s for s in report["signatures"] if s["trust"] == "trusted"]
    if len(trusted) != signatures:
        sys.exit(f"signature_verify: {len(trusted)} of {signatures} signatures trusted")
proc.stdin.close()
proc.wait()
print(total / runs)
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
  openssl dgst -sha256 /dev/null >/dev/null
  openssl dgst -sha256 /dev/null >/dev/null
done
EOF
chmod +x "$work/loop.sh" "$work/starts.sh"
"$work/loop.sh"  # fails loudly when openssl refuses a signature
hyperfine --warmup 1 --runs "$runs" --export-json "$work/times.json" -n loop "$work/loop.sh" -n starts "$work/starts.sh"

python3 - "$work" "$signatures" "$service_seconds" <<'EOF'
import json, sys
work, signatures, service = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
times = {r["command"]: r["mean"] for r in json.load(open(f"{work}/times.json"))["results"]}
loop = times["loop"] - times["starts"]
print(f"signature_verify: service {service * 1000 / signatures:.2f} ms per signature "
      f"({service * 1000:.1f} ms a call); openssl loop {loop * 1000 / signatures:.2f} ms per signature "
      f"(process starts {times['starts'] * 1000 / signatures:.2f} ms per signature taken out); "
      f"ratio {service / loop:.2f}")
EOF

# ---- digest throughput -----------------------------------------------------------------------
if [ ! -x "$digest_bench" ]; then
  echo "signature_verify: $digest_bench is not built, digest throughput skipped"
  exit 0
fi
"$digest_bench" --benchmark_filter='BM_Digest(Sha256|Sm3)/16384' --benchmark_min_time=1 \
  --benchmark_format=json >"$work/digest.json" 2>/dev/null
for algorithm in sha256 sm3; do
  openssl speed -evp "$algorithm" -bytes 16384 -seconds 2 2>/dev/null | tail -n 1 >"$work/speed-$algorithm.txt"
done
python3 - "$work" <<'EOF'
import json, sys
work = sys.argv[1]
ours = {b["name"]: b["bytes_per_second"] for b in json.load(open(f"{work}/digest.json"))["benchmarks"]}
for algorithm, name in (("sha256", "BM_DigestSha256/16384"), ("sm3", "BM_DigestSm3/16384")):
    fields = open(f"{work}/speed-{algorithm}.txt").read().split()
    theirs = float(fields[-1].rstrip("k")) * 1000
    print(f"signature_verify: {algorithm} compute_digest {ours[name] / 1e6:.0f} MB/s, openssl speed "
          f"{theirs / 1e6:.0f} MB/s, ratio {ours[name] / theirs:.2f}")
EOF
