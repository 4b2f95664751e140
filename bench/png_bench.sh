#!/usr/bin/env bash
# Writing PNG and JPEG: `kelvoimg filter gauss3` from PNG to PNG and from
# JPEG to JPEG (quality 90) on a 4096 x 4096 photo-like picture
# (ImageMagick's plasma:fractal), beside `vips copy` of the same files, all in
# one hyperfine run with the files in the page cache; then the PNG output's
# size beside what pnmtopng (libpng's default level) writes for the same
# pixels, and the size and time of each --compression level. The same runs on
# the pictures with a phone photo's metadata. The ratios are
# what count: the machine is shared.
#   bench/png_bench.sh [BUILD_DIR] [SIZE]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
size=${2:-4096}
tool="$build/tools/kelvoimg/kelvoimg"
[ -x "$tool" ] || { echo "build the tool first: $tool" >&2; exit 1; }
work=${TMPDIR:-/tmp}/kelvoimg-png-bench
mkdir -p "$work"
in="$work/plasma-$size"
[ -f "$in.ppm" ] || convert -size "${size}x${size}" -seed 7 plasma:fractal -depth 8 "$in.ppm"
[ -f "$in.png" ] || pnmtopng "$in.ppm" > "$in.png"
[ -f "$in.jpg" ] || cjpeg -quality 90 "$in.ppm" > "$in.jpg"
# The same pictures as a phone photo holds them: a profile, EXIF with GPS, XMP,
# a comment and 300 dpi, which the tool carries over.
if [ ! -f "$in-meta.jpg" ]; then
  /usr/bin/python3 -c "from PIL import ImageCms as C; open('$work/srgb.icc', 'wb').write(C.ImageCmsProfile(C.createProfile('sRGB')).tobytes())"
  for f in "$in.jpg" "$in.png"; do
    cp "$f" "$in-meta.${f##*.}"
    exiftool -q -overwrite_original "-ICC_Profile<=$work/srgb.icc" -Orientation#=6 -Make=KelvoCam \
      -GPSLatitude=48.85 -GPSLatitudeRef=N -XMP-dc:Title=Harbour -Comment=Pier -XResolution=300 \
      -YResolution=300 "$in-meta.${f##*.}"
  done
fi
cat "$in".* "$in"-* > /dev/null

runs=(--warmup 1 --runs "${RUNS:-7}")
hyperfine -N "${runs[@]}" --export-markdown "$work/writers.md" \
  -n "vips copy PNG" "vips copy $in.png $work/vips.png" \
  -n "kelvoimg PNG to PNG" "$tool filter gauss3 $in.png $work/out.png" \
  -n "kelvoimg PNG to PNG, --threads 1" "$tool filter gauss3 $in.png $work/out1.png --threads 1" \
  -n "kelvoimg PNG to PPM" "$tool filter gauss3 $in.png $work/out.ppm" \
  -n "kelvoimg PPM to PNG" "$tool filter gauss3 $in.ppm $work/out2.png" \
  -n "vips copy JPEG Q=90" "vips copy $in.jpg $work/vips.jpg[Q=90]" \
  -n "kelvoimg JPEG to JPEG" "$tool filter gauss3 $in.jpg $work/out.jpg --quality 90" \
  -n "kelvoimg JPEG to JPEG, --threads 1" "$tool filter gauss3 $in.jpg $work/out1.jpg --threads 1" \
  -n "vips copy PNG with metadata" "vips copy $in-meta.png $work/vips-meta.png" \
  -n "kelvoimg PNG to PNG with metadata" "$tool filter gauss3 $in-meta.png $work/out-meta.png" \
  -n "vips copy JPEG with metadata" "vips copy $in-meta.jpg $work/vips-meta.jpg[Q=90]" \
  -n "kelvoimg JPEG to JPEG with metadata" "$tool filter gauss3 $in-meta.jpg $work/out-meta.jpg" \
  -n "kelvoimg PPM to TIFF" "$tool filter gauss3 $in.ppm $work/out.tif" \
  -n "kelvoimg PPM to WebP" "$tool filter gauss3 $in.ppm $work/out.webp"
echo "table: $work/writers.md"

# Sizes: the same filtered pixels through pnmtopng, and each level.
"$tool" filter gauss3 "$in.ppm" "$work/filtered.ppm"
pnmtopng "$work/filtered.ppm" > "$work/pnmtopng.png"
ref=$(stat -c %s "$work/pnmtopng.png")
echo "pnmtopng: $ref bytes"
echo "default: $(stat -c %s "$work/out.png") bytes, $(awk "BEGIN{printf \"%.3f\", $(stat -c %s "$work/out.png")/$ref}")x pnmtopng"
for level in 1 2 3 4 5 6 9; do
  start=$(date +%s.%N)
  "$tool" filter gauss3 "$in.ppm" "$work/level.png" --compression "$level"
  end=$(date +%s.%N)
  bytes=$(stat -c %s "$work/level.png")
  awk "BEGIN{printf \"level %d: %d bytes, %.3fx pnmtopng, %.2f s\\n\", $level, $bytes, $bytes/$ref, $end-$start}"
done
/usr/bin/time -f "peak memory of kelvoimg PNG to PNG: %M KiB" "$tool" filter gauss3 "$in.png" "$work/out.png"
rm -f "$work"/out*.* "$work"/vips.* "$work/level.png" "$work/filtered.ppm"
