#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and imports the package from
# the prefix's site folder, with nothing of the build tree on the paths: the
# module must find the installed library through its RPATH. When the site
# folder was not given at configure time, it must be the one the interpreter
# itself uses for that prefix (lib/python3.X/site-packages).
set -euo pipefail
build=$1 python=$2 site=$3 site_is_default=${4:-0}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
site_path=$prefix/$site
if [ "$site_is_default" = 1 ]; then
  site_path=$("$python" -c 'import sys, sysconfig
print(sysconfig.get_path("platlib", "posix_prefix", {"base": sys.argv[1], "platbase": sys.argv[1]}))' "$prefix")
fi
for f in __init__.py dask.py __init__.pyi dask.pyi py.typed; do
  [ -f "$site_path/kelvoimg/$f" ] || { echo "kelvoimg/$f not in $site_path"; exit 1; }
done
cd "$work"
PYTHONPATH="$site_path" "$python" -c '
import numpy as np, kelvoimg, kelvoimg.dask
assert kelvoimg.__file__.startswith("'"$prefix"'"), kelvoimg.__file__
a = np.full((4, 5, 3), 100, np.uint8)
assert (kelvoimg.filter(a, "gauss3") == 100).all()
print("installed package ok:", kelvoimg.__file__)
'
