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
# Its manual page and bash completion beside it, as the build made them.
for f in share/man/man1/kelvoimg.1:tools/kelvoimg/kelvoimg.1 \
         share/bash-completion/completions/kelvoimg:tools/kelvoimg/kelvoimg.bash; do
  cmp -s "$work/prefix/${f%%:*}" "$build/${f#*:}" || { echo "${f%%:*} not installed as built"; exit 1; }
done
echo "installed tool ok"
