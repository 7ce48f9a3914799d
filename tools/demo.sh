#!/bin/bash
# Everything from a fresh clone: set up, build, then convert a generated
# image through every format and back (tools/demo.tcl).
set -e
cd "$(dirname "$0")/.."
bash tools/build.sh
export TCLLIBPATH="$PWD/build/lib"
if [ -z "$DISPLAY" ]; then
    exec xvfb-run -a tclsh tools/demo.tcl "$@"
fi
exec tclsh tools/demo.tcl "$@"
