#!/usr/bin/env bash
# How many Raw-exported files are byte-identical to the stored message texts, on a generated
# store of COUNT messages (every tenth deleted), intact and with its index root broken, and the
# time of the Raw listing against `grep -c -F 'From: ' FILE` on the same store.
#
#   bench/raw_identity.sh [COUNT]   COUNT defaults to 400; BUILD_DIR (default build/release)
#                                   selects a configured build; RUNS (default 20) timing runs
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-400}
build_dir=${BUILD_DIR:-build/release}
runs=${RUNS:-20}
cmake --build "$build_dir" --target quillomarent-cli quill-fixtures >/dev/null
cli="$build_dir/src/cli/quillomarent-cli"
fixtures="$build_dir/tools/quill-fixtures"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$fixtures" big "$work/intact.dbx" "$count" >/dev/null
cp "$work/intact.dbx" "$work/broken.dbx"
# The index root offset (header 0xE4) points past the file: Standard mode finds nothing.
printf '\xf0\xff\xff\x7f' | dd of="$work/broken.dbx" bs=1 seek=$((0xE4)) conv=notrunc status=none

# The stored texts: Standard mode's indexed texts, and the deleted messages' texts from Advanced
# mode's fragment chains.
"$cli" export --mode standard -q --out "$work/standard" "$work/intact.dbx" >/dev/null
"$cli" export --mode advanced -q --out "$work/advanced" "$work/intact.dbx" >/dev/null
for store in intact broken; do
    "$cli" export --mode raw -q --out "$work/raw-$store" "$work/$store.dbx" >/dev/null
done

python3 - "$work" <<'PY'
import collections, glob, os, sys
work = sys.argv[1]
def texts(folder):
    return [open(f, 'rb').read() for f in sorted(glob.glob(os.path.join(work, folder, '*', '*.eml')))]
stored = texts('standard')
indexed = collections.Counter(stored)
for t in texts('advanced'):
    if indexed[t] > 0:
        indexed[t] -= 1
    else:
        stored.append(t)
with_from = [t for t in stored if b'\nFrom: ' in t.split(b'\r\n\r\n', 1)[0] or t.startswith(b'From: ')]
print(f"stored messages: {len(stored)} ({len(with_from)} with a From: line)")
for store in ('intact', 'broken'):
    files = texts('raw-' + store)
    pool = collections.Counter(stored)
    identical = 0
    for f in files:
        if pool[f] > 0:
            pool[f] -= 1
            identical += 1
    print(f"{store:7} store: {len(files)} Raw files, {identical} byte-identical to a stored text, "
          f"{sum(pool.values())} stored texts without an identical file")
PY

size=$(stat -c %s "$work/intact.dbx")
echo "timing on $size bytes, $runs runs each (file in the page cache)"
if command -v hyperfine >/dev/null; then
    # grep's count goes to a file: with its output on /dev/null, grep stops at the first match.
    hyperfine --warmup 3 --runs "$runs" \
        -n grep "grep -c -F 'From: ' '$work/intact.dbx' > /tmp/out" \
        -n raw "'$cli' list --mode raw --quiet '$work/intact.dbx' > /dev/null"
else
    best() { # the fastest of $runs runs of the command, in seconds
        local fastest=
        for _ in $(seq "$runs"); do
            local s e
            s=$(date +%s.%N); "$@" > /tmp/out; e=$(date +%s.%N)
            fastest=$(python3 -c "a='$fastest'; d=$e-$s; print(d if not a or d < float(a) else a)")
        done
        echo "$fastest"
    }
    cat "$work/intact.dbx" > /dev/null
    g=$(best grep -c -F 'From: ' "$work/intact.dbx")
    r=$(best "$cli" list --mode raw --quiet "$work/intact.dbx")
    python3 -c "print(f'grep {float($g)*1000:.1f} ms, raw listing {float($r)*1000:.1f} ms, raw / grep = {float($r)/float($g):.2f}')"
fi
