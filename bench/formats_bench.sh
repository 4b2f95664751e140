#!/usr/bin/env bash
# Reading JPEG, TIFF and WebP: `kelvoimg filter gauss3` from each format to
# PPM on a 4096 x 4096 photo-like picture (ImageMagick's plasma:fractal), on
# every core and with --threads 1, beside each format's own decoder writing
# the same PPM (djpeg, tiffcp + a raw copy, dwebp) and `cat` of the PPM, all
# in one hyperfine run with the files in the page cache. For information:
# the ratios are what count, the machine is shared.
#   [BIG=1] bench/formats_bench.sh [BUILD_DIR] [SIZE]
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

# BIG=1: 30000 x 30000 pictures (2.7 GB of RGB) stream through the readers:
# time and peak memory of a baseline JPEG and of TIFF strips and tiles, from
# files and (TIFF, copied into memory first) from a pipe, against `cat` of
# the PPM they give.
if [ "${BIG:-0}" = 1 ]; then
  big="$work/big"
  mkdir -p "$big"
  [ -f "$big/big.jpg" ] || ppmmake rgb:80/40/20 30000 30000 | cjpeg -quality 90 > "$big/big.jpg"
  [ -f "$big/big.tif" ] || ppmmake rgb:80/40/20 30000 30000 | pamtotiff -truecolor -flate -rowsperstrip 64 > "$big/big.tif"
  [ -f "$big/big-tiled.tif" ] || tiffcp -t -w 512 -l 512 -c zip "$big/big.tif" "$big/big-tiled.tif"
  for f in big.jpg big.tif big-tiled.tif; do
    /usr/bin/time -f "kelvoimg on $f: %e s, peak %M KiB" "$tool" filter gauss3 "$big/$f" "$big/out.ppm"
  done
  /usr/bin/time -f "kelvoimg on big.tif from a pipe: %e s, peak %M KiB" \
    sh -c "cat '$big/big.tif' | '$tool' filter gauss3 - '$big/out.ppm'"
  /usr/bin/time -f "cat of the output: %e s" sh -c "cat '$big/out.ppm' > '$big/copy.ppm'"
  rm -f "$big/out.ppm" "$big/copy.ppm"
fi
