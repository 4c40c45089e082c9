#!/usr/bin/env bash
# Times a recovery open of a 1 GiB store (the scan, console silenced, a counting progress
# receiver) against `cat FILE > /dev/null`, both with the file in the page cache, in one
# hyperfine run. Target: the scan takes at most twice as long as cat.
#
#   bench/scan_vs_cat.sh [STORE]      STORE defaults to $TMPDIR/quill-bench-1g.dbx, written on
#                                     first use; BUILD_DIR (default build/bench) selects the build
set -euo pipefail
store=${1:-${TMPDIR:-/tmp}/quill-bench-1g.dbx}
extra_targets=()
source "$(dirname "$0")/common.sh"
bench="$build_dir/bench/scan_bench"
"$bench" scan "$store"

json=$(mktemp)
trap 'rm -f "$json"' EXIT
hyperfine --warmup 3 --runs "$runs" --export-json "$json" \
    -n cat "cat '$store' > /dev/null" \
    -n scan "'$bench' scan '$store'"

python3 - "$json" "$store" <<'PY'
import json, os, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
size = os.path.getsize(sys.argv[2])
for name in ("cat", "scan"):
    r = results[name]
    print(f"{name:5} {r['mean']:.3f} s ± {r['stddev']:.3f} (median {r['median']:.3f} s)  "
          f"{size / r['mean'] / 1e9:.2f} GB/s")
ratio = results["scan"]["mean"] / results["cat"]["mean"]
print(f"scan / cat = {ratio:.2f} (target: at most 2.00) on {size} bytes")
PY
