#!/usr/bin/env bash
# Times every listing of a store through the command-line front end, rows written as TSV to a
# file (Raw also as JSON), against `cat FILE > /dev/null` with the file in the page cache, and
# measures each listing's peak memory (maximum resident set), for the same messages held in the
# file in three storage orders:
#
#   index     each message's info object and blocks follow the previous one's
#   partly    a quarter of the messages scattered through the file, the rest in index order
#   shuffled  no order at all, as in a store that compaction, moves and deletions have mixed
#
# Prints one table:
#
#   | order | run | rows | time | against cat | CPU time | CPU against cat | peak memory |
#
# Targets: in every order, every listing within twice the time of cat, wall and CPU (user +
# system) alike; peak memory under 100 MB whatever the number of rows. On a machine shared
# with other work the CPU figures are the fair ones: wall time also counts the waits for a core.
#
#   bench/listings_table.sh [STORE...]  the stores to time; by default the three 1 GiB stores
#                                       $TMPDIR/quill-bench-1g-200k.dbx (index order),
#                                       ...-partly.dbx and ...-shuffled.dbx, written on first use
#                                       (about 200,000 messages, every fifth one deleted);
#                                       BUILD_DIR (default build/bench) selects the build, RUNS
#                                       (default 3) the runs per command, MODES (default
#                                       "standard advanced raw raw-json") the listings
set -euo pipefail
RUNS=${RUNS:-3}
base=${TMPDIR:-/tmp}/quill-bench-1g-200k
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build/bench}
[[ -z ${BUILD_DIR:-} ]] && cmake --preset bench >/dev/null
cmake --build "$build_dir" --target scan_bench quillomarent-cli >/dev/null
cli="$build_dir/src/cli/quillomarent-cli"
command -v hyperfine >/dev/null || { echo "hyperfine is needed (apt-get install hyperfine)" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "/usr/bin/time is needed (apt-get install time)" >&2; exit 1; }

stores=("$@")
if [[ ${#stores[@]} -eq 0 ]]; then
    for order in index partly shuffled; do
        store=$base.dbx
        [[ $order != index ]] && store=$base-$order.dbx
        if [[ ! -f $store ]]; then
            echo "writing $store (1 GiB, about 200000 messages, $order order)"
            "$build_dir/bench/scan_bench" write "$store" 1024 200000 "$order"
        fi
        stores+=("$store")
    done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
read -r -a names <<< "${MODES:-standard advanced raw raw-json}"

for s in "${!stores[@]}"; do
    store=${stores[$s]}
    declare -A commands=(
        [standard]="'$cli' list --quiet --mode standard '$store' > '$work/rows.tsv'"
        [advanced]="'$cli' list --quiet --mode advanced '$store' > '$work/rows.tsv'"
        [raw]="'$cli' list --quiet --mode raw '$store' > '$work/rows.tsv'"
        [raw-json]="'$cli' list --quiet --mode raw --json '$store' > '$work/rows.json'"
    )
    args=(-n cat "cat '$store' > /dev/null")
    for name in "${names[@]}"; do
        args+=(-n "$name" "${commands[$name]}")
    done
    hyperfine --warmup 1 --runs "$RUNS" --export-json "$work/$s.json" "${args[@]}" >/dev/null
    # Peak memory of one run each, and the rows each listing printed.
    for name in "${names[@]}"; do
        /usr/bin/time -f '%M' -o "$work/$s.$name.kb" bash -c "${commands[$name]}"
        if [[ $name == raw-json ]]; then
            grep -c '"row":' "$work/rows.json" > "$work/$s.$name.rows" || true
        else
            wc -l < "$work/rows.tsv" > "$work/$s.$name.rows"
        fi
    done
done

python3 - "$work" "${#stores[@]}" "${stores[@]}" -- "${names[@]}" <<'PY'
import json, os, sys
work, count = sys.argv[1], int(sys.argv[2])
stores = sys.argv[3:3 + count]
names = sys.argv[3 + count + 1:]
labels = {"standard": "Standard listing", "advanced": "Advanced listing",
          "raw": "Raw listing", "raw-json": "Raw listing with `--json`"}
def order_of(path):
    base = os.path.basename(path)
    for order in ("partly", "shuffled"):
        if f"-{order}." in base:
            return order
    return "index" if base.startswith("quill-bench-1g-200k") else base
failed = []
print(f"medians of the runs; CPU time is user + system")
print()
print("| order | run | rows | time | against `cat` | CPU time | CPU against `cat` | peak memory |")
print("|---|---|---|---|---|---|---|---|")
for s, store in enumerate(stores):
    results = {r["command"]: r for r in json.load(open(f"{work}/{s}.json"))["results"]}
    order = order_of(store)
    cat = results["cat"]["median"]
    cat_cpu = results["cat"]["user"] + results["cat"]["system"]
    size = os.path.getsize(store) / 2**20
    print(f"| {order} | `cat` ({size:.0f} MiB) | | {cat:.2f} s | 1.0× | {cat_cpu:.2f} s | 1.0× | |")
    for name in names:
        t = results[name]["median"]
        cpu = results[name]["user"] + results[name]["system"]
        kb = int(open(f"{work}/{s}.{name}.kb").read().split()[-1])
        rows = open(f"{work}/{s}.{name}.rows").read().strip()
        print(f"| {order} | {labels[name]} | {rows} | {t:.2f} s | {t / cat:.1f}× | {cpu:.2f} s "
              f"({results[name]['system']:.2f} s system) | {cpu / cat_cpu:.1f}× | "
              f"{kb / 1000:.0f} MB |")
        if t > 2 * cat:
            failed.append(f"{order} {name}: time {t / cat:.1f}× cat")
        if cpu > 2 * cat_cpu:
            failed.append(f"{order} {name}: CPU {cpu / cat_cpu:.1f}× cat")
        if kb > 100_000:
            failed.append(f"{order} {name}: peak memory {kb / 1000:.0f} MB")
print()
print("targets: time and CPU time at most 2× cat, peak memory under 100 MB")
print("missed: " + "; ".join(failed) if failed else "all targets met")
PY
