#!/usr/bin/env bash
# Long fuzzing: builds the fuzz-long preset (the fuzz preset's targets and
# sanitizers, optimised: about eight times the executions a second) and runs
# each target for 10^7 executions (FUZZ_RUNS to change it) on a copy of its
# seed corpus, one target after another, then prints per target libFuzzer's last status line
# (executions, coverage cov:, features ft:, corpus), the time taken and
# whether anything was found. Findings (crash-, leak-, timeout-, oom- files)
# are kept in build/fuzz-long/findings/TARGET/, the run's output in TARGET.log
# beside it; the exit code is 1 when any target found something.
#
#   scripts/fuzz-long.sh                  # all nine targets
#   scripts/fuzz-long.sh engine trace     # only these
#   FUZZ_RUNS=1000000 scripts/fuzz-long.sh explain
#   FUZZ_SECONDS=600 scripts/fuzz-long.sh engine   # stop after 10 minutes
#
# FUZZ_BUILD names another build folder configured with the fuzz-long preset's
# cache variables, to fuzz beside a build of the preset's own folder.
set -euo pipefail
cd "$(dirname "$0")/.."

all=(address reply initfile engine explain trace control replay set_payload)
declare -A max_len=([address]=64 [reply]=512 [initfile]=1024 [engine]=256 [explain]=256 [trace]=1024
  [control]=1024 [replay]=1024 [set_payload]=64)
runs=${FUZZ_RUNS:-10000000}
seconds_limit=${FUZZ_SECONDS:-0}  # 0: no limit
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=("${all[@]}")
fi
for target in "${targets[@]}"; do
  if [ -z "${max_len[$target]:-}" ]; then
    echo "fuzz-long: no target '$target' (targets: ${all[*]})" >&2
    exit 2
  fi
done

build=${FUZZ_BUILD:-build/fuzz-long}
if [ -z "${FUZZ_BUILD:-}" ]; then
  cmake --preset fuzz-long >/dev/null
fi
cmake --build "$build"

found=0
for target in "${targets[@]}"; do
  corpus=$(mktemp -d)
  findings="$build/findings/$target"
  log="$build/findings/$target.log"
  mkdir -p "$findings"
  cp "fuzz/corpus/$target"/* "$corpus"/
  start=$(date +%s)
  status=0
  "$build/bin/${target}_fuzz" -runs="$runs" -max_len="${max_len[$target]}" \
    -max_total_time="$seconds_limit" \
    -artifact_prefix="$findings/" -print_final_stats=1 "$corpus" >"$log" 2>&1 || status=$?
  seconds=$(($(date +%s) - start))
  rm -rf "$corpus"
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  printf '%-9s %s\n' "$target" "$last"
  if [ "$status" -eq 0 ] && [ -z "$(ls -A "$findings")" ]; then
    printf '%-9s %d s, nothing found\n' "" "$seconds"
  else
    found=1
    printf '%-9s %d s, FOUND (exit %d): %s; log %s\n' "" "$seconds" "$status" \
      "$(find "$findings" -type f -printf '%f ')" "$log"
    grep -m 3 -E 'ERROR|SUMMARY|runtime error|deadly signal' "$log" | sed 's/^/          /' || true
  fi
done
exit "$found"
