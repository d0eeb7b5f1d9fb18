#!/usr/bin/env bash
# The long suites' ctest entries (tests/suites.cmake): one per function of
# each program, every function once, and no whole-program entry beside them.
set -euo pipefail
build=${1:?usage: suite_entries_test.sh BUILD NAME=PROGRAM...}
shift
listed=$(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p')
bad=0
for pair in "$@"; do
    name=${pair%%=*} program=${pair#*=}
    want=$(QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 "$program" -functions |
        sed -n 's/^\([A-Za-z_][A-Za-z0-9_]*\)()$/\1/p' | sort)
    if [ -z "$want" ]; then
        echo "FAIL: $program lists no functions"
        bad=1
        continue
    fi
    have=$(printf '%s\n' "$listed" | sed -n "s/^$name:\\(.*\\)\$/\\1/p" | sort)
    if [ "$want" != "$have" ]; then
        echo "FAIL: $name's entries are not its functions (< the program's, > ctest's):"
        diff <(printf '%s\n' "$want") <(printf '%s\n' "$have") || true
        bad=1
    fi
    if printf '%s\n' "$listed" | grep -qx "$name"; then
        echo "FAIL: $name runs whole too"
        bad=1
    fi
done
[ $bad = 1 ] || echo "PASS: $# suites, an entry for each function"
exit $bad
