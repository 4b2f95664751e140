#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and imports the package from
# the prefix's site folder, with nothing of the build tree on the paths: the
# module must find the installed library through its RPATH.
set -euo pipefail
build=$1 python=$2 site=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
[ -f "$work/prefix/$site/kelvoimg/__init__.py" ] || { echo "kelvoimg not in $site"; exit 1; }
cd "$work"
PYTHONPATH="$work/prefix/$site" "$python" -c '
import numpy as np, kelvoimg, kelvoimg.dask
assert kelvoimg.__file__.startswith("'"$work/prefix"'"), kelvoimg.__file__
a = np.full((4, 5, 3), 100, np.uint8)
assert (kelvoimg.filter(a, "gauss3") == 100).all()
print("installed package ok:", kelvoimg.__file__)
'
