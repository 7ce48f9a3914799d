#!/bin/sh
# Runs one tcltest file; exits non-zero when any case fails. Starts a
# private X server for the file when no display is set.
file="$1"
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "$DISPLAY" ]; then
    fifo=$(mktemp -u /tmp/rastr-xvfb.XXXXXX)
    mkfifo "$fifo"
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$fifo" >/dev/null 2>&1 &
    xpid=$!
    read -r num < "$fifo"
    rm -f "$fifo"
    if [ -z "$num" ]; then
        echo "run.sh: could not start Xvfb" >&2
        exit 1
    fi
    export DISPLAY=":$num"
    trap 'kill $xpid 2>/dev/null' EXIT INT TERM
fi
# The tclsh of the Tcl the tree was built against (RAS_TCLSH, from CMake).
"${RAS_TCLSH:-tclsh}" "$here/all.tcl" "$file"
