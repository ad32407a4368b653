#!/usr/bin/env bash
# Installs what is missing, builds everything twice (build/, and build-asan/ with AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs every test (all labels) of both against a throwaway
# PostgreSQL 15 cluster on a free loopback port; then one migration of a fresh database under
# valgrind, and a short run of each fuzz target (scripts/fuzz.sh, KILN_FUZZ_SECONDS each, default
# 15; 0 skips it). The cluster is removed on exit; the exit status fails when any part failed.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$repo/scripts/lib.sh"

HL_PACKAGES+=("${HL_CHECK_PACKAGES[@]}")
ensure_packages
jobs=${KILN_JOBS:-$(nproc)}  # build and test jobs
fuzz_seconds=${KILN_FUZZ_SECONDS:-15}

# Prints how long the step named `$1` took since `$2` (seconds since the epoch).
took() { note "$1 took $(($(date +%s) - $2))s"; }

started=$(date +%s)
cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$repo/build" -j"$jobs"
took "the build" "$started"
started=$(date +%s)
cmake -S "$repo" -B "$repo/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKILN_SANITIZE=address,undefined
cmake --build "$repo/build-asan" -j"$jobs"
took "the sanitizer build" "$started"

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
note "test server on 127.0.0.1:$port"

failed=()
# Runs the whole suite of the build tree `$1` with its own migrate binary; `$2` names it.
run_suite() {
  local tree=$1 name=$2 started
  started=$(date +%s)
  MIGRATE_BIN="$tree/cmd/migrate/migrate" \
    ctest --test-dir "$tree" --output-on-failure --no-tests=error --timeout 600 -j"$jobs" || failed+=("$name")
  took "$name" "$started"
}

run_suite "$repo/build" "the test suite"
# Leaks fail the sanitizer suite as well; undefined behaviour ends the test at once (see KILN_SANITIZE).
ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=print_stacktrace=1 run_suite "$repo/build-asan" "the sanitizer test suite"

# One full migration of a fresh database under valgrind: no memory error and nothing definitely
# lost (memory still reachable at exit, such as the library's one-time initialisation, is fine).
started=$(date +%s)
if ! DB_HOST=127.0.0.1 DB_PORT=$port DB_USER=$KILN_TEST_USER DB_PASSWORD=$KILN_TEST_PASSWORD \
  DB_NAME=kiln_valgrind_$$ DB_SSLMODE=disable \
  valgrind -q --log-file="$pgtmp/valgrind.log" --leak-check=full --errors-for-leak-kinds=definite \
  --show-leak-kinds=definite --error-exitcode=99 "$repo/build/cmd/migrate/migrate" -create_db \
  >"$pgtmp/migrate.out" 2>"$pgtmp/migrate.err"; then
  tail -n 20 "$pgtmp/migrate.err" >&2 || true
  tail -n 80 "$pgtmp/valgrind.log" >&2 || true
  failed+=("the valgrind run")
fi
took "the valgrind run" "$started"

if [ "$fuzz_seconds" -gt 0 ]; then
  started=$(date +%s)
  KILN_JOBS=$jobs bash "$repo/scripts/fuzz.sh" "$fuzz_seconds" || failed+=("the fuzz smoke run")
  took "the fuzz smoke run" "$started"
fi

[ ${#failed[@]} -eq 0 ] || die "failed: $(IFS=,; echo "${failed[*]}")"
note "all passed"
