#!/usr/bin/env bash
# Times the PST export of every row of a store through the command-line front end against the
# EML export of the same rows, in one run, and measures each one's peak memory (maximum
# resident set). A third run exports the first 10,000 rows only as PST, to show whether the
# memory grows with the messages. Prints one table:
#
#   | export | rows written | time | against EML | peak memory | output |
#
# Aim: the PST export no slower than the EML export; its memory under 100 MB whatever the
# number of messages (the same, give or take the EML export's own, for 10,000 rows and for
# 200,000).
#
#   bench/pst_vs_eml.sh [STORE]   STORE defaults to $TMPDIR/quill-bench-1g-200k.dbx, written on
#                                 first use (1 GiB, about 200,000 messages, every fifth one
#                                 deleted); BUILD_DIR (default build/bench) selects the build,
#                                 MODE (default standard) the listing
set -euo pipefail
store=${1:-${TMPDIR:-/tmp}/quill-bench-1g-200k.dbx}
mode=${MODE:-standard}
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build/bench}
[[ -z ${BUILD_DIR:-} ]] && cmake --preset bench >/dev/null
cmake --build "$build_dir" --target scan_bench quillomarent-cli >/dev/null
if [[ ! -f $store ]]; then
    echo "writing $store (1 GiB, about 200000 messages)"
    "$build_dir/bench/scan_bench" write "$store" 1024 200000
fi
cli="$build_dir/src/cli/quillomarent-cli"
command -v /usr/bin/time >/dev/null || { echo "/usr/bin/time is needed (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quill-pst-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cat "$store" > /dev/null # into the page cache for both runs

for run in eml pst pst-10k; do
    format=${run%%-*}
    rows=()
    [[ $run == pst-10k ]] && rows=(--rows 0-9999)
    # %e elapsed seconds, %M peak resident set in KiB; the summary line goes to stderr.
    /usr/bin/time -f '%e %M' -o "$work/$run.time" \
        "$cli" export --quiet --mode "$mode" --format "$format" "${rows[@]}" --out "$work/$run" \
        "$store" > "$work/$run.out" 2> "$work/$run.err" || true
    du -sb "$work/$run" | cut -f1 > "$work/$run.bytes"
    rm -rf "${work:?}/$run"
done

python3 - "$work" "$store" <<'PY'
import os, re, sys
work, store = sys.argv[1], sys.argv[2]
rows = {}
print(f"store {store}: {os.path.getsize(store)} bytes")
print()
print("| export | rows written | time | against EML | peak memory | output |")
print("|---|---|---|---|---|---|")
eml_time = None
for fmt in ("eml", "pst", "pst-10k"):
    seconds, kib = open(f"{work}/{fmt}.time").read().split()[-2:]
    seconds = float(seconds)
    err = open(f"{work}/{fmt}.err").read()
    m = re.search(r"wrote (\d+) of (\d+)", err)
    written = m.group(1) + " of " + m.group(2) if m else "all"
    out_bytes = int(open(f"{work}/{fmt}.bytes").read())
    if fmt == "eml":
        eml_time = seconds
    ratio = seconds / eml_time if eml_time else 0
    label = "PST, rows 0-9999" if fmt == "pst-10k" else fmt.upper()
    against = "-" if fmt == "pst-10k" else f"{ratio:.2f}x"
    print(f"| {label} | {written} | {seconds:.2f} s | {against} | {int(kib) / 1024:.0f} MB | {out_bytes / 2**20:.0f} MiB |")
PY
