#!/usr/bin/env bash
# Installs the built tree into a temporary prefix and runs the installed tool
# there: its RPATH must find the installed library, not the build tree's.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
tool=$work/prefix/bin/kelvoimg
[ -x "$tool" ] || { echo "bin/kelvoimg not installed"; exit 1; }
lib=$(ldd "$tool" | awk '/libkelvoimg/ {print $3}')
case "$lib" in
  "$work"/prefix/*) ;;
  *) echo "installed tool loads '$lib'"; exit 1 ;;
esac
"$tool" demo "$work/demo" >/dev/null
[ -s "$work/demo/contact-sheet.png" ] || { echo "installed tool made no contact sheet"; exit 1; }
echo "installed tool ok: $lib"
