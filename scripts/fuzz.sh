#!/usr/bin/env bash
# Runs every libFuzzer target for the given number of seconds each (default 20), starting from
# the seed corpus. Crashes are left in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
./scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_dbx_reader fuzz_header_fields fuzz_decode_header fuzz_seeds
mkdir -p build/fuzz/artifacts
for target in fuzz_dbx_reader fuzz_header_fields fuzz_decode_header; do
    work=build/fuzz/work/$target
    mkdir -p "$work"
    seeds=()
    for d in tests/fuzz/corpus/$target build/fuzz/tests/fuzz/corpus/$target; do
        [ -d "$d" ] && seeds+=("$d")
    done
    echo "== $target: ${seconds}s"
    build/fuzz/tests/fuzz/$target -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix=build/fuzz/artifacts/"$target"- -print_final_stats=1 \
        "$work" "${seeds[@]}" 2>&1 | tail -n 12
done
