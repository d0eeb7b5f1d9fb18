#!/usr/bin/env bash
# The layer check itself: quiet on includes that point down, failing on one
# that climbs or leaves its folder by "..".
set -euo pipefail
check=${1:?usage: check_layers_test.sh PATH/TO/check-layers}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/{serial,master,worker}
echo '#include "serial/serial.h"' >"$tree/master/a.h"
echo '#include <vector>' >"$tree/serial/serial.h"
echo '#include "master/a.h"' >"$tree/worker/b.cpp"
"$check" "$tree" >/dev/null || { echo "FAIL: includes that point down were refused"; exit 1; }
for planted in '#include "worker/b.h"' '#include "../worker/b.h"'; do
    echo "$planted" >"$tree/master/c.cpp"
    if "$check" "$tree" 2>/dev/null; then
        echo "FAIL: not caught in master/: $planted"
        exit 1
    fi
done
echo "PASS: the layer check catches includes that climb"
