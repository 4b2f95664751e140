#!/usr/bin/env bash
# One RGB picture through two builds of the tool, command for command: an
# older build (OLD, e.g. one of an earlier commit in a worktree of its own)
# against this one, on a photo-like picture (ImageMagick's plasma:fractal)
# read from and written to PPM, PNG, JPEG (with and without restart markers),
# TIFF and WebP, and through pipes. Each command runs in one hyperfine run as
# OLD, NEW, OLD, NEW, so that the load of a shared machine falls on both
# alike; the figures are the best and the median of both halves, and the
# ratio NEW / OLD of each. Ratios within about 5% are noise here.
#   OLD=path/to/old/kelvoimg [RUNS=N] bench/compare_builds.sh [BUILD_DIR] [WIDTH] [HEIGHT]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
width=${2:-4000}
height=${3:-3000}
new=$PWD/$build/tools/kelvoimg/kelvoimg
old=${OLD:?set OLD to the kelvoimg to compare with}
runs=${RUNS:-10}
for p in hyperfine python3 convert cjpeg cwebp; do
  command -v "$p" >/dev/null || { echo "needs $p" >&2; exit 1; }
done
[ -x "$new" ] || { echo "build the tool first: $new" >&2; exit 1; }
work=${TMPDIR:-/tmp}/kelvoimg-compare-builds
mkdir -p "$work"
cd "$work"
in=plasma-${width}x$height
if [ ! -f "$in.ppm" ]; then
  convert -size "${width}x$height" -seed 7 plasma:fractal -depth 8 "$in.ppm"
fi
[ -f "$in.jpg" ] || cjpeg -quality 90 "$in.ppm" > "$in.jpg"
[ -f "$in-restarts.jpg" ] || cjpeg -quality 90 -restart 2 "$in.ppm" > "$in-restarts.jpg"
[ -f "$in.png" ] || convert "$in.ppm" "$in.png"
[ -f "$in.tif" ] || convert "$in.ppm" -compress Zip "$in.tif"
[ -f "$in.webp" ] || cwebp -quiet -q 90 "$in.ppm" -o "$in.webp"
cat "$in".* "$in"-* > /dev/null

# TOOL stands for the build, IN for the picture's name without its extension.
cases=(
  "TOOL info IN.jpg"
  "TOOL info IN.png"
  "TOOL info IN.tif"
  "TOOL info IN.webp"
  "TOOL filter gauss3 IN.ppm out.ppm"
  "TOOL filter gauss3 IN.ppm out.ppm --threads 1"
  "TOOL filter gauss3 IN.jpg out.ppm"
  "TOOL filter gauss3 IN-restarts.jpg out.ppm"
  "TOOL filter gauss3 IN.png out.ppm"
  "TOOL filter gauss3 IN.tif out.ppm"
  "TOOL filter gauss3 IN.webp out.ppm"
  "TOOL deriv mag IN.ppm out.ppm"
  "TOOL deriv mag IN.jpg out.ppm"
  "TOOL filter gauss3 IN.ppm out.jpg"
  "TOOL filter gauss3 IN.ppm out.png"
  "TOOL filter gauss3 IN.ppm out.tif"
  "TOOL filter gauss3 IN.jpg out.jpg"
  "cat IN.ppm | TOOL filter gauss3 - - --format ppm | cat > /dev/null"
  "cat IN.jpg | TOOL deriv mag - - --format jpeg | cat > /dev/null"
)
printf '| command (%d x %d) | old best ms | new best ms | best new/old | median new/old |\n' \
  "$width" "$height"
printf '|---|---|---|---|---|\n'
for c in "${cases[@]}"; do
  a=${c//TOOL/$old} b=${c//TOOL/$new}
  a=${a//IN/$in} b=${b//IN/$in}
  shell=(-N)
  case $c in *'|'*) shell=(); a="sh -c '$a'" b="sh -c '$b'" ;; esac
  hyperfine "${shell[@]}" --warmup 2 -r "$runs" --export-json times.json "$a" "$b" "$a" "$b" >/dev/null 2>&1
  python3 - "$c" <<'EOF'
import json, statistics, sys
r = json.load(open("times.json"))["results"]
old = r[0]["times"] + r[2]["times"]
new = r[1]["times"] + r[3]["times"]
print("| %s | %.1f | %.1f | %.2f | %.2f |" % (sys.argv[1].replace("|", "\\|"), min(old) * 1e3, min(new) * 1e3,
      min(new) / min(old), statistics.median(new) / statistics.median(old)))
EOF
done
