#!/usr/bin/env bash
# "media.prepare" of a 60 s 720p AVI embedded in an OFD package, against the same ffmpeg command
# run directly on the same file. The service's run is timed from the request to its reply, so its
# overhead is what it adds around ffmpeg: copying the resource out, ffprobe, and the polling.
# Runs alternate between the two (OFD_MEDIA_BENCH_RUNS each, default 3). Prints both mean times
# and their ratio, the time of a second media.prepare of the same resource (all of it but
# ffmpeg), and the processor times, which a busy machine disturbs less than wall time.
set -euo pipefail
build=${BUILD:-build}
build=$(cd "$build" && pwd)
service="$build/bin/tarnwell-ofd-service"
generator="$build/tests/ofd-package-gen"
runs=${OFD_MEDIA_BENCH_RUNS:-3}
for tool in ffmpeg ffprobe python3; do
  command -v "$tool" >/dev/null || { echo "ofd_media: $tool is missing, skipped"; exit 0; }
done
[ -x "$service" ] && [ -x "$generator" ] || { echo "ofd_media: build the service and ofd-package-gen first"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -v error -f lavfi -i testsrc2=size=1280x720:rate=30:duration=60 -f lavfi -i sine=frequency=440:duration=60 \
  -c:v mpeg4 -q:v 5 -c:a pcm_s16le -shortest "$work/clip.avi"
"$generator" "$work/package.ofd" --media "$work/clip.avi"
echo "ofd_media: 60 s 1280x720 AVI, $(stat -c %s "$work/clip.avi") bytes"

# The service with Debian's engines beside it, pinned by the manifest.
mkdir -p "$work/bin"
cp "$service" /usr/bin/ffmpeg /usr/bin/ffprobe "$work/bin/"
python3 - "$work/bin" <<'EOF'
import hashlib, json, sys
folder = sys.argv[1]
digest = lambda name: hashlib.sha256(open(f"{folder}/{name}", "rb").read()).hexdigest()
json.dump({"ffmpeg": {"name": "ffmpeg", "sha256": digest("ffmpeg")},
           "ffprobe": {"name": "ffprobe", "sha256": digest("ffprobe")},
           "sourceUrls": [], "requiredDecoders": ["h264", "aac"]}, open(f"{folder}/ofd-engines.json", "w"))
EOF

python3 - "$work" "$runs" <<'EOF'
import json, os, resource, shutil, subprocess, sys, time
work, runs = sys.argv[1], int(sys.argv[2])
service = f"{work}/bin/tarnwell-ofd-service"
formats = "mov,matroska,avi,mpeg,mpegts,mp3,wav,aac,flac,ogg,cavsvideo,avs2,avs3"

def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime

def through_service(prepare=True):
    for folder in ("state", "input"):
        shutil.rmtree(f"{work}/{folder}", ignore_errors=True)
    os.makedirs(f"{work}/input")
    upload = os.urandom(24).hex()
    shutil.copy(f"{work}/package.ofd", f"{work}/input/{upload}")
    proc = subprocess.Popen([service, "--state-dir", f"{work}/state", "--input-dir", f"{work}/input"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    def call(i, method, params):
        proc.stdin.write(json.dumps({"id": i, "method": method, "params": params}) + "\n")
        proc.stdin.flush()
        reply = json.loads(proc.stdout.readline())
        if "error" in reply:
            raise SystemExit(f"ofd_media: {method} failed: {reply['error']}")
        return reply["result"]
    doc = call(1, "upload.accept", {"inputId": upload, "meta": {"kind": "document"}})["id"]
    if not prepare:
        proc.stdin.close()
        proc.wait()
        return 0.0
    start = time.monotonic()
    result = call(2, "media.prepare", {"documentId": doc, "jobId": "bench", "resourceId": "m1"})
    elapsed = time.monotonic() - start
    assert result["mime"] == "video/mp4", result
    # Again: the transcoded file is there, so this is everything media.prepare does around ffmpeg.
    start = time.monotonic()
    call(3, "media.prepare", {"documentId": doc, "jobId": "bench", "resourceId": "m1"})
    around.append(time.monotonic() - start)
    proc.stdin.close()
    proc.wait()
    return elapsed

def direct():
    args = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-max_alloc", "268435456",
            "-protocol_whitelist", "file,pipe", "-format_whitelist", formats, "-threads", "2",
            "-i", "file:/dev/stdin", "-sn", "-dn", "-map", "0:v:0", "-map", "0:a:0?", "-c:v", "libx264",
            "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2",
            "-threads", "2", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", "-y", f"{work}/direct.mp4"]
    start = time.monotonic()
    with open(f"{work}/clip.avi", "rb") as source:
        subprocess.run(args, stdin=source, check=True, env=dict(os.environ, LC_ALL="C"))
    return time.monotonic() - start

around = []
times = {"service": [], "direct": [], "open": []}
cpu = {"service": 0.0, "direct": 0.0, "open": 0.0}
for _ in range(runs):
    for name, run in (("service", through_service), ("direct", direct), ("open", lambda: through_service(False))):
        before = children_cpu()
        times[name].append(run())
        cpu[name] += children_cpu() - before
mean = {k: sum(v) / len(v) for k, v in times.items() if k != "open"}
print("ofd_media: runs (s): media.prepare " + " ".join(f"{t:.2f}" for t in times["service"]) +
      ", ffmpeg " + " ".join(f"{t:.2f}" for t in times["direct"]))
print(f"ofd_media: media.prepare {mean['service']:.2f} s, ffmpeg directly {mean['direct']:.2f} s, "
      f"ratio {mean['service'] / mean['direct']:.3f} ({runs} runs each)")
fixed = sum(around) / len(around)
print(f"ofd_media: media.prepare of the same resource again (ffprobe and the checks, no ffmpeg): "
      f"{fixed:.2f} s; ffmpeg directly plus that: ratio {(mean['direct'] + fixed) / mean['direct']:.3f}")
# Processor time is steadier than wall time on a busy machine. A service run that only starts,
# opens the package and ends is taken away, leaving what media.prepare costs.
prepare_cpu = (cpu["service"] - cpu["open"]) / runs
print(f"ofd_media: processor time per run: media.prepare with its engines {prepare_cpu:.2f} s, "
      f"ffmpeg directly {cpu['direct'] / runs:.2f} s, ratio {prepare_cpu / (cpu['direct'] / runs):.3f}")
EOF
