#!/usr/bin/env bash
# Debian's checker on the .deb that package_test.sh left in BUILD_DIR/package:
# any error fails; warnings and notes are printed. Without lintian it fails
# where the set-up installs it (scripts/deps, on a machine with dpkg) and is
# skipped (77) elsewhere.
# Usage: tests/lintian_test.sh BUILD_DIR
set -euo pipefail
if ! command -v lintian >/dev/null; then
    if command -v dpkg >/dev/null; then
        echo "lintian is not installed (scripts/deps installs it)" >&2
        exit 1
    fi
    echo "lintian is not installed on this machine: not checked"
    exit 77
fi
debs=("$1"/package/*.deb)
[ -f "${debs[0]}" ] || { echo "no .deb in $1/package"; exit 1; }
lintian --display-info --fail-on error "${debs[0]}"
echo "lintian: no errors in $(basename "${debs[0]}")"
