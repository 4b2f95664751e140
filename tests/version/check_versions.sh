#!/usr/bin/env bash
# The one version, that of project() in CMakeLists.txt, everywhere it shows:
#   check_versions.sh SOURCE BUILD VERSION TOOL PYTHON PYTHONPATH
# (TOOL, PYTHON and PYTHONPATH empty where not built): scripts/project-version
# (which the npm package's build uses), the Python package's setup.py and
# its kelvoimg.__version__, `kelvoimg --version` and -V, the pkg-config and
# CMake package files, the shared library's file name, and the Debian
# changelog's upstream version.
set -euo pipefail
src=$1 build=$2 want=$3 tool=$4 python=$5 pythonpath=$6
fail=0
same() {  # what, got
  if [ "$2" != "$want" ]; then echo "FAIL: $1 is '$2', CMakeLists.txt's project() has '$want'"; fail=1; fi
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

same "scripts/project-version" "$("$src/scripts/project-version")"
grep -q '^version=$(scripts/project-version)$' "$src/scripts/build-web" ||
  { echo "FAIL: scripts/build-web does not take scripts/project-version"; fail=1; }
grep -q '"version": "@VERSION@"' "$src/web/package.json.in" ||
  { echo "FAIL: web/package.json.in has no \"version\": \"@VERSION@\""; fail=1; }
if [ -f "$src/web/package.json" ]; then
  same "web/package.json's version" "$(sed -n 's/.*"version": "\(.*\)".*/\1/p' "$src/web/package.json" | head -1)"
fi
same "debian/changelog's upstream version" \
  "$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version | sed 's/-[^-]*$//')"
same "kelvoimg.pc's Version" "$(sed -n 's/^Version: //p' "$build/kelvoimg.pc")"
same "kelvoimgConfigVersion.cmake's PACKAGE_VERSION" \
  "$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")/\1/p' "$build/kelvoimgConfigVersion.cmake")"
[ -e "$build/libkelvoimg.so.$want" ] || { echo "FAIL: no $build/libkelvoimg.so.$want"; fail=1; }

if [ -n "$tool" ]; then
  for option in --version -V; do
    out=$("$tool" "$option")
    same "the first line of 'kelvoimg $option'" "$(echo "$out" | head -1 | sed -n 's/^kelvoimg //p')"
    # Then each codec library, one a line, with the version pkg-config knows
    # for it where it has a module; libpng, libjpeg-turbo, libtiff, libwebp
    # and zlib are always there.
    listed=$(echo "$out" | tail -n +2 | awk '{print $1}' | tr '\n' ' ')
    for name in libpng libjpeg-turbo libtiff libwebp zlib; do
      case " $listed " in *" $name "*) ;; *) echo "FAIL: 'kelvoimg $option' lists no $name"; fail=1 ;; esac
    done
    dups=$(echo "$listed" | tr ' ' '\n' | grep -v '^$' | sort | uniq -d)
    [ -z "$dups" ] || { echo "FAIL: 'kelvoimg $option' lists $dups twice"; fail=1; }
    while read -r name v rest; do
      if [ -n "$rest" ] || ! [[ $v =~ ^[0-9]+(\.[0-9]+)+$ ]]; then
        echo "FAIL: 'kelvoimg $option' line '$name $v $rest' is not 'LIBRARY VERSION'"; fail=1; continue
      fi
      case $name in
        libjpeg-turbo) pc=libjpeg ;; libtiff) pc=libtiff-4 ;; giflib) pc="" ;; *) pc=$name ;;
      esac
      if [ -n "$pc" ] && pkg-config --exists "$pc" && [ "$v" != "$(pkg-config --modversion "$pc")" ]; then
        echo "FAIL: 'kelvoimg $option' says $name $v, pkg-config $(pkg-config --modversion "$pc")"
        fail=1
      fi
    done < <(echo "$out" | tail -n +2)
  done
fi

if [ -n "$python" ]; then
  # setup.py, run on a copy of what it reads, so that nothing is left in
  # the source tree.
  mkdir -p "$work/setup/docs"
  cp "$src/setup.py" "$src/pyproject.toml" "$src/CMakeLists.txt" "$src/README.md" "$work/setup/"
  cp "$src/docs/python.md" "$work/setup/docs/"
  same "setup.py --version" "$(cd "$work/setup" && "$python" setup.py --version 2>/dev/null | tail -1)"
  if [ -n "$pythonpath" ]; then
    same "kelvoimg.__version__" \
      "$(cd "$work" && PYTHONPATH=$pythonpath "$python" -c 'import kelvoimg; print(kelvoimg.__version__)')"
  fi
fi
[ $fail -eq 0 ] && echo "version $want everywhere"
exit $fail
