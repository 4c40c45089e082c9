#!/usr/bin/env bash
# Times the Standard EML export of every row of a store through the command-line front end, for
# the same messages held in the file in three storage orders (see listings_table.sh), against
# writing the same files from the page cache (`cp -r` of the first export's folder, which makes
# as many files of the same bytes), and measures each run's peak memory. Then the MSG, RTF and
# PST exports of the index-order store against its EML export (FORMATS to choose). Prints:
#
#   | order | export | time | CPU time | against writing the files | peak memory |
#
# Targets: the EML export within twice the time of writing the same files, in every order;
# peak memory under 100 MB.
#
#   bench/export_orders.sh [STORE...]   the stores, by default the three of listings_table.sh
#                                       (written on first use); BUILD_DIR (default build/bench),
#                                       FORMATS (default "msg rtf pst"), OUT (default $TMPDIR)
#                                       where the exported files go
set -euo pipefail
base=${TMPDIR:-/tmp}/quill-bench-1g-200k
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build/bench}
[[ -z ${BUILD_DIR:-} ]] && cmake --preset bench >/dev/null
cmake --build "$build_dir" --target scan_bench quillomarent-cli >/dev/null
cli="$build_dir/src/cli/quillomarent-cli"
command -v /usr/bin/time >/dev/null || { echo "/usr/bin/time is needed (apt-get install time)" >&2; exit 1; }
read -r -a formats <<< "${FORMATS-msg rtf pst}"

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

work=$(mktemp -d "${OUT:-${TMPDIR:-/tmp}}/quill-export-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
results="$work/results"
: > "$results"

# One timed run: label, then the command; %U %S %e %M: user, system, elapsed, peak KiB.
timed() {
    local label=$1
    shift
    sync
    /usr/bin/time -f '%U %S %e %M' -o "$work/time" "$@" > /dev/null 2> "$work/err" || true
    echo "$label $(tail -n 1 "$work/time")" >> "$results"
}

for s in "${!stores[@]}"; do
    store=${stores[$s]}
    cat "$store" > /dev/null # into the page cache
    timed "$s eml" "$cli" export --quiet --mode standard --format eml --out "$work/eml" "$store"
    if [[ $s == 0 ]]; then
        # The same files written again from the page cache: the floor for any export of them.
        find "$work/eml" -type f -exec cat {} + > /dev/null
        timed "$s copy" cp -r "$work/eml" "$work/copy"
        du -sb "$work/eml" | cut -f1 > "$work/eml.bytes"
        find "$work/eml" -type f | wc -l > "$work/eml.files"
        rm -rf "$work/copy"
        for format in "${formats[@]}"; do
            timed "$s $format" "$cli" export --quiet --mode standard --format "$format" \
                --out "$work/$format" "$store"
            rm -rf "${work:?}/$format"
        done
    fi
    rm -rf "$work/eml"
done

python3 - "$results" "$work/eml.bytes" "$work/eml.files" "${stores[@]}" <<'PY'
import os, sys
lines = [l.split() for l in open(sys.argv[1]) if l.strip()]
total, files = int(open(sys.argv[2]).read()), int(open(sys.argv[3]).read())
stores = sys.argv[4:]
def order_of(path):
    base = os.path.basename(path)
    for order in ("partly", "shuffled"):
        if f"-{order}." in base:
            return order
    return "index"
runs = {(int(s), label): (float(u), float(sy), float(e), int(kb)) for s, label, u, sy, e, kb in lines}
copy = runs[(0, "copy")]
copy_cpu = copy[0] + copy[1]
eml0 = runs[(0, "eml")]
print(f"{files} files, {total / 2**20:.0f} MiB written by each EML export")
print()
print("| order | export | time | CPU time (system) | time against writing the files | CPU against writing the files | against EML | peak memory |")
print("|---|---|---|---|---|---|---|---|")
print(f"| - | `cp -r` of the EML folder | {copy[2]:.2f} s | {copy_cpu:.2f} s ({copy[1]:.2f} s) | 1.0× | 1.0× | | {copy[3] / 1000:.0f} MB |")
for (s, label), (u, sy, e, kb) in runs.items():
    if label == "copy":
        continue
    against_eml = "" if label == "eml" else f"{(u + sy) / (eml0[0] + eml0[1]):.1f}× CPU, {e / eml0[2]:.1f}× time"
    print(f"| {order_of(stores[s])} | {label.upper()} | {e:.2f} s | {u + sy:.2f} s ({sy:.2f} s) | "
          f"{e / copy[2]:.1f}× | {(u + sy) / copy_cpu:.1f}× | {against_eml} | {kb / 1000:.0f} MB |")
PY
