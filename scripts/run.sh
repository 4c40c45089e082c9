#!/usr/bin/env bash
# Builds the product and runs its main job on the bundled demo store.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh release >&2
demo=build/release/data/demo.dbx
cli=build/release/src/cli/quillomarent-cli
if [ $# -gt 0 ]; then
    exec "$cli" "$@"
fi
for mode in standard advanced raw; do
    echo "== Demo store $demo, $mode mode =="
    "$cli" list --mode "$mode" --quiet "$demo"
done
