#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks, by need:
#
#   scripts/setup.sh main   building and running the demonstration (scripts/run.sh):
#                           CMake and Ninja, the C and C++ compilers, GoogleTest
#                           (the default build has the tests), CLI11, toml++ and
#                           nlohmann/json (the tools' command lines, files and
#                           JSON output), Google Benchmark (the default build has
#                           the benchmarks), libmosquitto and pkg-config (the
#                           gateway's MQTT client)
#   scripts/setup.sh test   (the default) everything scripts/test.sh takes besides:
#                           clang with its sanitizer and fuzzer runtimes, the
#                           formatting and lint tools, mingw-w64 for both Windows
#                           builds, wine to run them (wine64, and wine32 with
#                           qemu's user emulation for the 32-bit one: see below),
#                           GoogleTest's sources for the Windows tests, Python for
#                           the host and end-to-end tests, binutils for the symbol
#                           checks, dpkg-dev (dpkg-shlibdeps) for the Debian package,
#                           help2man for its manual pages (the default build makes
#                           them where help2man is), lintian and groff to check it,
#                           Debian's mosquitto broker and its clients and openssl
#                           for the gateway's end-to-end test
#
# Installs nothing that is already there; uses sudo when not root.
#
# The 32-bit Windows build runs under wine32, whose loader is a 32-bit Linux
# program. Where the kernel has no 32-bit support, it runs through qemu-i386's
# user emulation, for which the test job also enables the i386 architecture,
# mounts binfmt_misc and registers qemu-i386 for i386 ELF files (flag F: the
# emulator is opened once, so it serves containers and chroots too). Where the
# emulator maps a MAP_FIXED_NOREPLACE request elsewhere instead of failing
# (Debian 12's qemu 7.2), which stops wine's loader, it builds a small
# preload (tests/wine/qemu/noreplace.c) into /usr/local/lib/lorvant-wine32,
# which the wine runner hands to the emulated programs. A step that cannot be
# taken (no root, binfmt_misc not mountable) is reported and the set-up goes
# on: the 32-bit tests then fail naming the cause, or are skipped with
# LORVANT_SKIP_WINE32=1 (LORVANT_SKIP_WINE=1 skips every wine test).
set -euo pipefail

job=${1:-test}

main_packages=(
  cmake ninja-build g++
  libgtest-dev libgmock-dev libcli11-dev libtomlplusplus-dev nlohmann-json3-dev
  libbenchmark-dev libmosquitto-dev pkg-config
)
test_packages=(
  clang libclang-rt-14-dev clang-format clang-tidy black flake8
  g++-mingw-w64-i686 binutils-mingw-w64-i686
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
  wine wine64 wine32:i386 qemu-user-static gcc-multilib googletest
  python3 binutils dpkg-dev help2man lintian groff-base mosquitto mosquitto-clients openssl
)

case "$job" in
  main) packages=("${main_packages[@]}") ;;
  test) packages=("${main_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: scripts/setup.sh [main|test]" >&2
    exit 2
    ;;
esac

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)

if [ "$job" = test ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "setup: enabling the i386 architecture (wine32)"
  "${sudo[@]}" dpkg --add-architecture i386
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

[ "$job" = test ] || exit 0

# 32-bit programs through qemu-i386, as said at the top.
binfmt=/proc/sys/fs/binfmt_misc
wine32_dir=/usr/local/lib/lorvant-wine32
qemu_source=tests/wine/qemu
cd "$(dirname "$0")/.."
warn32() {
  echo "setup: 32-bit programs cannot run here: $*; the 32-bit Windows tests will fail saying so" \
    "(LORVANT_SKIP_WINE32=1 skips them)" >&2
}
if [ ! -e "$binfmt/status" ] && ! "${sudo[@]}" mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null; then
  warn32 "binfmt_misc is not mounted on $binfmt and could not be (as root: mount -t binfmt_misc binfmt_misc $binfmt)"
  exit 0
fi
if ! grep -qs "^interpreter .*qemu-i386" "$binfmt"/*; then
  echo "setup: registering qemu-i386 for i386 ELF programs"
  magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  if ! echo ":qemu-i386:M::$magic:$mask:/usr/bin/qemu-i386-static:F" | "${sudo[@]}" tee "$binfmt/register" >/dev/null; then
    warn32 "qemu-i386 could not be registered in $binfmt (it takes root)"
    exit 0
  fi
fi
# The probe and the preload, rebuilt when missing or older than their sources.
build32() {  # output, source, compiler options...
  local output=$1 source=$2
  shift 2
  if [ ! -e "$output" ] || [ "$source" -nt "$output" ]; then
    "${sudo[@]}" mkdir -p "$(dirname "$output")"
    "${sudo[@]}" gcc -O2 -Wall -Wextra -Werror "$@" -o "$output" "$source"
  fi
}
build32 "$wine32_dir/noreplace_probe" "$qemu_source/noreplace_probe.c" -m32
if "$wine32_dir/noreplace_probe" 2>/dev/null; then
  exit 0
elif [ $? -ne 1 ]; then
  warn32 "a 32-bit program does not start ($wine32_dir/noreplace_probe)"
  exit 0
fi
build32 "$wine32_dir/lib/i386-linux-gnu/noreplace.so" "$qemu_source/noreplace.c" -m32 -shared -fPIC -ldl
build32 "$wine32_dir/lib/x86_64-linux-gnu/noreplace.so" "$qemu_source/noreplace.c" -shared -fPIC -ldl
