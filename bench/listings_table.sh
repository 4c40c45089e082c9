#!/usr/bin/env bash
# Times every listing of a store through the command-line front end, rows written as TSV to a
# file (Raw also as JSON), against `cat FILE > /dev/null` with the file in the page cache, and
# measures each listing's peak memory (maximum resident set). Prints one table:
#
#   | run | time | against cat | peak memory |
#
# Targets: every listing within twice the time of cat; peak memory under 100 MB whatever the
# number of rows.
#
#   bench/listings_table.sh [STORE]   STORE defaults to $TMPDIR/quill-bench-1g-200k.dbx, written
#                                     on first use (1 GiB, about 200,000 messages, every fifth
#                                     one deleted); BUILD_DIR (default build/bench) selects the
#                                     build, RUNS (default 3) the runs per command
set -euo pipefail
store=${1:-${TMPDIR:-/tmp}/quill-bench-1g-200k.dbx}
RUNS=${RUNS:-3}
extra_targets=(quillomarent-cli)
if [[ ! -f $store ]]; then
    # common.sh writes a store of the default message size; this table wants the small messages
    # of a real mailbox, so the store is written here first.
    store_messages=200000
fi
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build/bench}
if [[ -n ${store_messages:-} ]]; then
    [[ -z ${BUILD_DIR:-} ]] && cmake --preset bench >/dev/null
    cmake --build "$build_dir" --target scan_bench >/dev/null
    echo "writing $store (1 GiB, about $store_messages messages)"
    "$build_dir/bench/scan_bench" write "$store" 1024 "$store_messages"
fi
source bench/common.sh
cli="$build_dir/src/cli/quillomarent-cli"
command -v /usr/bin/time >/dev/null || { echo "/usr/bin/time is needed (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
json="$work/hyperfine.json"

names=(standard advanced raw raw-json)
declare -A commands=(
    [standard]="'$cli' list --quiet --mode standard '$store' > '$work/rows.tsv'"
    [advanced]="'$cli' list --quiet --mode advanced '$store' > '$work/rows.tsv'"
    [raw]="'$cli' list --quiet --mode raw '$store' > '$work/rows.tsv'"
    [raw-json]="'$cli' list --quiet --mode raw --json '$store' > '$work/rows.json'"
)

args=(-n cat "cat '$store' > /dev/null"
      -n grep "grep -c -F 'From: ' '$store' > '$work/count'")
for name in "${names[@]}"; do
    args+=(-n "$name" "${commands[$name]}")
done
hyperfine --warmup 1 --runs "$RUNS" --export-json "$json" "${args[@]}" >/dev/null

# Peak memory of one run each, and the rows each listing printed.
for name in "${names[@]}"; do
    /usr/bin/time -f '%M' -o "$work/$name.kb" bash -c "${commands[$name]}"
    if [[ $name == raw-json ]]; then
        grep -c '"row":' "$work/rows.json" > "$work/$name.rows" || true
    else
        wc -l < "$work/rows.tsv" > "$work/$name.rows"
    fi
done

python3 - "$json" "$store" "$work" "${names[@]}" <<'PY'
import json, os, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
store, work, names = sys.argv[2], sys.argv[3], sys.argv[4:]
size = os.path.getsize(store)
cat = results["cat"]["median"]
grep = results["grep"]["median"]
labels = {"standard": "Standard listing", "advanced": "Advanced listing",
          "raw": "Raw listing", "raw-json": "Raw listing with `--json`"}
print(f"store {store}: {size} bytes; medians of {len(results['cat']['times'])} runs")
print(f"cat FILE > /dev/null: {cat:.3f} s; grep -c -F 'From: ' FILE to a file: {grep:.3f} s")
print()
# CPU time (user + system) beside the wall time: on a busy machine the wall time also counts the
# waits for a core, the CPU time only the work.
cat_cpu = results["cat"]["user"] + results["cat"]["system"]
print(f"cat CPU time: {cat_cpu:.3f} s")
print()
print("| run | rows | time | against `cat` | CPU time | CPU against `cat` | peak memory |")
print("|---|---|---|---|---|---|---|")
failed = []
for name in names:
    t = results[name]["median"]
    kb = int(open(os.path.join(work, name + ".kb")).read().split()[-1])
    rows = open(os.path.join(work, name + ".rows")).read().strip()
    extra = f" ({t / grep:.2f}× grep)" if name == "raw" else ""
    cpu = results[name]["user"] + results[name]["system"]
    print(f"| {labels[name]} | {rows} | {t:.2f} s | {t / cat:.1f}×{extra} | {cpu:.2f} s | "
          f"{cpu / cat_cpu:.1f}× | {kb / 1000:.0f} MB |")
    if t > 2 * cat:
        failed.append(f"{name}: time {t / cat:.1f}× cat")
    if kb > 100_000:
        failed.append(f"{name}: peak memory {kb / 1000:.0f} MB")
print()
print("targets: time at most 2× cat, peak memory under 100 MB")
print("missed: " + "; ".join(failed) if failed else "all targets met")
PY
