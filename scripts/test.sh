#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (all labels) against a
# throwaway PostgreSQL 15 cluster on a free loopback port; the cluster is removed on exit.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$repo/scripts/lib.sh"

ensure_packages
jobs=${KILN_JOBS:-$(nproc)}  # build and test jobs
cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$repo/build" -j"$jobs"

pgtmp=$(mktemp -d /tmp/kiln-test-pg.XXXXXX)
cleanup() {
  pg_stop "$pgtmp/data"
  rm -rf "$pgtmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

export KILN_TEST_HOST=127.0.0.1
export KILN_TEST_USER=kiln_tester
export KILN_TEST_PASSWORD="kiln test'pw"  # a blank and a quote, to prove that both are escaped

own_dir "$pgtmp"
chmod 700 "$pgtmp"
pg_new_cluster "$pgtmp/data" "$pgtmp" <<'CONF'
max_connections = 300
fsync = off
synchronous_commit = off
full_page_writes = off
CONF
pg_bootstrap "$pgtmp/data" <<SQL
CREATE ROLE $KILN_TEST_USER LOGIN SUPERUSER PASSWORD $(sql_literal "$KILN_TEST_PASSWORD");
CREATE DATABASE kiln_test OWNER $KILN_TEST_USER;
SQL

# A port that is free now may be taken before the server binds it: then try another one.
port=
for _ in $(seq 1 25); do
  candidate=$((20000 + RANDOM % 40000))
  port_in_use "$candidate" && continue
  status=0
  pg_start "$pgtmp/data" "$candidate" "$pgtmp/server.log" || status=$?
  if [ "$status" -eq 0 ]; then port=$candidate; break; fi
  if [ "$status" -ne 2 ]; then
    tail -n 30 "$pgtmp/server.log" >&2 || true
    die "the test server did not start"
  fi
done
[ -n "$port" ] || die "found no free loopback port for the test server"
export KILN_TEST_PORT=$port

# Proves that the role logs in with its password over TCP before any test relies on it.
PGPASSWORD=$KILN_TEST_PASSWORD "$PG_BINDIR/psql" -X -q -At -c 'SELECT 1' \
  "host=127.0.0.1 port=$port user=$KILN_TEST_USER dbname=kiln_test sslmode=disable" >/dev/null ||
  die "the test role cannot log in to the test server"

# Key/value form: the password in single quotes, with its quotes and backslashes escaped.
escaped=${KILN_TEST_PASSWORD//\\/\\\\}
escaped=${escaped//\'/\\\'}
export KILN_TEST_DSN="host=127.0.0.1 port=$port user=$KILN_TEST_USER password='$escaped' dbname=kiln_test sslmode=disable"
export MIGRATE_BIN="$repo/build/cmd/migrate/migrate"
note "test server on 127.0.0.1:$port"

status=0
ctest --test-dir "$repo/build" --output-on-failure --no-tests=error -j"$jobs" || status=$?
exit "$status"
