#!/usr/bin/env bash
# A TIFF past 4 GiB, outside CI: `kelvoimg filter gauss3` on a SIZE x SIZE
# picture (default 38000: 4.33 GB of RGB) streamed in from netpbm, written
# at --compression 0 (deflate's stored blocks, so the file really passes
# 4 GiB) in place into a file and through a pipe (built in a temporary file,
# then copied out), each with its time and peak memory; and as PPM, the
# reference. libtiff (tiffinfo, tiffdump) reads the TIFF's directory, the
# tool reads it back, and tifffile decodes it whole and compares it with the
# PPM.
# Needs about 3 x 4.4 GB of disk in $TMPDIR and 9 GB of memory for the
# comparison; takes a few minutes.
#   bench/bigtiff_check.sh [BUILD_DIR] [SIZE]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
size=${2:-38000}
tool="$build/tools/kelvoimg/kelvoimg"
[ -x "$tool" ] || { echo "build the tool first: $tool" >&2; exit 1; }
/usr/bin/python3 -c 'import tifffile, numpy' 2>/dev/null ||
  { echo "needs python3-tifffile (scripts/install-deps)" >&2; exit 1; }
work=${TMPDIR:-/tmp}/kelvoimg-bigtiff
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# A ramp across and one down, so that every row and column differ.
picture() { pgmramp -lr "$size" "$size" | pgmtoppm rgb:ff/80/20; }

picture | /usr/bin/time -f "kelvoimg to TIFF, in place: %e s, peak %M KiB" \
  "$tool" filter gauss3 - "$work/big.tif" --compression 0
picture | /usr/bin/time -f "kelvoimg to TIFF, through a pipe: %e s, peak %M KiB" \
  sh -c "'$tool' filter gauss3 - - --format tiff --compression 0 > '$work/piped.tif'"
picture | "$tool" filter gauss3 - "$work/big.ppm"
ls -l "$work"
cmp "$work/big.tif" "$work/piped.tif" && echo "the piped file is the same bytes"
rm -f "$work/piped.tif"

tiffdump "$work/big.tif" | head -3
tiffinfo "$work/big.tif"
/usr/bin/time -f "kelvoimg info (every row decoded): %e s, peak %M KiB" \
  "$tool" info "$work/big.tif" | head -3
/usr/bin/python3 - "$work/big.tif" "$work/big.ppm" <<'EOF'
import os
import sys
import numpy
import tifffile

tif_path, ppm_path = sys.argv[1], sys.argv[2]
with tifffile.TiffFile(tif_path) as tif:
    page = tif.pages[0]
    print("tifffile: BigTIFF" if tif.is_bigtiff else "tifffile: classic TIFF",
          page.shape, page.dtype, page.compression.name, page.predictor)
    pixels = page.asarray()
# The PPM's raster is its last width x height x 3 bytes (its header has
# comment lines).
height, width = pixels.shape[:2]
offset = os.path.getsize(ppm_path) - width * height * 3
ppm = numpy.memmap(ppm_path, dtype=numpy.uint8, mode="r", offset=offset,
                   shape=(height, width, 3))
same = all(numpy.array_equal(pixels[y:y + 1024], ppm[y:y + 1024])
           for y in range(0, height, 1024))
print("tifffile's pixels equal the PPM's" if same else "tifffile's pixels DIFFER from the PPM's")
sys.exit(0 if same else 1)
EOF
