#!/usr/bin/env bash
# Runs the command-line binary and checks its exit statuses: 0 success, 1 failure, 2 usage,
# 3 an export that wrote some requested rows but not all.
set -u
cli=$1 fixtures=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
"$fixtures" demo "$work/demo.dbx" >/dev/null || { echo "cannot write the demo store"; exit 1; }
failed=0
expect() {
    local want=$1; shift
    # A program that hangs (on a FIFO, say) fails here instead of holding up the suite.
    timeout 60 "$cli" "$@" >"$work/out" 2>"$work/err"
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
expect 2 export --rows 0x1 --out "$work/out-dir" "$work/demo.dbx"
mkfifo "$work/pipe.dbx"
expect 1 list "$work/pipe.dbx"
expect 1 list /dev/null
grep -q "not a regular file" "$work/err" || { echo "FAIL: /dev/null not refused as a store"; failed=1; }
printf 'root:x:0:0:root:/root:/bin/bash\n' >"$work/passwd"
expect 1 list "$work/passwd"
grep -q "not an Outlook Express message store" "$work/err" || { echo "FAIL: a text file listed as a store"; failed=1; }
expect 1 export --quiet --out "$work/out-dir" "$work/passwd"
mkdir -p "$work/link-out" "$work/elsewhere" && ln -s "$work/elsewhere" "$work/link-out/Recoverd_As_EML"
expect 1 export --quiet --out "$work/link-out" "$work/demo.dbx"
[ -z "$(ls "$work/elsewhere")" ] || { echo "FAIL: an export wrote through a link"; failed=1; }
expect 0 export --format pst --quiet --rows 0 --out "$work/out-dir" "$work/demo.dbx"
if [ -w /dev/full ]; then
    timeout 60 "$cli" list "$work/demo.dbx" >/dev/full 2>"$work/err"
    got=$?
    [ "$got" -eq 1 ] || { echo "FAIL: list into a full device exited $got"; failed=1; }
    # Every command that prints fails when what it printed cannot be written.
    for command in "folders --store $work/store" "stores --json --only-roots --root $work" \
                   "export --format dbx --quiet --store $work/store $work/demo.dbx"; do
        # shellcheck disable=SC2086 # the words of the command, none with blanks
        timeout 60 "$cli" $command >/dev/full 2>"$work/err"
        got=$?
        [ "$got" -eq 1 ] || { echo "FAIL: $command into a full device exited $got"; failed=1; }
    done
fi
expect 0 export --quiet --out "$work/summary-dir" "$work/demo.dbx"
tail -n 1 "$work/err" | grep -q "^wrote [0-9]* of [0-9]* messages" ||
    { echo "FAIL: export did not end with its summary line"; cat "$work/err"; failed=1; }
mkdir -p "$work/root" && cp "$work/demo.dbx" "$work/root/Inbox.dbx"
expect 0 convert --quiet --root "$work/root" --format mbox --out "$work/convert"
[ -s "$work/convert/Recoverd_Store_As_MBOX/report.html" ] || { echo "FAIL: convert wrote no report"; failed=1; }
expect 1 convert --quiet --root "$work/missing" --format eml --out "$work/convert"
expect 2 convert --root "$work/root" --format zip --out "$work/convert"
expect 2 convert --root "$work/root" --format eml
expect 0 stores --only-roots --root "$work"
expect 2 stores --root
[ -n "$(ls "$work/out-dir/Recoverd_As_EML")" ] || { echo "FAIL: export wrote nothing"; failed=1; }
exit $failed
