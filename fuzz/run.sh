#!/usr/bin/env bash
# Runs every fuzz target of BUILD_DIR for SECONDS each, on its corpus in
# BUILD_DIR/corpus (kept between runs, seeded from BUILD_DIR/seeds), and
# records the executions and the outcome of each in BUILD_DIR/fuzz-report.txt.
# A crash, a hang or a sanitizer report leaves its input in BUILD_DIR/artifacts
# and makes the script fail.
#
# usage: fuzz/run.sh BUILD_DIR SECONDS   (FUZZ_TMPDIR: where the scratch goes)
set -uo pipefail
build=$1
seconds=$2
# The targets extract into a scratch directory below TMPDIR: on a tmpfs they
# run several times faster than on a disk.
if [ -z "${FUZZ_TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
    FUZZ_TMPDIR=/dev/shm
fi
export TMPDIR="${FUZZ_TMPDIR:-${TMPDIR:-/tmp}}"
report="$build/fuzz-report.txt"
: > "$report"
status=0
# The targets and their seed corpora, as fuzz/CMakeLists.txt lists them.
while read -r target seeds; do
    corpus="$build/corpus/$target"
    mkdir -p "$corpus" "$build/artifacts"
    log="$build/$target.log"
    echo "--- fuzzing $target for ${seconds}s (log: $log)"
    if "$build/${target}_fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=30 -print_final_stats=1 -close_fd_mask=3 \
        -artifact_prefix="$build/artifacts/$target-" "$corpus" "$build/seeds/$seeds" < /dev/null > "$log" 2>&1; then
        result="no finding"
    else
        result="FINDING (see $log and $build/artifacts)"
        status=1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    echo "$target: ${runs:-?} executions in ${seconds}s, corpus $(ls "$corpus" | wc -l) inputs: $result" | tee -a "$report"
    if [ $status -ne 0 ]; then
        tail -n 60 "$log"
    fi
done < "$build/targets.txt"
exit $status
