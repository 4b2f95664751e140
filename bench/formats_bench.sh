#!/usr/bin/env bash
# Reading JPEG, TIFF and WebP: `kelvoimg filter gauss3` from each format to
# PPM on a 4096 x 4096 photo-like picture (ImageMagick's plasma:fractal), on
# every core and with --threads 1, beside each format's own decoder writing
# the same PPM (djpeg, tiffcp + a raw copy, dwebp) and `cat` of the PPM, all
# in one hyperfine run with the files in the page cache. For information:
# the ratios are what count, the machine is shared.
#   bench/formats_bench.sh [BUILD_DIR] [SIZE]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
size=${2:-4096}
tool="$build/tools/kelvoimg/kelvoimg"
[ -x "$tool" ] || { echo "build the tool first: $tool" >&2; exit 1; }
work=${TMPDIR:-/tmp}/kelvoimg-formats-bench
mkdir -p "$work"
in="$work/plasma-$size"
if [ ! -f "$in.ppm" ]; then
  convert -size "${size}x${size}" -seed 7 plasma:fractal -depth 8 "$in.ppm"
fi
[ -f "$in.jpg" ] || cjpeg -quality 90 "$in.ppm" > "$in.jpg"
[ -f "$in-progressive.jpg" ] || cjpeg -quality 90 -progressive "$in.ppm" > "$in-progressive.jpg"
[ -f "$in.tif" ] || convert "$in.ppm" -compress Zip "$in.tif"
[ -f "$in-lzw.tif" ] || convert "$in.ppm" -compress LZW "$in-lzw.tif"
[ -f "$in.webp" ] || cwebp -quiet -q 90 "$in.ppm" -o "$in.webp"
[ -f "$in-lossless.webp" ] || cwebp -quiet -lossless -z 1 "$in.ppm" -o "$in-lossless.webp"
cat "$in".* "$in"-* > /dev/null
out="$work/out.ppm"

runs=(--warmup 1 --runs "${RUNS:-7}")
hyperfine -N "${runs[@]}" --export-markdown "$work/formats.md" \
  -n "cat PPM" "sh -c 'cat $in.ppm > $out'" \
  -n "djpeg" "djpeg -outfile $out $in.jpg" \
  -n "kelvoimg JPEG" "$tool filter gauss3 $in.jpg $out" \
  -n "kelvoimg JPEG, --threads 1" "$tool filter gauss3 $in.jpg $out --threads 1" \
  -n "djpeg progressive" "djpeg -outfile $out $in-progressive.jpg" \
  -n "kelvoimg progressive JPEG" "$tool filter gauss3 $in-progressive.jpg $out" \
  -n "tiffcp deflate to none" "tiffcp -c none $in.tif $work/raw.tif" \
  -n "kelvoimg TIFF deflate" "$tool filter gauss3 $in.tif $out" \
  -n "kelvoimg TIFF deflate, --threads 1" "$tool filter gauss3 $in.tif $out --threads 1" \
  -n "kelvoimg TIFF LZW" "$tool filter gauss3 $in-lzw.tif $out" \
  -n "dwebp" "dwebp -quiet $in.webp -ppm -o $out" \
  -n "kelvoimg WebP" "$tool filter gauss3 $in.webp $out" \
  -n "kelvoimg WebP, --threads 1" "$tool filter gauss3 $in.webp $out --threads 1" \
  -n "dwebp lossless" "dwebp -quiet $in-lossless.webp -ppm -o $out" \
  -n "kelvoimg WebP lossless" "$tool filter gauss3 $in-lossless.webp $out"
echo "table: $work/formats.md"
for f in "$in.jpg" "$in-progressive.jpg" "$in.webp"; do
  /usr/bin/time -f "peak memory of kelvoimg on $(basename "$f"): %M KiB" \
    "$tool" filter gauss3 "$f" "$out"
done
rm -f "$out" "$work/raw.tif"
