#!/usr/bin/env bash
# Runs every benchmark and writes their figures as JSON into build/bench/:
#
#   cpu.json        bench/cpu_bench.cpp: the driver's code over the serial line
#                   in fixed memory (time and heap allocations per operation)
#   wire.json       bench/wire_bench.cpp: transactions on a paced line against
#                   the line's limit, and 1 to 8 channels in parallel
#   poll_plan.json  bench/poll_plan.py: the poll's read plan against gate-by-gate
#   gateway.json    bench/gateway_bench.py: mokta gateway publishing to mosquitto
#                   against mokta poll (skipped where mosquitto is not installed)
#
#   scripts/bench.sh [--transactions N] [--scale-seconds S] [--rounds R] [--build DIR]
#
# Builds a release tree of its own first (build/bench/build, or --build DIR),
# then runs for about ten minutes.
# The figures depend on the machine and its load: run it on a quiet machine.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

transactions=200
scale_seconds=5
rounds=5
build=build/bench/build
while [ $# -gt 0 ]; do
  case "$1" in
    --transactions) transactions=$2; shift 2 ;;
    --scale-seconds) scale_seconds=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *)
      echo "usage: scripts/bench.sh [--transactions N] [--scale-seconds S] [--rounds R] [--build DIR]" >&2
      exit 2
      ;;
  esac
done

scripts/setup.sh main
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target cpu_bench wire_bench mokta mokta-sim LORVANT KYRPRO
bin=$build/bin
out=build/bench
mkdir -p "$out"

echo "== machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== CPU cost (cpu_bench)"
"$bin/cpu_bench" --benchmark_out="$out/cpu.json" --benchmark_out_format=json
echo "== wire time against the limit, and channels in parallel (wire_bench)"
"$bin/wire_bench" --transactions "$transactions" --scale-seconds "$scale_seconds" --json "$out/wire.json"
echo "== the read plan (poll_plan.py)"
python3 bench/poll_plan.py --bin "$bin" --rounds "$rounds" --json-out "$out/poll_plan.json"
echo "== the gateway against the poll (gateway_bench.py)"
python3 bench/gateway_bench.py --bin "$bin" --json-out "$out/gateway.json" || [ $? -eq 77 ]
echo "== figures in $out: cpu.json wire.json poll_plan.json gateway.json"
