#!/usr/bin/env bash
# Reading JPEGs with restart markers on 8 cores: `kelvoimg filter gauss3
# --threads 8` on a 16384 x 16384 photo-like picture (ImageMagick's
# plasma:fractal, 4096 x 4096, tiled) with a restart marker at every MCU row
# (cjpeg -restart 1; 4:2:0 and 4:4:4), to PPM on a pipe, to PPM on
# /dev/null and to JPEG, beside djpeg of the same file (to /dev/null and on a
# pipe), `cat` of the PPM on a pipe and vips writing the same PPM
# (ImageMagick's policy refuses pictures over 16000 pixels a side); and the same pictures without restart markers, with OLD (a kelvoimg
# built from an earlier commit, when given) beside this build. Everything
# runs under `taskset -c 0-7` in one hyperfine run, files in the page cache;
# the ratios are what count, the machine is shared.
#   [OLD=path/to/kelvoimg] [RUNS=N] bench/jpeg_restart_bench.sh [BUILD_DIR] [SIZE]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
size=${2:-16384}
tool="$(pwd)/$build/tools/kelvoimg/kelvoimg"
[ -x "$tool" ] || { echo "build the tool first: $tool" >&2; exit 1; }
work=${TMPDIR:-/tmp}/kelvoimg-restart-bench
mkdir -p "$work"
cd "$work"
[ -f plasma.ppm ] || {
  convert -size 4096x4096 -seed 7 plasma:fractal -depth 8 tile.ppm
  pnmtile "$size" "$size" tile.ppm > plasma.ppm
  rm tile.ppm
}
[ -f r420.jpg ] || cjpeg -quality 90 -restart 1 plasma.ppm > r420.jpg
[ -f r444.jpg ] || cjpeg -quality 90 -sample 1x1 -restart 1 plasma.ppm > r444.jpg
[ -f n420.jpg ] || cjpeg -quality 90 plasma.ppm > n420.jpg
[ -f n444.jpg ] || cjpeg -quality 90 -sample 1x1 plasma.ppm > n444.jpg
# kelvoimg's own output, with a marker between its strips: read back when chained.
[ -f own.jpg ] || "$tool" filter gauss3 r420.jpg own.jpg --quality 85
cat ./*.jpg plasma.ppm > /dev/null

t8="taskset -c 0-7"
k="$t8 $tool filter gauss3"
cases=(
  -n "cat PPM, pipe" "$t8 sh -c 'cat plasma.ppm | cat > /dev/null'"
  -n "djpeg 4:2:0" "$t8 djpeg -outfile /dev/null r420.jpg"
  -n "djpeg 4:2:0, pipe" "$t8 sh -c 'djpeg r420.jpg | cat > /dev/null'"
  -n "kelvoimg 4:2:0 restarts to PPM, pipe" "$t8 sh -c '$tool filter gauss3 r420.jpg - --format ppm --threads 8 | cat > /dev/null'"
  -n "kelvoimg 4:2:0 restarts to PPM" "$k r420.jpg /dev/null --format ppm --threads 8"
  -n "kelvoimg 4:2:0 restarts to JPEG" "$k r420.jpg out.jpg --threads 8"
  -n "kelvoimg own JPEG to JPEG" "$k own.jpg out.jpg --threads 8"
  -n "djpeg 4:4:4" "$t8 djpeg -outfile /dev/null r444.jpg"
  -n "djpeg 4:4:4, pipe" "$t8 sh -c 'djpeg r444.jpg | cat > /dev/null'"
  -n "kelvoimg 4:4:4 restarts to PPM, pipe" "$t8 sh -c '$tool filter gauss3 r444.jpg - --format ppm --threads 8 | cat > /dev/null'"
  -n "kelvoimg 4:4:4 restarts to PPM" "$k r444.jpg /dev/null --format ppm --threads 8"
  -n "kelvoimg 4:4:4 restarts to JPEG" "$k r444.jpg out.jpg --threads 8"
  -n "kelvoimg 4:2:0 no restarts to PPM" "$k n420.jpg /dev/null --format ppm --threads 8"
  -n "kelvoimg 4:2:0 no restarts to JPEG" "$k n420.jpg out.jpg --threads 8"
  -n "kelvoimg 4:4:4 no restarts to PPM" "$k n444.jpg /dev/null --format ppm --threads 8"
  -n "vips 4:2:0 restarts to PPM" "$t8 vips copy r420.jpg out.ppm"
)
if [ -n "${OLD:-}" ]; then
  o="$t8 $OLD filter gauss3"
  cases+=(
    -n "before: kelvoimg 4:2:0 no restarts to PPM" "$o n420.jpg /dev/null --format ppm --threads 8"
    -n "before: kelvoimg 4:2:0 no restarts to JPEG" "$o n420.jpg out.jpg --threads 8"
    -n "before: kelvoimg 4:4:4 no restarts to PPM" "$o n444.jpg /dev/null --format ppm --threads 8"
    -n "before: kelvoimg 4:2:0 restarts to PPM" "$o r420.jpg /dev/null --format ppm --threads 8"
  )
fi
hyperfine -N --warmup 1 --runs "${RUNS:-7}" --export-json restart.json --export-markdown restart.md \
  "${cases[@]}"
# Each median over djpeg's of the same file in the same run.
/usr/bin/python3 - <<'EOF'
import json
r = {x["command"]: x for x in json.load(open("restart.json"))["results"]}
med = {k: sorted(v["times"])[len(v["times"]) // 2] for k, v in r.items()}
base = {"4:2:0": "djpeg 4:2:0", "4:4:4": "djpeg 4:4:4"}
for k, t in med.items():
    kind = "4:4:4" if "4:4:4" in k else "4:2:0"
    b = base[kind] + (", pipe" if k.endswith("pipe") and not k.startswith("cat") else "")
    lo, hi = min(r[k]["times"]), max(r[k]["times"])
    print(f"{k:45s} median {t*1000:7.1f} ms ({lo*1000:.0f} to {hi*1000:.0f})  x {b}: {t / med[base[kind]]:.2f}"
          + (f", x {b}: {t / med[b]:.2f}" if b != base[kind] else ""))
EOF
for f in r420.jpg r444.jpg n420.jpg; do
  /usr/bin/time -f "peak memory of kelvoimg on $f: %M KiB" $k "$f" /dev/null --format ppm --threads 8
done
rm -f out.jpg out.ppm
