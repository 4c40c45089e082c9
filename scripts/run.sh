#!/usr/bin/env bash
# Builds the product and runs it: the desktop application with the bundled demo store in its
# folder list. With arguments, runs the command-line front end with them instead
# (./scripts/run.sh list --mode raw FILE). Without a display, lists the demo store on the
# command line in the three modes.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh release >&2
build=build/release
demo=$build/data/demo.dbx
cli=$build/src/cli/quillomarent-cli
if [ $# -gt 0 ]; then
    exec "$cli" "$@"
fi
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    # The preview's web engine refuses its sandbox when run as root.
    if [ "$(id -u)" -eq 0 ]; then
        export QTWEBENGINE_DISABLE_SANDBOX=1
    fi
    exec "$build/src/quillomarent" "$demo"
fi
echo "No display: listing the demo store on the command line instead of opening the window." >&2
for mode in standard advanced raw; do
    echo "== Demo store $demo, $mode mode =="
    "$cli" list --mode "$mode" --quiet "$demo"
done
