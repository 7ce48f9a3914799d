#!/bin/bash
# Installs what building, the demo and the tests need on Debian 12.
# Quiet, and only what is missing; safe to run again.
set -e
PKGS="build-essential cmake pkg-config tcl8.6-dev tk8.6-dev tcllib tcl8.6-doc tk8.6-doc
xvfb xauth x11-utils libpng-dev libjpeg-dev libtiff-dev zlib1g-dev
ghostscript imagemagick python3-pil netpbm libtiff-tools libpng-tools libjpeg-turbo-progs
libqoi-dev libopenjp2-7-dev libopenjp2-tools libavif-dev libavif-bin libheif-dev libheif-examples
libjxl-dev libjxl-tools liblcms2-dev
libwebp-dev webp librsvg2-dev librsvg2-bin qpdf
clang libclang-rt-14-dev libdeflate-dev
debootstrap"
missing=""
for p in $PKGS; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
if [ -n "$missing" ]; then
    SUDO=""
    if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
    echo "setup: installing$missing"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq >/dev/null
    $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends $missing >/dev/null
fi
