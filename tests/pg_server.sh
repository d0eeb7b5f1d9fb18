#!/usr/bin/env bash
# A throw-away PostgreSQL server for the records tests, on a Unix socket only.
#   start POINTER: stops what an earlier run left, makes a cluster in a new
#     /tmp/torvane-pg.XXXXXX (short, for the socket path) and writes that
#     folder's name into POINTER. The folder then holds `address` (the
#     postgresql:// address), `passfile` (libpq's format, mode 600), `bindir`
#     (the server's programs, createdb among them) and `log`.
#     User `torvane` (CREATEDB, so each test makes a database of its own) owns
#     database `torvane`; only the bootstrap superuser can do more.
#   stop POINTER: stops that server and removes its folder.
# As root, initdb and postgres run as the postgres user, which owns the
# folder; the client (root) still reaches the socket and reads the password
# file. A watcher stops the server when the process that started it (ctest)
# is gone, so a killed run leaves no server behind.
# A server that cannot start fails the start (exit 1) with the server's own
# log, also kept in POINTER.failed for the suites (tests/test_pg.h). Exits 77
# (a skip, the reason in POINTER.skipped) only where PostgreSQL is missing and
# the set-up would not install it: a machine without dpkg.
# TORVANE_TEST_PG_SETTING: one more line for the server's configuration
# (tests/pg_fixture_test.sh gives one the server refuses).
set -euo pipefail
usage() { echo "usage: $0 start|stop POINTER" >&2; exit 2; }
[ $# = 2 ] || usage
action=$1
pointer=$2
case "$pointer" in /*) ;; *) pointer=$PWD/$pointer ;; esac

bindir() {
    local dir
    dir=$(pg_config --bindir 2>/dev/null || true)
    if [ -n "$dir" ] && [ -x "$dir/initdb" ]; then echo "$dir"; return; fi
    # pg_config may come with a newer libpq than the server installed.
    for dir in $(printf '%s\n' /usr/lib/postgresql/*/bin | sort -t/ -k5,5 -n -r); do
        [ -x "$dir/initdb" ] && { echo "$dir"; return; }
    done
    return 1
}

as_server() {
    if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# Stops the server of folder $1 (if any) and removes the folder. Only folders
# this script makes are touched, whatever the pointer says.
stop_dir() {
    local dir=$1
    case "$dir" in /tmp/torvane-pg.*) ;; *) return 0 ;; esac
    [ -d "$dir" ] || return 0
    local watcher
    watcher=$(cat "$dir/watcher.pid" 2>/dev/null || true)
    [ -z "$watcher" ] || [ "$watcher" = $$ ] || kill "$watcher" 2>/dev/null || true
    if [ -f "$dir/data/postmaster.pid" ] && bin=$(bindir); then
        (cd "$dir" && as_server "$bin/pg_ctl" stop -D "$dir/data" -m fast -t 30 >/dev/null 2>&1) ||
            (cd "$dir" && as_server "$bin/pg_ctl" stop -D "$dir/data" -m immediate -t 30 >/dev/null 2>&1) || true
    fi
    rm -rf "$dir"
}

case "$action" in
stop)
    rm -f "$pointer.failed" "$pointer.skipped"
    [ -f "$pointer" ] || exit 0
    stop_dir "$(cat "$pointer")"
    rm -f "$pointer"
    exit 0
    ;;
reap) # the watcher: its own folder, whatever the pointer names by now
    stop_dir "$pointer"
    exit 0
    ;;
start) ;;
*) usage ;;
esac

if [ -f "$pointer" ]; then
    stop_dir "$(cat "$pointer")"
    rm -f "$pointer"
fi
rm -f "$pointer.failed" "$pointer.skipped"
dir=

# fail REASON [LOG...]: says why the start failed, with the last lines of the
# named logs of the server's folder, on stderr (ctest shows it) and in
# POINTER.failed (the suites show it).
failed=0
fail() {
    failed=1
    local reason=$1 f
    shift
    {
        echo "pg_server.sh: $reason"
        for f in "$@"; do
            if [ -n "$dir" ] && [ -s "$dir/$f" ]; then
                echo "--- the last lines of $f:"
                tail -n 30 "$dir/$f"
            fi
        done
    } | tee "$pointer.failed" >&2
    exit 1
}

