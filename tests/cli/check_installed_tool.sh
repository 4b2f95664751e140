#!/usr/bin/env bash
# Installs the built tree into a temporary prefix and runs the installed tool
# there: it carries the library's code in itself and needs nothing of the
# build tree.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
tool=$work/prefix/bin/kelvoimg
[ -x "$tool" ] || { echo "bin/kelvoimg not installed"; exit 1; }
if ldd "$tool" | grep -F "$(cd "$build" && pwd)"; then
  echo "installed tool loads from the build tree"; exit 1
fi
"$tool" demo "$work/demo" >/dev/null
[ -s "$work/demo/contact-sheet.png" ] || { echo "installed tool made no contact sheet"; exit 1; }
echo "installed tool ok"
