#!/usr/bin/env bash
# Installs the built tree into a temporary prefix, then builds and runs a small
# consumer against it with find_package and with pkg-config, and checks that
# the shared library exports the API and none of the internals.
set -euo pipefail
src=$1 build=$2 cxx=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(find "$prefix" -name 'libkelvoimg.so.0' | head -n 1)
[ -n "$lib" ] || { echo "libkelvoimg.so.0 not installed"; exit 1; }
libdir=$(dirname "$lib")
want="5 4 10 3 200"

cmake -S "$src/tests/install/consumer" -B "$work/cmake-build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
got=$("$work/cmake-build/consumer")
[ "$got" = "$want" ] || { echo "find_package consumer printed '$got'"; exit 1; }

export PKG_CONFIG_PATH="$libdir/pkgconfig"
"$cxx" -std=c++17 "$src/tests/install/consumer/main.cpp" -o "$work/pc-consumer" \
  $(pkg-config --cflags --libs kelvoimg) -Wl,-rpath,"$libdir"
got=$("$work/pc-consumer")
[ "$got" = "$want" ] || { echo "pkg-config consumer printed '$got'"; exit 1; }

soname=$(readelf -d "$lib" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = "libkelvoimg.so.0" ] || { echo "SONAME is '$soname'"; exit 1; }

symbols=$(nm -D --defined-only "$lib" | awk '{print $3}')
echo "$symbols" | grep -q '^_ZN8KelvoImg5IopenEiiii$' || { echo "Iopen not exported"; exit 1; }
echo "$symbols" | grep -q '^_Z16newKelvoImgArrayi$' || { echo "newKelvoImgArray not exported"; exit 1; }
if echo "$symbols" | grep -E 'ipl[A-Z]|_ZN5kelvo' ; then
  echo "internal symbols exported"; exit 1
fi
# Nothing but the class's members and the free function: no template code of
# the C++ library that the library's objects instantiate.
if echo "$symbols" | grep -vE '^(_ZN8KelvoImg|_ZNK8KelvoImg|_Z16newKelvoImgArrayi$)'; then
  echo "symbols outside the public interface exported"; exit 1
fi
echo "install ok: $libdir"
