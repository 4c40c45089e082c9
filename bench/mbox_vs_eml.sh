#!/usr/bin/env bash
# Times the mbox export of a store against the EML export of the same rows (target: about the
# same), both through the command line in Standard and in Raw mode, the store in the page cache.
#
#   bench/mbox_vs_eml.sh [STORE]   STORE defaults to $TMPDIR/quill-bench-1g.dbx (written by
#                                  bench/listings_vs_grep.sh); BUILD_DIR (default build/release),
#                                  RUNS (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
store=${1:-${TMPDIR:-/tmp}/quill-bench-1g.dbx}
build_dir=${BUILD_DIR:-build/release}
runs=${RUNS:-3}
[[ -f $store ]] || { echo "no store at $store (bench/listings_vs_grep.sh writes one)" >&2; exit 1; }
cmake --build "$build_dir" --target quillomarent-cli >/dev/null
cli="$build_dir/src/cli/quillomarent-cli"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cat "$store" > /dev/null
for mode in standard raw; do
    hyperfine --runs "$runs" --prepare "rm -rf '$out'/eml '$out'/mbox" \
        -n "eml $mode" "'$cli' export --quiet --mode $mode --format eml --out '$out/eml' '$store' > /dev/null" \
        -n "mbox $mode" "'$cli' export --quiet --mode $mode --format mbox --out '$out/mbox' '$store' > /dev/null"
done