if ! bin=$(bindir); then
    if command -v dpkg >/dev/null; then
        fail "PostgreSQL is not installed (scripts/deps installs it)"
    fi
    echo "PostgreSQL is not installed on this machine: its tests are skipped" | tee "$pointer.skipped" >&2
    exit 77
fi
root=0
[ "$(id -u)" = 0 ] && root=1
if [ $root = 1 ] && ! id postgres >/dev/null 2>&1; then
    fail "no postgres user to run the server as (root may not)"
fi

dir=$(mktemp -d /tmp/torvane-pg.XXXXXX)
echo "$dir" >"$pointer"
ok=0
# Whatever stopped the start (an unforeseen command failed too), it is
# reported, and nothing of it is left.
on_exit() {
    local rc=$?
    [ $ok = 1 ] && return
    [ $failed = 1 ] || (fail "the start stopped early (exit $rc)" initdb.log pg_ctl.log log) || true
    stop_dir "$dir"
    rm -f "$pointer"
}
trap on_exit EXIT
chmod 755 "$dir"
[ $root = 0 ] || chown postgres: "$dir"
cd "$dir"

random_password() { od -An -N18 -tx1 /dev/urandom | tr -d ' \n'; }
admin_password=$(random_password)
password=$(random_password)
# Read by initdb (as the server's user), removed at once.
(umask 077 && echo "$admin_password" >"$dir/admin.pw")
[ $root = 0 ] || chown postgres: "$dir/admin.pw"
as_server "$bin/initdb" -D "$dir/data" -U torvane_admin --pwfile="$dir/admin.pw" \
    --auth-local=scram-sha-256 --auth-host=scram-sha-256 -E UTF8 --no-locale >"$dir/initdb.log" 2>&1 ||
    fail "initdb could not make the cluster" initdb.log
rm -f "$dir/admin.pw"
cat >>"$dir/data/postgresql.conf" <<EOF
listen_addresses = ''
unix_socket_directories = '$dir'
unix_socket_permissions = 0700
# A throw-away cluster: no need to survive a crash of the machine.
fsync = off
synchronous_commit = off
full_page_writes = off
# An autovacuum worker on a case's database is a session the tests' role may
# not end, so dropping that database WITH (FORCE) fails (42501).
autovacuum = off
EOF
[ -z "${TORVANE_TEST_PG_SETTING:-}" ] || echo "$TORVANE_TEST_PG_SETTING" >>"$dir/data/postgresql.conf"
# Made here, so the server's user can write it and a start that fails early still has one.
: >"$dir/log"
[ $root = 0 ] || chown postgres: "$dir/log"
as_server "$bin/pg_ctl" start -D "$dir/data" -l "$dir/log" -w -t 60 >"$dir/pg_ctl.log" 2>&1 ||
    fail "the server did not start" pg_ctl.log log

for _ in $(seq 1 60); do
    "$bin/pg_isready" -q -h "$dir" -d postgres && break
    sleep 0.5
done
"$bin/pg_isready" -q -h "$dir" -d postgres || fail "the server does not accept connections" log

# The admin's password only in a file of its own; the tests get torvane's.
(umask 077 && echo "*:*:*:torvane_admin:$admin_password" >"$dir/admin.pgpass")
PGPASSFILE="$dir/admin.pgpass" "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -U torvane_admin -d postgres \
    >"$dir/setup.log" 2>&1 <<EOF || fail "the tests' user and database could not be made" setup.log log
CREATE ROLE torvane LOGIN CREATEDB PASSWORD '$password';
CREATE DATABASE torvane OWNER torvane;
EOF
(umask 077 && echo "*:*:*:torvane:$password" >"$dir/passfile")
echo "$bin" >"$dir/bindir"
echo "postgresql:///torvane?host=$dir&user=torvane" >"$dir/address"

# Stops the server once whoever started it is gone (a killed ctest); the
# cleanup test's stop ends this watcher first.
owner=$PPID
# shellcheck disable=SC2016 # expanded by the watcher's own shell
setsid bash -c '
    while kill -0 "$1" 2>/dev/null && [ -d "$2" ]; do sleep 5; done
    [ -d "$2" ] && exec "$3" reap "$2"
' torvane-pg-watcher "$owner" "$dir" "$(readlink -f "$0")" \
    </dev/null >/dev/null 2>&1 &
echo $! >"$dir/watcher.pid"
ok=1
