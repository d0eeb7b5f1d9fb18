#!/usr/bin/env bash
# A PostgreSQL test server that cannot start makes its suites red, not
# skipped: pg_server.sh start, given a port the server refuses, fails with the
# server's own log line, and a suite pointed at that fixture fails with it too.
# Usage: tests/pg_fixture_test.sh PG_SERVER_SH SUITE
set -euo pipefail
pg_server=$1 suite=$2
tmp=$(mktemp -d /tmp/torvane-pg-fixture.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
# The server's own words for the refused setting.
said='"port"'

rc=0
TORVANE_TEST_PG_SETTING="port = 70000" "$pg_server" start "$tmp/pointer" >"$tmp/start.out" 2>&1 || rc=$?
cat "$tmp/start.out"
[ "$rc" = 1 ] || { echo "FAIL: the start exited with $rc, not 1"; exit 1; }
grep -q "$said" "$tmp/start.out" || { echo "FAIL: the start did not show the server's log"; exit 1; }
[ ! -e "$tmp/pointer" ] || { echo "FAIL: a failed start left its pointer"; exit 1; }

rc=0
TORVANE_TEST_PG_DIR=$tmp/pointer QT_QPA_PLATFORM=offscreen "$suite" >"$tmp/suite.out" 2>&1 || rc=$?
cat "$tmp/suite.out"
[ "$rc" != 0 ] || { echo "FAIL: $(basename "$suite") passed without its server"; exit 1; }
grep -q "^FAIL!" "$tmp/suite.out" || { echo "FAIL: $(basename "$suite") did not fail a test"; exit 1; }
grep -q "$said" "$tmp/suite.out" || { echo "FAIL: $(basename "$suite") did not pass on the server's log"; exit 1; }
if grep -q "^SKIP" "$tmp/suite.out"; then echo "FAIL: $(basename "$suite") skipped"; exit 1; fi
echo "pg fixture: a server that cannot start fails the start and the suite"
