#!/usr/bin/env bash
# The whole test run, as CI makes it: set-up, formatting and lint, the release
# and sanitizer builds with their tests, the 32-bit Windows build run under
# wine32, the 64-bit Windows build run under wine64, a bounded fuzzing run,
# and the packages.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

step() { printf '\n== %s\n' "$*"; }

step "format"
# C and C++ by clang-format, Python by black and flake8: scripts/lint.sh, as
# a contributor runs it on a change.
scripts/lint.sh --all format python

step "release build and tests"
# Among them the soak (tests/e2e/soak.py: 2,500 transactions of mokta, the
# driver and the simulator under faults, a port lost and back; about 90 s),
# the layering probes and the benchmarks' smoke runs.
cmake --preset default >/dev/null
cmake --build --preset default
ctest --preset default

step "lint"
# clang-tidy on the Linux sources of the driver, the runtime stand-in and the
# tools (the Windows-only files are not in the Linux build's compilation
# database).
scripts/lint.sh --all tidy

step "sanitizer build and tests"
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan

step "thread sanitizer: channels in parallel"
# A host runs each channel on a thread of its own through one loaded driver.
# Only what runs channels in parallel in one process is built and run (ctest
# label threads): the Linux platform layer's tests, parallel_channels_tests
# (channels through VpiMain on simulated lines, the handle table, the record
# of open ports, the wire trace), and mokta polling several channels. The
# preset sets TSAN_OPTIONS to halt_on_error=1 exitcode=66, so the first
# report ends its program with 66 and fails the step; no suppressions.
cmake --preset tsan >/dev/null
cmake --build --preset tsan
ctest --preset tsan

step "32-bit Windows build, the product: its tables, unit tests and ZIP under wine32"
# The i686 DLLs and mokta.exe as the ZIP holds them, run end to end under
# wine32 (through qemu-i386's user emulation here) against the native
# simulator, the driver's and the tool's unit tests, and the files' tables.
# One 32-bit prefix and server serve them all (tests/wine/WineTests.cmake).
started=$SECONDS
cmake --preset mingw-i686 >/dev/null
cmake --build --preset mingw-i686
ctest --preset mingw-i686
grep -h '^single read' build/mingw-i686/Testing/Temporary/LastTest.log || true
echo "32-bit step: $((SECONDS - started)) s"

step "64-bit Windows build: imports, the driver's unit tests and end to end under wine"
# The same sources as the 32-bit product, run under wine64 against the
# native simulator of the release build.
cmake --preset mingw-x86_64 >/dev/null
cmake --build --preset mingw-x86_64
ctest --preset mingw-x86_64
# The time of a single read through kernel32 beside the Linux build's.
grep -h '^single read' build/mingw-x86_64/Testing/Temporary/LastTest.log || true

step "fuzzing, bounded"
# Every target from its seed corpus, a bounded number of runs each (about three
# minutes in all on two cores); scripts/fuzz-long.sh runs them for 10^7.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
fuzz() {  # target, runs, longest input
  local corpus
  corpus=$(mktemp -d)
  cp "fuzz/corpus/$1"/* "$corpus"/
  "build/fuzz/bin/$1_fuzz" -runs="$2" -max_len="$3" "$corpus" 2>&1 | tail -n 1
  rm -rf "$corpus"
}
fuzz address 500000 64
fuzz reply 300000 512
fuzz initfile 300000 1024
fuzz engine 40000 256
fuzz explain 100000 256
fuzz trace 150000 1024
fuzz control 10000 1024
fuzz replay 20000 1024
fuzz set_payload 100000 64

step "packages"
# The DEB and both ZIPs, each checked: its files, an installed tree run
# against the simulator; the DEB's manual pages and completion, and lintian
# on it, where an error or a warning fails the step.
scripts/package.sh
scripts/check-packages.py

step "all passed"
