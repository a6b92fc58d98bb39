#!/bin/sh
# Where a launch spends its time, for the launchers that make bench packed
# (run it after make bench): a perf profile of the large fixture's launch,
# system-call counts and times of the many-files and tiny launches, and the
# resident pages of the large launch. Output in build/bench/results/profile-*.txt.
#   sh bench/profile.sh
set -eu
cd "$(dirname "$0")/.."
out=build/bench/results
tmp=build/bench/tmp
export TMPDIR="$PWD/$tmp"
./scripts/install-deps.sh linux-perf strace
mkdir -p "$out" "$tmp"

large=build/bench/out/large/zirven-default
many=build/bench/out/many/zirven-default
tiny=build/bench/out/tiny/zirven-default

# perf: the whole launch, the kernel included, by symbol.
perf stat -e task-clock,page-faults,context-switches -r 5 "$large" 2> "$out/profile-large-stat.txt"
perf record -q -F 4999 -o "$out/profile-large.data" "$large" 2>/dev/null
perf report -i "$out/profile-large.data" --sort dso,symbol --stdio 2>/dev/null \
    | grep -v '^#' | grep -v '^$' | head -40 > "$out/profile-large.txt"
zstd -d -c -q build/bench/out/large/default.zst > /dev/null  # warm
perf record -q -F 4999 -o "$out/profile-floor.data" zstd -d -c -q --no-asyncio build/bench/out/large/default.zst > /dev/null 2>&1
perf report -i "$out/profile-floor.data" --sort dso,symbol --stdio 2>/dev/null \
    | grep -v '^#' | grep -v '^$' | head -25 > "$out/profile-floor.txt"

# System calls: counts and time (strace's own overhead inflates the times).
strace -c -w -o "$out/profile-many-syscalls.txt" "$many"
strace -c -w -f -o "$out/profile-tiny-syscalls.txt" "$tiny" > /dev/null
perf stat -r 20 "$tiny" > /dev/null 2> "$out/profile-tiny-stat.txt"
perf stat -r 20 build/bench/programs/hello > /dev/null 2> "$out/profile-bare-stat.txt"

for f in "$out"/profile-*.txt; do echo "== $f"; head -30 "$f"; done
