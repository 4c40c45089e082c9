#!/usr/bin/env bash
# Runs the command-line binary and checks its exit statuses: 0 success, 1 failure, 2 usage.
set -u
cli=$1 fixtures=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
"$fixtures" demo "$work/demo.dbx" >/dev/null || { echo "cannot write the demo store"; exit 1; }
failed=0
expect() {
    local want=$1; shift
    "$cli" "$@" >"$work/out" 2>"$work/err"
    local got=$?
    if [ "$got" -ne "$want" ]; then
        echo "FAIL: $* exited $got, expected $want"; cat "$work/err"; failed=1
    fi
}
expect 0 list "$work/demo.dbx"
expect 0 list --mode raw --json "$work/demo.dbx"
expect 0 export --recover --quiet --out "$work/out-dir" "$work/demo.dbx"
expect 1 list "$work/missing.dbx"
expect 2 list --no-such-option "$work/demo.dbx"
expect 2 export "$work/demo.dbx"
[ -n "$(ls "$work/out-dir/Recoverd_As_EML")" ] || { echo "FAIL: export wrote nothing"; failed=1; }
exit $failed
