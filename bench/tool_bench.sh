#!/usr/bin/env bash
# The streaming tool against copying the file, in one run each (not in CI).
#   bench/tool_bench.sh [BUILD] [WORK]
# BUILD: the build folder (default build); WORK: a folder for the pictures
# (default $TMPDIR or /tmp; the big picture needs 6 GB there, and is deleted
# at the end). Every figure is a median; ratios are taken against
# `cat IN > OUT` measured in the same run, each run writing a new file (the
# old one removed and the dirty pages synced first, not timed).
#   KELVOIMG_BENCH_BIG=0   skips the 30000 x 30000 picture
#   KELVOIMG_BENCH_RUNS=N  runs per command for the 4096 x 4096 picture (default 40)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=${2:-${TMPDIR:-/tmp}}/kelvoimg-tool-bench
tool=$PWD/$build/tools/kelvoimg/kelvoimg
memory_bench=$PWD/$build/bench/engine_memory
runs=${KELVOIMG_BENCH_RUNS:-40}
for p in hyperfine python3 /usr/bin/time; do
  command -v "$p" >/dev/null || { echo "needs $p" >&2; exit 1; }
done
[ -x "$tool" ] || { echo "build the tool first: $tool" >&2; exit 1; }
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
cd "$work"

# A P6 picture of random bytes (the filters' and the copy's speed does not
# depend on the content).
make_picture() {  # W H FILE
  { printf 'P6\n%d %d\n255\n' "$1" "$2"; head -c $(($1 * $2 * 3)) /dev/urandom; } > "$3"
}

# Median seconds of each command of a hyperfine JSON export, in order.
medians() {
  python3 -c 'import json,sys; [print(r["median"]) for r in json.load(open(sys.argv[1]))["results"]]' "$1"
}
ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }

echo "== 4096 x 4096 P6 ($(nproc) cores), medians of $runs runs"
make_picture 4096 4096 in.ppm
cat in.ppm > /dev/null
hyperfine -w 5 -r "$runs" --prepare "rm -f out.ppm; sync" --export-json small.json \
  "cat in.ppm > out.ppm" \
  "$tool filter gauss3 in.ppm out.ppm" \
  "$tool filter gauss3 in.ppm out.ppm --threads 1" \
  "$tool deriv mag in.ppm out.ppm" >/dev/null
mapfile -t m < <(medians small.json)
printf '| command | median ms | x cat |\n|---|---|---|\n'
printf '| cat IN > OUT | %.1f | 1.00 |\n' "$(python3 -c "print(${m[0]}*1000)")"
printf '| filter gauss3 | %.1f | %s |\n' "$(python3 -c "print(${m[1]}*1000)")" "$(ratio "${m[1]}" "${m[0]}")"
printf '| filter gauss3 --threads 1 | %.1f | %s |\n' "$(python3 -c "print(${m[2]}*1000)")" "$(ratio "${m[2]}" "${m[0]}")"
printf '| deriv mag | %.1f | %s |\n' "$(python3 -c "print(${m[3]}*1000)")" "$(ratio "${m[3]}" "${m[0]}")"

echo
echo "== the engine in memory, 4096 x 4096"
if [ -x "$memory_bench" ]; then "$memory_bench" 4096 21; else echo "(build bench/engine_memory)"; fi

if [ "${KELVOIMG_BENCH_BIG:-1}" = 0 ]; then exit 0; fi
echo
echo "== 30000 x 30000 P6 (2.5 GiB): wall time and peak memory, one run each, repeated 3 times"
make_picture 30000 30000 big.ppm
cat big.ppm > /dev/null
printf '3 3 16 0\n1 2 1\n2 4 2\n1 2 1\n' > gauss3.mat
run() {  # NAME COMMAND: prints seconds and maximum resident KiB
  # Each run starts with no dirty pages left by the one before, which the
  # kernel would otherwise make this run's writes wait for.
  rm -f out.ppm
  sync
  /usr/bin/time -f "%e %M" -o t.txt sh -c "$2" >/dev/null
  read -r s kib < t.txt
  echo "$1 $s $kib"
}
# The commands in a new order each round, so that none always follows the
# same one (the kernel's writeback of an earlier output can reach into a run).
commands=("cat|cat big.ppm > out.ppm" "gauss3|$tool filter gauss3 big.ppm out.ppm"
          "mag|$tool deriv mag big.ppm out.ppm")
if command -v vips >/dev/null; then
  commands+=("vips-conv|vips conv big.ppm out.ppm gauss3.mat --precision integer"
             "vips-sobel|vips sobel big.ppm out.ppm")
fi
for round in 1 2 3; do
  printf '%s\n' "${commands[@]}" | shuf | while IFS='|' read -r name command; do
    run "$name" "$command" < /dev/null
  done
done > big.txt
python3 - big.txt <<'PY'
import sys, statistics
rows = {}
for line in open(sys.argv[1]):
    name, s, kib = line.split()
    rows.setdefault(name, []).append((float(s), int(kib)))
cat = statistics.median(s for s, _ in rows["cat"])
print("| command | median s | x cat | peak RSS MiB |")
print("|---|---|---|---|")
for name, v in rows.items():
    s = statistics.median(x for x, _ in v)
    print("| %s | %.2f | %.2f | %.0f |" % (name, s, s / cat, max(k for _, k in v) / 1024))
PY
