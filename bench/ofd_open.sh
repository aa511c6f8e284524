#!/usr/bin/env bash
# Opening a generated 1,000-page OFD package in tarnwell-ofd-service (start, upload.accept,
# session.close, end of input) against a baseline of standard tools doing the comparable work on
# the same file: sha256sum, unzip -p of every part, and xmllint of OFD.xml and the document root.
# Prints both timings (hyperfine), their ratio and the peak resident memory of each.
set -euo pipefail
build=${BUILD:-build}
build=$(cd "$build" && pwd)
service="$build/bin/tarnwell-ofd-service"
generator="$build/tests/ofd-package-gen"
pages=${OFD_BENCH_PAGES:-1000}
for tool in hyperfine sha256sum unzip xmllint python3; do
  command -v "$tool" >/dev/null || { echo "ofd_open: $tool is missing, skipped"; exit 0; }
done
[ -x "$service" ] && [ -x "$generator" ] || { echo "ofd_open: build the service and ofd-package-gen first"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pkg="$work/package.ofd"
"$generator" "$pkg" "$pages"
mkdir -p "$work/state" "$work/input" "$work/resources"
echo "ofd_open: $pages pages, $(stat -c %s "$pkg") bytes"

# One service run: the upload is hard-linked into the input folder (what the host hands over),
# opened, closed, and the service ends with its input. The driver uses bash built-ins only, so
# that its own cost stays small beside the service's.
cat >"$work/service.sh" <<EOF
#!/usr/bin/env bash
set -euo pipefail
id=""
for _ in 1 2 3 4 5 6 7 8 9 10 11 12; do printf -v part '%04x' \$RANDOM; id+=\$part; done
ln "$pkg" "$work/input/\$id"
coproc SVC { "$service" --state-dir "$work/state" --input-dir "$work/input" --resource-dir "$work/resources"; }
printf '{"id":1,"method":"upload.accept","params":{"inputId":"%s","meta":{"kind":"document"}}}\n' "\$id" >&"\${SVC[1]}"
read -r reply <&"\${SVC[0]}"
[[ \$reply =~ \"id\":\"([0-9a-f-]{36})\" ]] || { echo "upload failed: \${reply:0:200}" >&2; exit 1; }
doc=\${BASH_REMATCH[1]}
printf '{"id":2,"method":"session.close","params":{"documentId":"%s"}}\n' "\$doc" >&"\${SVC[1]}"
read -r reply <&"\${SVC[0]}"
exec {SVC[1]}>&-
wait "\$SVC_PID"
EOF

cat >"$work/baseline.sh" <<EOF
#!/usr/bin/env bash
set -euo pipefail
sha256sum "$pkg" >/dev/null
unzip -p "$pkg" >/dev/null
unzip -p "$pkg" OFD.xml | xmllint --noout -
unzip -p "$pkg" Doc_0/Document.xml | xmllint --noout -
EOF
chmod +x "$work/service.sh" "$work/baseline.sh"
"$work/service.sh"  # fails loudly when the service cannot open the package

hyperfine --warmup 2 --runs "${OFD_BENCH_RUNS:-15}" --export-json "$work/times.json" \
  -n service "$work/service.sh" -n baseline "$work/baseline.sh"

python3 - "$work" <<'EOF'
import json, resource, subprocess, sys
work = sys.argv[1]
times = {r["command"]: r["mean"] for r in json.load(open(f"{work}/times.json"))["results"]}

def peak(script):
    # ru_maxrss of the children is the largest single process among them.
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    subprocess.run([script], check=True)
    return max(before, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)

service_rss = peak(f"{work}/service.sh")
print(f"ofd_open: service {times['service'] * 1000:.1f} ms, baseline {times['baseline'] * 1000:.1f} ms, "
      f"ratio {times['service'] / times['baseline']:.2f}")
print(f"ofd_open: peak RSS service {service_rss / 1024:.1f} MiB")
EOF
python3 - "$work" <<'EOF'
import resource, subprocess, sys
subprocess.run([f"{sys.argv[1]}/baseline.sh"], check=True)
print(f"ofd_open: peak RSS baseline (largest tool) {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024:.1f} MiB")
EOF
