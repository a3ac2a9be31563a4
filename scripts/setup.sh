#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks, by need:
#
#   scripts/setup.sh main   building and running the demonstration (scripts/run.sh):
#                           CMake and Ninja, the C and C++ compilers, GoogleTest
#                           (the default build has the tests), CLI11 and toml++
#                           (the tools' command lines and files), Google Benchmark
#                           (the default build has the benchmarks)
#   scripts/setup.sh test   (the default) everything scripts/test.sh takes besides:
#                           clang with its sanitizer and fuzzer runtimes, the
#                           formatting and lint tools, mingw-w64 for both Windows
#                           builds, wine to run the 64-bit one, GoogleTest's
#                           sources for the Windows tests, Python for the host and
#                           end-to-end tests, binutils for the symbol checks,
#                           dpkg-dev (dpkg-shlibdeps) for the Debian package
#
# Installs nothing that is already there; uses sudo when not root.
set -euo pipefail

job=${1:-test}

main_packages=(
  cmake ninja-build g++
  libgtest-dev libgmock-dev libcli11-dev libtomlplusplus-dev libbenchmark-dev
)
test_packages=(
  clang libclang-rt-14-dev clang-format clang-tidy
  g++-mingw-w64-i686 binutils-mingw-w64-i686
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
  wine wine64 googletest
  python3 binutils dpkg-dev
)

case "$job" in
  main) packages=("${main_packages[@]}") ;;
  test) packages=("${main_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: scripts/setup.sh [main|test]" >&2
    exit 2
    ;;
esac

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
