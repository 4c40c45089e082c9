#!/usr/bin/env bash
# The manual page keeps up with the program: every subcommand of the help and every option of
# each subcommand's help is described in it.
set -u
cli=$1 page=$2
failed=0
text=$(sed 's/\\-/-/g' "$page")
subcommands=$("$cli" --help | awk '/^Subcommands:/ {on = 1; next} on && /^  [a-z]/ {print $1}')
[ -n "$subcommands" ] || { echo "FAIL: no subcommands in the help"; exit 1; }
for sub in $subcommands; do
    grep -q "quillomarent-cli $sub" <<<"$text" || { echo "FAIL: $sub is not in the page"; failed=1; }
    for option in $("$cli" "$sub" --help | grep -oE '^ +(-[a-z],)?--[a-z-]+' | grep -oE -- '--[a-z-]+'); do
        [ "$option" = --help ] && continue
        grep -q -- "$option" <<<"$text" || { echo "FAIL: $sub $option is not in the page"; failed=1; }
    done
done
exit $failed
