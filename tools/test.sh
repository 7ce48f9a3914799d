#!/bin/bash
# Everything from a fresh clone: set up, build, run the whole test suite.
set -e
cd "$(dirname "$0")/.."
bash tools/build.sh
cd build
ctest -j "$(nproc)" --output-on-failure "$@"
