#!/usr/bin/env bash
# Installs what is missing, builds into build/ and runs every test (all labels) against a throwaway
# PostgreSQL 15 cluster on a free loopback port. The full run (the default, and what CI runs) goes
# on: it builds the tree a second time into build-asan/ with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test of it, migrates one fresh database under valgrind,
# builds the Debian package and tries it (scripts/package.sh --test), and runs each fuzz target
# shortly (scripts/fuzz.sh, KILN_FUZZ_SECONDS each, default 15; 0 skips it). At the end it prints
# the wall time of each step as a table.
# `--quick`: the plain build and its suite only.
# Each build runs as many compilers as the cores and the free memory allow (about 1 GB each,
# 1.5 GB with the sanitizers); KILN_JOBS sets the jobs of every build and of the test runs.
# The cluster is removed on exit; the exit status fails when any part failed.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$repo/scripts/lib.sh"

quick=false
case "${1:-}" in
  "") ;;
  --quick) quick=true ;;
  *) die "usage: ${0##*/} [--quick]" ;;
esac

$quick || HL_PACKAGES+=("${HL_CHECK_PACKAGES[@]}")
ensure_packages
test_jobs=${KILN_JOBS:-$(nproc)}  # ctest jobs: a test needs little memory
fuzz_seconds=${KILN_FUZZ_SECONDS:-15}
# Memory a compiler may take, in MiB: the largest files need about 0.8 GB plain and 1.2 GB with
# the sanitizers.
plain_compile_mb=1024
sanitizer_compile_mb=1536

# The steps that ran, in order, and the wall time of each in seconds, for the table at the end.
step_names=()
step_seconds=()
# Prints how long the step named `$1` took since `$2` (seconds since the epoch) and keeps it.
took() {
  local seconds=$(($(date +%s) - $2))
  step_names+=("$1")
  step_seconds+=("$seconds")
  note "$1 took ${seconds}s"
}
# Prints every step's wall time and the total, as minutes and seconds.
step_table() {
  local i total=$(($(date +%s) - all_started))
  {
    printf '\n%-28s %9s\n' "step" "wall time"
    for i in "${!step_names[@]}"; do
      printf '%-28s %5dm%02ds\n' "${step_names[$i]}" $((step_seconds[i] / 60)) $((step_seconds[i] % 60))
    done
    printf '%-28s %5dm%02ds   (%d jobs, %d cores)\n' "total" $((total / 60)) $((total % 60)) "$test_jobs" "$(nproc)"
  } >&2
}

# Configures and builds the tree `$1` with the compiler options `$4` and the cmake options after
# them, as many compilers at a time as the memory available now gives `$2` MiB each; the step is
# named `$3`.
build_tree() {
  local tree=$1 compile_mb=$2 name=$3 flags=$4 started jobs
  shift 4
  started=$(date +%s)
  jobs=$(fitting_jobs "$compile_mb")
  note "$name: $jobs jobs"
  configure_tree "$tree" "$repo" "$flags" "$@"
  cmake --build "$tree" -j"$jobs"
  took "$name" "$started"
}

all_started=$(date +%s)
build_tree "$repo/build" "$plain_compile_mb" "the build" "$HL_PLAIN_FLAGS"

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
    ctest --test-dir "$tree" --output-on-failure --no-tests=error --timeout 600 -j"$test_jobs" || failed+=("$name")
  took "$name" "$started"
}

run_suite "$repo/build" "the test suite"

if ! $quick; then
  build_tree "$repo/build-asan" "$sanitizer_compile_mb" "the sanitizer build" "$HL_SANITIZER_FLAGS" \
    -DKILN_SANITIZE=address,undefined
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

  # The package is made from build/, which the steps above built and tested.
  started=$(date +%s)
  bash "$repo/scripts/package.sh" --test || failed+=("the package test")
  took "the package test" "$started"

  if [ "$fuzz_seconds" -gt 0 ]; then
    started=$(date +%s)
    bash "$repo/scripts/fuzz.sh" "$fuzz_seconds" || failed+=("the fuzz smoke run")
    took "the fuzz smoke run" "$started"
  fi
fi

step_table
[ ${#failed[@]} -eq 0 ] || die "failed: $(IFS=,; echo "${failed[*]}")"
note "all passed"
