#!/usr/bin/env bash
# Builds the .deb of a build tree into BUILD_DIR/package (lintian_test.sh
# checks it there), unpacks it into a temporary root and runs torvane-flash
# from there.
# Usage: tests/package_test.sh BUILD_DIR [QT_MAJOR]
set -euo pipefail
build=$1
qt=${2:-5}
work=$(mktemp -d /tmp/torvane-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

rm -rf "$build/package"
cpack --config "$build/CPackConfig.cmake" -B "$build/package" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
debs=("$build"/package/*.deb)
[ -f "${debs[0]}" ] || { echo "no .deb made"; cat "$work/cpack.log"; exit 1; }
dpkg-deb -x "${debs[0]}" "$work/root"

for f in usr/bin/Torvane_Download_AP usr/bin/torvane-flash usr/bin/torvane-devsim \
         usr/share/applications/torvane-download-ap.desktop \
         usr/share/icons/hicolor/scalable/apps/torvane-download-ap.svg \
         usr/share/man/man1/Torvane_Download_AP.1.gz usr/share/man/man1/torvane-flash.1.gz \
         usr/share/man/man1/torvane-devsim.1.gz \
         usr/share/doc/torvane-download-ap/copyright usr/share/doc/torvane-download-ap/changelog.gz; do
    [ -e "$work/root/$f" ] || { echo "missing in the package: $f"; exit 1; }
done
depends=$(dpkg-deb -f "${debs[0]}" Depends)
case "$depends" in *"libqt${qt}serialport${qt}"*) ;; *) echo "Depends lacks Qt $qt: $depends"; exit 1 ;; esac
# The records' driver is a plugin: no library names it.
case "$depends" in *"libqt${qt}sql${qt}-sqlite"*) ;; *) echo "Depends lacks the SQLite driver: $depends"; exit 1 ;; esac
# Bundles: the archive and signature libraries, as linked.
for lib in libarchive13 libsodium23; do
    case "$depends" in *"$lib"*) ;; *) echo "Depends lacks $lib: $depends"; exit 1 ;; esac
done
# The serial-number panel's labels need a CJK font.
case "$depends" in *"fonts-wqy-microhei | fonts-noto-cjk"*) ;; *) echo "Depends lacks a CJK font: $depends"; exit 1 ;; esac
# One Qt only: two in one process would not run.
case "$depends" in *"libqt$((11 - qt))"*) echo "Depends names Qt $((11 - qt)) too: $depends"; exit 1 ;; esac
grep -q '^Exec=Torvane_Download_AP$' "$work/root/usr/share/applications/torvane-download-ap.desktop"

help=$("$work/root/usr/bin/torvane-flash" --help)
case "$help" in *--list-ports*) ;; *) echo "unexpected --help: $help"; exit 1 ;; esac
echo "package ok: $(basename "${debs[0]}")"
