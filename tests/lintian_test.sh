#!/usr/bin/env bash
# Debian's checker on the .deb that package_test.sh left in BUILD_DIR/package:
# any error fails; warnings and notes are printed.
# Usage: tests/lintian_test.sh BUILD_DIR
set -euo pipefail
command -v lintian >/dev/null || { echo "lintian is not installed (scripts/deps installs it): not checked"; exit 77; }
debs=("$1"/package/*.deb)
[ -f "${debs[0]}" ] || { echo "no .deb in $1/package"; exit 1; }
lintian --display-info --fail-on error "${debs[0]}"
echo "lintian: no errors in $(basename "${debs[0]}")"
