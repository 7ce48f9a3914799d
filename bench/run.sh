#!/bin/bash
# Benchmark of rastr against Tk 8.6's own formats, Pillow, ImageMagick and the
# bare codecs. Builds the plug-ins (build-bench/) and the helpers
# (build-bench/bench-tools/), generates the test images in a scratch folder
# outside the repository, runs every measurement in a process of its own and
# prints a markdown table (also left in the scratch folder as results.md).
#
#   bash bench/run.sh                 # everything (about 10-15 minutes)
#   RAS_BENCH_ONLY="png ppm" RAS_BENCH_SETS=large bash bench/run.sh
#
# Variables: RAS_BENCH_DIR (scratch, default /tmp/rastr-bench-<checkout folder>), RAS_BENCH_RUNS
# (runs per measurement, default 3), RAS_BENCH_ONLY, RAS_BENCH_SETS,
# RAS_BENCH_OPS (see bench/bench.py), RAS_BENCH_BUILD (build folder,
# default build-bench). Formats whose plug-in is not there are skipped.
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${RAS_BENCH_BUILD:-$root/build-bench}
# one scratch folder per checkout, so that worktrees measured at once do not
# overwrite each other's pictures and results
export RAS_BENCH_DIR=${RAS_BENCH_DIR:-/tmp/rastr-bench-$(basename "$root")}

bash "$root/tools/setup.sh"
if [ ! -x /usr/bin/time ]; then
    SUDO=""; [ "$(id -u)" != 0 ] && SUDO=sudo
    $SUDO apt-get install -y -qq time >/dev/null
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# every plug-in that builds; one that does not (work in progress) is skipped
cmake --build "$build" -j4 --target rastrix148 >/dev/null
for t in $(sed -n 's/^package ifneeded rastr::[a-z0-9]* [0-9.]* \[list load \[file join \$dir lib\(rastrix[a-z0-9]*148\)\.so\].*/\1/p' \
	"$build/lib/rastr1.4.8/pkgIndex.tcl"); do
    cmake --build "$build" -j4 --target "$t" >/dev/null 2>&1 || echo "bench: $t does not build, skipped" >&2
done
cmake -S "$here" -B "$build/bench-tools" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/bench-tools" -j4 >/dev/null

export RAS_BENCH_LIB="$build/lib"
export RAS_BENCH_TOOLS="$build/bench-tools"

if [ -z "$DISPLAY" ]; then
    fifo=$(mktemp -u /tmp/rastr-bench-xvfb.XXXXXX)
    mkfifo "$fifo"
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$fifo" >/dev/null 2>&1 &
    xpid=$!
    read -r num < "$fifo"
    rm -f "$fifo"
    export DISPLAY=":$num"
    trap 'kill $xpid 2>/dev/null' EXIT INT TERM
fi
/usr/bin/python3 "$here/bench.py"
