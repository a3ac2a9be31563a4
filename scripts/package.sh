#!/usr/bin/env bash
# Builds every package into build/packages/:
#
#   lorvant_<version>_amd64.deb    Linux (preset default)
#   lorvant-<version>-win32.zip    32-bit Windows, the product (preset mingw-i686)
#   lorvant-<version>-win64.zip    64-bit Windows (preset mingw-x86_64)
#
# Each preset is configured and built as needed (an up-to-date build is only
# checked), then CPack packs its install rules. Installs what the machine lacks
# first (scripts/setup.sh test). Arguments name presets to pack
# instead of all three: scripts/package.sh mingw-i686
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh test

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(default mingw-i686 mingw-x86_64)

out=$PWD/build/packages
mkdir -p "$out"
for preset in "${presets[@]}"; do
  case "$preset" in
    default) pattern='lorvant_*_amd64.deb' ;;
    mingw-i686) pattern='lorvant-*-win32.zip' ;;
    mingw-x86_64) pattern='lorvant-*-win64.zip' ;;
    *)
      echo "package: no package for preset '$preset' (default, mingw-i686, mingw-x86_64)" >&2
      exit 2
      ;;
  esac
  echo "== package: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  # A package of an older version must not stay beside the new one.
  find "$out" -maxdepth 1 -name "$pattern" -delete
  cpack --config "build/$preset/CPackConfig.cmake" -B "$out"
done
rm -rf "$out/_CPack_Packages"
ls -l "$out"
