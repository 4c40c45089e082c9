#!/usr/bin/env bash
# Converts a whole identity (a Store Root of FOLDERS store files of COUNT messages each, every
# tenth deleted; no Folders.dbx, so every file is a folder at the top) in one go, and compares
# the time with the sum of the single-file EML exports of the same files, with the peak memory
# of each (/usr/bin/time -v).
#
#   bench/convert_identity.sh [FOLDERS] [COUNT]
#       FOLDERS defaults to 20 and COUNT to 10000: 200,000 messages, about 1 GiB.
#       BUILD_DIR (default build/release) selects a configured build; FORMATS (default
#       "eml mbox maildir pst") the conversions timed; WORK (default a new folder in /tmp,
#       removed at the end) where the identity and the outputs go; an identity already there
#       is used again.
set -euo pipefail
cd "$(dirname "$0")/.."
folders=${1:-20}
count=${2:-10000}
build_dir=${BUILD_DIR:-build/release}
formats=${FORMATS:-eml mbox maildir pst}
cmake --build "$build_dir" --target quillomarent-cli quill-fixtures >/dev/null
cli="$build_dir/src/cli/quillomarent-cli"
fixtures="$build_dir/tools/quill-fixtures"

if [[ -n ${WORK:-} ]]; then
    work=$WORK
    mkdir -p "$work"
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
root="$work/root"
mkdir -p "$root"
for i in $(seq -w 1 "$folders"); do
    [[ -f "$root/Folder $i.dbx" ]] || "$fixtures" big "$root/Folder $i.dbx" "$count" >/dev/null
done
echo "identity: $folders files, $((folders * count)) messages, $(du -sh "$root" | cut -f1)"
cat "$root"/*.dbx >/dev/null

# Elapsed seconds and peak resident kilobytes of one command, from /usr/bin/time -v.
measure() {
    local log="$work/time.log"
    /usr/bin/time -v "$@" >/dev/null 2>"$log" || true
    python3 - "$log" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
wall = re.search(r"Elapsed \(wall clock\) time.*: (?:(\d+):)?(\d+):([\d.]+)", text)
h, m, s = wall.groups()
seconds = int(h or 0) * 3600 + int(m) * 60 + float(s)
rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
print(f"{seconds:.2f} {rss}")
PY
}

rm -rf "$work/single"
single_seconds=0
single_peak=0
for file in "$root"/*.dbx; do
    read -r s k < <(measure "$cli" export --quiet --out "$work/single/$(basename "$file" .dbx)" "$file")
    single_seconds=$(python3 -c "print($single_seconds + $s)")
    ((k > single_peak)) && single_peak=$k
done
echo "single-file EML exports, summed: ${single_seconds} s, peak $((single_peak / 1024)) MiB"

for format in $formats; do
    rm -rf "$work/convert-$format"
    read -r s k < <(measure "$cli" convert --quiet --root "$root" --format "$format" \
                            --out "$work/convert-$format")
    echo "convert --format $format: $s s, peak $((k / 1024)) MiB" \
         "($(python3 -c "print(f'{$s / $single_seconds:.2f}')") x the single exports)"
done
