#!/usr/bin/env bash
# Runs the libFuzzer targets (ASan + UBSan) from the committed corpora and the store writer's
# seeds, or folds a run's findings back into the committed corpora.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]   runs each TARGET (default: all) for SECONDS (default
#                                           20); inputs up to MAX_LEN bytes (default 2 MiB, so
#                                           inputs cross the reader's 64 KiB and the scan's 1 MiB
#                                           windows), an input slower than TIMEOUT seconds
#                                           (default 10) is a finding
#   scripts/fuzz.sh merge [TARGET...]       adds to tests/fuzz/corpus/TARGET the inputs of the
#                                           runs that reach code the committed ones do not
#
# Long runs belong in the background at the lowest priority: nice -n 19 scripts/fuzz.sh 3600 T.
# The targets are built in the sanitizer tree (build/asan: clang, AddressSanitizer and
# UndefinedBehaviorSanitizer with libFuzzer's coverage), the tree the sanitizer tests run in.
# Each run's corpus stays in build/asan/fuzz-runs/work/TARGET, so the next run goes on from it;
# crashes, timeouts and slow inputs are left in build/asan/fuzz-runs/artifacts/, the logs in
# build/asan/fuzz-runs/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(fuzz_dbx_reader fuzz_listing_rows fuzz_cli_output fuzz_mime_summary fuzz_header_fields
             fuzz_decode_header fuzz_msg_rtf_writers fuzz_raw_carve fuzz_pst_writer fuzz_message_import
             fuzz_user_reg fuzz_folder_list)
max_len=${MAX_LEN:-2097152}
timeout=${TIMEOUT:-10}

merge=0
seconds=20
if [[ ${1:-} == merge ]]; then
    merge=1
    shift
elif [[ ${1:-} =~ ^[0-9]+$ ]]; then
    seconds=$1
    shift
fi
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=("${all_targets[@]}")

./scripts/install-deps.sh
tree=build/asan
fuzz_out=$tree/fuzz-runs
cmake --preset asan >/dev/null
cmake --build --preset asan --target "${targets[@]}" fuzz_seeds quill-fixtures
mkdir -p "$fuzz_out/artifacts" "$fuzz_out/logs" "$fuzz_out/seeds"
# A store of about 1.7 MB: its messages lie across the reader's and the scan's windows, which the
# small seeds never reach.
big_seed=$fuzz_out/seeds/big-300.dbx
[[ -f $big_seed ]] || "$tree/tools/quill-fixtures" big "$big_seed" 300 >/dev/null

for target in "${targets[@]}"; do
    work=$fuzz_out/work/$target
    committed=tests/fuzz/corpus/$target
    mkdir -p "$work" "$committed"
    seeds=("$committed")
    dict=tests/fuzz/dbx.dict
    [[ $target == fuzz_msg_rtf_writers ]] && dict=tests/fuzz/html.dict
    case $target in
    fuzz_dbx_reader | fuzz_listing_rows | fuzz_cli_output | fuzz_raw_carve)
        # libFuzzer takes folders only: the big store's folder, not the file.
        seeds+=($tree/tests/fuzz/corpus/fuzz_dbx_reader "$(dirname "$big_seed")")
        ;;
    fuzz_folder_list)
        seeds+=($tree/tests/fuzz/corpus/fuzz_folder_list)
        ;;
    esac
    binary=$tree/tests/fuzz/$target
    if [[ $merge -eq 1 ]]; then
        echo "== $target: merging into $committed"
        "$binary" -merge=1 -max_len="$max_len" -timeout="$timeout" -rss_limit_mb=2048 \
            "$committed" "$work" 2>&1 | grep -E 'MERGE-OUTER: [0-9]+ new files' || true
        du -sh "$committed"
        continue
    fi
    log=$fuzz_out/logs/$target.log
    echo "== $target: ${seconds}s (log: $log)"
    "$binary" -max_total_time="$seconds" -max_len="$max_len" -timeout="$timeout" \
        -rss_limit_mb=2048 -dict="$dict" -use_value_profile=1 -print_final_stats=1 \
        -artifact_prefix="$fuzz_out/artifacts/$target"- \
        "$work" "${seeds[@]}" >"$log" 2>&1 || true
    # One line per target: executions, coverage, corpus, and what was found.
    runs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$log" | grep -oE '[0-9]+$' || echo '?')
    last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
    cov=$(grep -oE 'cov: [0-9]+' <<<"$last" | grep -oE '[0-9]+' || echo '?')
    ft=$(grep -oE 'ft: [0-9]+' <<<"$last" | grep -oE '[0-9]+' || echo '?')
    corp=$(grep -oE 'corp: [0-9]+/[0-9]+[bKM]b?' <<<"$last" || echo 'corp: ?')
    found=$(grep -cE '^==[0-9]+==ERROR|^SUMMARY: |ALARM: working on the last Unit|deadly signal|out-of-memory' \
            "$log" || true)
    echo "$target: ${seconds}s, $runs runs, cov $cov, ft $ft, $corp, findings $found"
    if [[ $found -ne 0 ]]; then
        grep -E 'SUMMARY|ERROR|ALARM|Test unit written' "$log" | head -n 6
    fi
done
