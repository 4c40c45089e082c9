#!/usr/bin/env bash
# How many messages each recovery mode saves byte for byte, and how many rows it flags as
# incomplete, on a generated store of COUNT messages (30% deleted, some chains cut and some text
# counts lost) and on the demo store.
#
#   bench/whole_recovery.sh [COUNT]   COUNT defaults to 300; BUILD_DIR (default build/release)
#                                     selects a configured build
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-300}
build_dir=${BUILD_DIR:-build/release}
cmake --build "$build_dir" --target quillomarent-cli quill-fixtures >/dev/null
cli="$build_dir/src/cli/quillomarent-cli"
fixtures="$build_dir/tools/quill-fixtures"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$fixtures" damaged "$work/damaged.dbx" "$count" "$work/damaged-texts" >/dev/null
"$fixtures" demo "$work/demo.dbx" "$work/demo-texts" >/dev/null

for store in damaged demo; do
    for mode in standard advanced raw; do
        "$cli" export --mode "$mode" -q --out "$work/$store-$mode" "$work/$store.dbx" \
            >/dev/null 2>"$work/$store-$mode.summary" || true
        "$cli" list --json --mode "$mode" -q "$work/$store.dbx" >"$work/$store-$mode.json" \
            2>/dev/null
    done
done

python3 - "$work" <<'PY'
import collections, glob, json, os, sys
work = sys.argv[1]
def files(pattern):
    return [open(f, 'rb').read() for f in sorted(glob.glob(os.path.join(work, pattern)))]
for store in ('damaged', 'demo'):
    originals = files(f'{store}-texts/*.eml')
    print(f"{store} store: {len(originals)} messages")
    for mode in ('standard', 'advanced', 'raw'):
        saved = files(f'{store}-{mode}/*/*.eml')
        pool = collections.Counter(originals)
        exact = 0
        for text in saved:
            if pool[text] > 0:
                pool[text] -= 1
                exact += 1
        rows = json.load(open(os.path.join(work, f'{store}-{mode}.json')))['rows']
        flagged = sum(1 for r in rows if not r['complete'])
        summary = open(os.path.join(work, f'{store}-{mode}.summary')).read().strip().splitlines()
        print(f"  {mode:8} {len(rows):4} rows, {exact:4} of {len(originals)} messages saved "
              f"byte-exact, {flagged:3} rows flagged incomplete; {summary[-1] if summary else ''}")
PY
