#!/usr/bin/env bash
# What reading PNG in pieces and libwebp's threads could gain, on 8 cores
# (`taskset -c 0-7`, `--threads 8`), in one hyperfine run each:
#  - PNG, 16384 x 16384 photo-like (plasma:fractal, 4096 x 4096, tiled):
#    kelvoimg's own PNG (level 4) to PNG, to PPM on /dev/null (the
#    one-thread inflate alone) and the PPM to PNG (the 8-thread encoder
#    alone), beside the same picture written by `vips copy` and read by
#    kelvoimg: a PNG to PNG on every core can be no faster than its encoder.
#  - WebP, 8192 x 8192 (WebP holds at most 16383 pixels a side): PPM to lossy
#    and to lossless WebP with --threads 1 (libwebp's thread_level 0) and
#    --threads 8 (thread_level 1).
#   [RUNS=N] bench/png_webp_threads_bench.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
tool="$(pwd)/$build/tools/kelvoimg/kelvoimg"
[ -x "$tool" ] || { echo "build the tool first: $tool" >&2; exit 1; }
work=${TMPDIR:-/tmp}/kelvoimg-restart-bench
mkdir -p "$work"
cd "$work"
[ -f tile.ppm ] || convert -size 4096x4096 -seed 7 plasma:fractal -depth 8 tile.ppm
[ -f plasma.ppm ] || pnmtile 16384 16384 tile.ppm > plasma.ppm
[ -f own.png ] || "$tool" filter gauss3 plasma.ppm own.png
[ -f vips.png ] || vips copy own.png vips.png
[ -f w8192.ppm ] || pnmtile 8192 8192 tile.ppm > w8192.ppm
cat plasma.ppm own.png vips.png w8192.ppm > /dev/null

t8="taskset -c 0-7"
k="$t8 $tool filter gauss3"
hyperfine -N --warmup 1 --runs "${RUNS:-5}" --export-markdown png.md \
  -n "kelvoimg own PNG to PNG" "$k own.png out.png --threads 8" \
  -n "kelvoimg vips PNG to PNG" "$k vips.png out.png --threads 8" \
  -n "kelvoimg own PNG to PPM" "$k own.png /dev/null --format ppm --threads 8" \
  -n "kelvoimg vips PNG to PPM" "$k vips.png /dev/null --format ppm --threads 8" \
  -n "kelvoimg PPM to PNG" "$k plasma.ppm out.png --threads 8" \
  -n "vips copy PNG to PNG" "$t8 vips copy own.png out.png"
hyperfine -N --warmup 1 --runs "${RUNS:-5}" --export-markdown webp.md \
  -n "PPM to lossy WebP, --threads 1" "$k w8192.ppm out.webp --threads 1" \
  -n "PPM to lossy WebP, --threads 8" "$k w8192.ppm out.webp --threads 8" \
  -n "PPM to lossless WebP, --threads 1" "$k w8192.ppm out.webp --lossless --threads 1" \
  -n "PPM to lossless WebP, --threads 8" "$k w8192.ppm out.webp --lossless --threads 8" \
  -n "cwebp lossy" "$t8 cwebp -quiet -q 90 w8192.ppm -o out.webp" \
  -n "cwebp lossy, -mt" "$t8 cwebp -quiet -mt -q 90 w8192.ppm -o out.webp"
rm -f out.png out.webp
