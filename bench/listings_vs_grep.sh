#!/usr/bin/env bash
# Times the Raw listing of a 1 GiB store against `grep -c -F 'From: ' FILE`, both with the file
# in the page cache, in one hyperfine run (grep's count goes to a file: with its output on
# /dev/null, grep stops at the first match) (target: the Raw listing takes at most twice as long as
# grep), and reports the Advanced listing's total time on the same store. Both listings run
# through the command-line front end with their output discarded.
#
#   bench/listings_vs_grep.sh [STORE]  STORE defaults to $TMPDIR/quill-bench-1g.dbx, written on
#                                      first use; BUILD_DIR (default build/bench) selects the build
set -euo pipefail
store=${1:-${TMPDIR:-/tmp}/quill-bench-1g.dbx}
extra_targets=(quillomarent-cli)
source "$(dirname "$0")/common.sh"
cli="$build_dir/src/cli/quillomarent-cli"

json=$(mktemp)
counted=$(mktemp)
trap 'rm -f "$json" "$counted"' EXIT
hyperfine --warmup 2 --runs "$runs" --export-json "$json" \
    -n grep "grep -c -F 'From: ' '$store' > '$counted'" \
    -n raw "'$cli' list --mode raw --quiet '$store' > /dev/null" \
    -n advanced "'$cli' list --mode advanced --quiet '$store' > /dev/null"

python3 - "$json" "$store" <<'PY'
import json, os, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
size = os.path.getsize(sys.argv[2])
for name in ("grep", "raw", "advanced"):
    r = results[name]
    print(f"{name:8} {r['mean']:.3f} s ± {r['stddev']:.3f} (median {r['median']:.3f} s)  "
          f"{size / r['mean'] / 1e9:.2f} GB/s")
ratio = results["raw"]["mean"] / results["grep"]["mean"]
print(f"raw / grep = {ratio:.2f} (target: at most 2.00) on {size} bytes")
PY
