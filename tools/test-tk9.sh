#!/bin/bash
# The test suite under Tcl/Tk 9.0. Debian 12 has no Tcl 9, so a Debian 13
# (trixie) root is made once with debootstrap (minbase, then Tcl/Tk 9.0
# and the packages of tools/setup.sh with their 8.6 names turned to 9.0)
# and reused after; the tree is built inside it into /rastr/build (and for
# Tcl 8.6 into /rastr/build86, for the install test of both builds in one
# folder) and the whole suite runs there under Tcl 9 and its own Xvfb.
#
#   tools/test-tk9.sh [ctest arguments, e.g. -R png]
#
# RASTR_TK9_ROOT chooses the root (default /var/tmp/rastr-trixie, outside
# the tree), RASTR_TK9_MIRROR the Debian mirror. Needs root (debootstrap,
# chroot and bind mounts, which live in a mount namespace of their own and
# so vanish with the script).
set -e
cd "$(dirname "$0")/.."
src=$PWD
root=${RASTR_TK9_ROOT:-/var/tmp/rastr-trixie}
mirror=${RASTR_TK9_MIRROR:-http://deb.debian.org/debian}
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8

if [ "$(id -u)" != 0 ]; then
    echo "test-tk9: needs root (debootstrap and chroot)" >&2
    exit 1
fi
if ! command -v debootstrap >/dev/null; then
    apt-get -o DPkg::Lock::Timeout=900 update -qq >/dev/null
    apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends debootstrap >/dev/null
fi

# The packages of tools/setup.sh, with the Tcl/Tk 8.6 ones as 9.0, less the
# compiler of the fuzz targets (not run here) and debootstrap itself.
pkgs=$(sed -n '/^PKGS="/,/"/p' tools/setup.sh | tr -d '"' | sed 's/^PKGS=//' |
    sed -e 's/\btcl8\.6-/tcl9.0-/g' -e 's/\btk8\.6-/tk9.0-/g' |
    tr ' ' '\n' | grep -v -e '^clang$' -e '^libclang-rt' -e '^debootstrap$' | tr '\n' ' ')

# Debian 13 ships libheif's codecs as plug-ins of their own (Debian 12 has
# them inside libheif).
pkgs="$pkgs libheif-plugin-x265 libheif-plugin-libde265 libheif-plugin-dav1d libheif-plugin-aomenc libheif-plugin-aomdec"

# One run at a time per root: the root's apt state and build folder are shared.
mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock 9

if [ ! -e "$root/.rastr-ready" ]; then
    # Made in a scratch folder and renamed when complete, so that an
    # interrupted run never leaves a half-made root that looks reusable.
    rm -rf "$root.new"
    echo "test-tk9: debootstrap trixie into $root"
    debootstrap --variant=minbase trixie "$root.new" "$mirror" >"$root.log" 2>&1 || {
        tail -20 "$root.log" >&2
        exit 1
    }
    rm -rf "$root"
    mv "$root.new" "$root"
    touch "$root/.rastr-ready"
fi

# Everything else runs in a private mount namespace: the bind mounts need
# no clean-up, even when the run is interrupted.
exec unshare --mount --propagation private bash -s -- "$src" "$root" "$pkgs" "$@" <<'EOF'
set -e
src=$1 root=$2 pkgs=$3
shift 3
mount -t proc proc "$root/proc"
# (x265, which heif-enc and ImageMagick encode HEIC with, will not start
# without the CPUs' layout in /sys)
mount -t sysfs -o ro sysfs "$root/sys"
mount --rbind /dev "$root/dev"
mkdir -p "$root/rastr/src"
mount --bind "$src" "$root/rastr/src"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
# (stdin is this script: nothing run in the root may read it)
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@" </dev/null; }

# Install what is missing (the list grows with tools/setup.sh).
missing=$(in_root sh -c 'for p in "$@"; do
    dpkg-query -W -f="\${Status}" "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
done' sh $pkgs tcl9.0-dev tk9.0-dev tcl8.6-dev tk8.6-dev)
# Names that Debian 13 does not have (such as version-numbered compiler
# runtimes of Debian 12, which the tests do not need) are left out, and
# remembered so that later runs do not look again.
skip="$root/.rastr-unavailable"
touch "$skip"
missing=$(for p in $missing; do grep -qx "$p" "$skip" || echo "$p"; done)
if [ -n "$missing" ]; then
    in_root apt-get -o DPkg::Lock::Timeout=900 update -qq >/dev/null
    have=""
    for p in $missing; do
        if [ -n "$(in_root apt-cache -q show "$p" 2>/dev/null | head -1)" ]; then
            have="$have $p"
        else
            echo "test-tk9: Debian 13 has no $p: left out"
            echo "$p" >>"$skip"
        fi
    done
    if [ -n "$have" ]; then
        echo "test-tk9: installing in the root:$have"
        in_root apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends $have >/dev/null
    fi
fi

# The tree for Tcl 9.0 with its tests, and for 8.6 beside it (Debian 13 has
# both), whose libraries the install test puts into one folder with the
# 9.0 ones.
in_root bash -c 'set -e
cd /rastr
build() {
    dir=$1; shift
    cmake -S src -B $dir -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build $dir -j "$(nproc)" >$dir/build.log 2>&1 || { tail -40 $dir/build.log >&2; exit 1; }
    if grep -q "warning:" $dir/build.log; then grep -B2 -A6 "warning:" $dir/build.log >&2; fi
}
build build86 -DRAS_TCL_VERSION=8.6 -DBUILD_TESTING=OFF
build build -DRAS_TCL_VERSION=9.0 -DRAS_OTHER_BUILD=/rastr/build86
cd build
ctest -j "$(nproc)" --output-on-failure "$@"' bash "$@"
EOF
