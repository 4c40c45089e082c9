#!/usr/bin/env bash
# Times Save as DBX of a store into a fresh Outlook Express store folder against the EML export of
# the same rows (target: about the same; the messages go into one working copy of the subfolder's
# store file, which replaces the file once at the end), through the command line in Standard mode.
#
#   bench/dbx_vs_eml.sh [COUNT]   a store of COUNT messages (default 20000) written with
#                                 quill-fixtures; BUILD_DIR (default build/release), RUNS (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-20000}
build_dir=${BUILD_DIR:-build/release}
runs=${RUNS:-3}
command -v hyperfine >/dev/null || { echo "hyperfine is needed (apt-get install hyperfine)" >&2; exit 1; }
cmake --build "$build_dir" --target quillomarent-cli quill-fixtures >/dev/null
cli="$build_dir/src/cli/quillomarent-cli"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
store="$out/source.dbx"
"$build_dir/tools/quill-fixtures" big "$store" "$count" >/dev/null
cat "$store" > /dev/null
hyperfine --runs "$runs" --prepare "rm -rf '$out'/eml '$out'/Store" \
    -n "eml" "'$cli' export --quiet --format eml --out '$out/eml' '$store' > /dev/null" \
    -n "dbx" "'$cli' export --quiet --format dbx --store '$out/Store' '$store' > /dev/null"
ls -l "$store" "$out"/Store/*source* 2>/dev/null || true
