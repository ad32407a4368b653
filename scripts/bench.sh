#!/usr/bin/env bash
# Measures migrate against a throwaway PostgreSQL 15 cluster and prints one summary table: cold
# runs (one by one and with -single_transaction) and warm runs beside psql running the same
# statements, where a warm run's time goes (server planning and execution, the client, the rest),
# the client's CPU time, memory and instruction count, schema-per-tenant scaling, the
# micro-benchmarks and the application's latency beside a run (scripts/bench_live.sh). Measures
# only: the budgets are printed beside each figure, never enforced. The cluster is
# removed on every way out.
#
# Environment: BENCH_ROUNDS (default 9) rounds of each comparison, BENCH_JOBS build jobs
# (default: all cores), BENCH_OUT a folder that keeps the raw figures and profiles (default: a
# temporary one, removed at the end), BENCH_TIME_LIMIT seconds before the run is stopped (900).
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$repo/scripts/lib.sh"

rounds=${BENCH_ROUNDS:-9}
jobs=${BENCH_JOBS:-$(nproc)}
time_limit=${BENCH_TIME_LIMIT:-900}
build=$repo/build-release

HL_PACKAGES+=(time valgrind)
ensure_packages
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$jobs" --target migrate bench_runstat bench_log_replay bench_micro >/dev/null
migrate_bin=$build/cmd/migrate/migrate
runstat=$build/bench/bench_runstat
log_replay=$build/bench/bench_log_replay
micro=$build/bench/bench_micro
# The client binary itself, not a wrapper script that picks a version first.
psql_bin=$PG_BINDIR/psql
[ -x "$psql_bin" ] || die "psql not found in $PG_BINDIR"

pgtmp=$(mktemp -d /tmp/kiln-bench-pg.XXXXXX)
if [ -n "${BENCH_OUT:-}" ]; then
  out=$BENCH_OUT
  mkdir -p "$out"
  rm -f "$out"/*.txt "$out"/*.sql "$out"/*.out "$out"/*.csv
else
  out=$pgtmp/out
  mkdir -p "$out"
fi
watchdog=
cleanup() {
  [ -n "$watchdog" ] && kill "$watchdog" 2>/dev/null
  pg_stop "$pgtmp/data"
  rm -rf "$pgtmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
# Bounds the whole run: stops what this script is waiting for, then the script itself.
(
  sleep "$time_limit"
  echo "bench.sh: stopped after ${time_limit}s" >&2
  pkill -TERM -P $$ 2>/dev/null
  kill -TERM $$ 2>/dev/null
) </dev/null >/dev/null 2>&1 &
watchdog=$!

# --- the cluster -----------------------------------------------------------------------------
own_dir "$pgtmp"
chmod 700 "$pgtmp"
pg_new_cluster "$pgtmp/data" "" <<'CONF'
max_connections = 100
fsync = off
synchronous_commit = off
full_page_writes = off
statement_timeout = '60s'
log_line_prefix = '@@%d@@ '
shared_preload_libraries = 'pg_stat_statements'
pg_stat_statements.track = 'none'
CONF
pg_trust_loopback "$pgtmp/data"
pg_bootstrap "$pgtmp/data" <<'SQL'
CREATE ROLE bench LOGIN SUPERUSER;
SQL
server_log=$pgtmp/server.log
port=$(pg_start_free_port "$pgtmp/data" "$server_log")
note "bench server on 127.0.0.1:$port, $rounds rounds"

dsn() { printf 'host=127.0.0.1 port=%s user=bench dbname=%s sslmode=disable' "$port" "$1"; }
admin() { PGOPTIONS='-c client_min_messages=warning' "$psql_bin" -X -q -At -v ON_ERROR_STOP=1 "$(dsn postgres)" -c "$1"; }
fresh_db() { admin "DROP DATABASE IF EXISTS \"$1\"" && admin "CREATE DATABASE \"$1\""; }
drop_db() { admin "DROP DATABASE IF EXISTS \"$1\""; }

export DB_HOST=127.0.0.1 DB_PORT=$port DB_USER=bench DB_PASSWORD= DB_SSLMODE=disable
# migrate on database $1; its output goes to $2 (default: nowhere). Extra words run it under a
# wrapper (runstat, time, valgrind).
run_migrate() {
  local db=$1 log=${2:-/dev/null}
  shift
  [ $# -eq 0 ] || shift
  DB_NAME=$db "$@" "$migrate_bin" >"$log" 2>&1
}
run_psql() {
  local db=$1 file=$2
  shift 2
  "$@" "$psql_bin" -X -q -f "$file" "$(dsn "$db")" >/dev/null 2>&1
}
# The line of `file` that runstat wrote last, as "wall user sys rss status".
last_stat() { tail -n 1 "$1"; }
check_stat() {
  local file=$1 what=$2 status
  status=$(last_stat "$file" | awk '{print $5}')
  [ "$status" = 0 ] || die "$what failed (status $status)"
}

# --- one captured cold and warm run ----------------------------------------------------------
# The statements each run sends, from the server's log, with their values written in.
log_offset() { stat -c %s "$server_log"; }
capture_since() { tail -c +"$(($1 + 1))" "$server_log" | "$log_replay" "$2"; }

fresh_db capture
admin "ALTER DATABASE capture SET log_statement = 'all'"
offset=$(log_offset)
run_migrate capture "$out/capture.cold.log" || die "a cold run of migrate failed: $(tail -n 3 "$out/capture.cold.log")"
sleep 0.2
capture_since "$offset" capture >"$out/cold.replay.sql" 2>"$out/cold.replay.count"
grep -E '^CREATE (TABLE|INDEX|UNIQUE INDEX) ' "$out/cold.replay.sql" >"$out/cold.ddl.sql" || true
reference_note=same
if ! cmp -s "$out/cold.ddl.sql" "$repo/bench/reference_schema.sql"; then
  reference_note="DIFFERS (see $out/cold.ddl.sql)"
  note "bench/reference_schema.sql differs from the DDL this build sends"
fi
offset=$(log_offset)
warm_ok=1
warm_error=
if ! run_migrate capture "$out/capture.warm.log"; then
  warm_ok=0
  warm_error=$(grep -m 1 -iE 'error|fatal' "$out/capture.warm.log" | tr -d '\r' | cut -c1-120 || true)
  note "a warm run of migrate failed: ${warm_error:-see $out/capture.warm.log}"
fi
sleep 0.2
capture_since "$offset" capture >"$out/warm.replay.sql" 2>"$out/warm.replay.count"
admin "ALTER DATABASE capture RESET log_statement"
if [ "$warm_ok" = 1 ] &&
   ! "$psql_bin" -X -q -v ON_ERROR_STOP=1 -f "$out/warm.replay.sql" "$(dsn capture)" >"$out/warm.replay.check" 2>&1; then
  note "the warm replay file does not run cleanly: $(head -n 2 "$out/warm.replay.check")"
fi

# A cold run as one transaction, when this build has -single_transaction (n/a otherwise): its
# statements, the transaction's own BEGIN and COMMIT left out, are what psql -1 replays.
single_ok=0
fresh_db capture1
admin "ALTER DATABASE capture1 SET log_statement = 'all'"
offset=$(log_offset)
if DB_NAME=capture1 "$migrate_bin" -single_transaction >"$out/capture.single.log" 2>&1; then
  single_ok=1
else
  note "migrate -single_transaction did not run: $(grep -m 1 -iE 'flag|error|fatal' "$out/capture.single.log" | tr -d '\r' | cut -c1-100 || true)"
fi
sleep 0.2
capture_since "$offset" capture1 2>/dev/null | grep -vE '^(BEGIN|COMMIT|ROLLBACK)( [A-Z ]*)?;$' >"$out/single.replay.sql" || true
drop_db capture1

# --- cold: migrate vs psql with the reference schema ------------------------------------------
# A third side replays the statements migrate itself sends on a cold run, one connection, simple
# protocol: what separates it from migrate is the client, the protocol and the connections, and
# what separates it from the reference file is the statements.
for r in $(seq 1 "$rounds"); do
  fresh_db "cold_m_$r"
  fresh_db "cold_p_$r"
  fresh_db "cold_r_$r"
  sides=(migrate psql replay)
  [ $((r % 2)) -eq 1 ] || sides=(replay psql migrate)
  for side in "${sides[@]}"; do
    case $side in
      migrate) run_migrate "cold_m_$r" /dev/null "$runstat" "$out/cold.migrate.txt" || true ;;
      psql) run_psql "cold_p_$r" "$repo/bench/reference_schema.sql" "$runstat" "$out/cold.psql.txt" || true ;;
      replay) run_psql "cold_r_$r" "$out/cold.replay.sql" "$runstat" "$out/cold.replay.txt" || true ;;
    esac
  done
  check_stat "$out/cold.migrate.txt" "cold migrate run $r"
  check_stat "$out/cold.psql.txt" "cold psql run $r"
  check_stat "$out/cold.replay.txt" "cold psql replay run $r"
  drop_db "cold_m_$r"
  drop_db "cold_p_$r"
  drop_db "cold_r_$r"
done

# --- cold, one transaction: migrate -single_transaction vs psql -1 of the same statements ------
if [ "$single_ok" = 1 ]; then
  for r in $(seq 1 "$rounds"); do
    fresh_db "single_m_$r"
    fresh_db "single_p_$r"
    sides=(migrate psql)
    [ $((r % 2)) -eq 1 ] || sides=(psql migrate)
    for side in "${sides[@]}"; do
      case $side in
        migrate) DB_NAME="single_m_$r" "$runstat" "$out/single.migrate.txt" "$migrate_bin" -single_transaction \
                   >/dev/null 2>&1 || true ;;
        psql) "$runstat" "$out/single.psql.txt" "$psql_bin" -X -q -1 -f "$out/single.replay.sql" "$(dsn "single_p_$r")" \
                >/dev/null 2>&1 || true ;;
      esac
    done
    check_stat "$out/single.migrate.txt" "cold migrate -single_transaction run $r"
    check_stat "$out/single.psql.txt" "cold psql -1 replay run $r"
    drop_db "single_m_$r"
    drop_db "single_p_$r"
  done
fi

# --- warm: migrate vs psql with the replay file -----------------------------------------------
fresh_db warm_m
fresh_db warm_p
run_migrate warm_m || die "preparing warm_m failed"
run_migrate warm_p || die "preparing warm_p failed"
if [ "$warm_ok" = 1 ]; then
  for r in $(seq 1 "$rounds"); do
    if [ $((r % 2)) -eq 1 ]; then
      run_migrate warm_m /dev/null "$runstat" "$out/warm.migrate.txt" || true
      run_psql warm_p "$out/warm.replay.sql" "$runstat" "$out/warm.psql.txt" || true
    else
      run_psql warm_p "$out/warm.replay.sql" "$runstat" "$out/warm.psql.txt" || true
      run_migrate warm_m /dev/null "$runstat" "$out/warm.migrate.txt" || true
    fi
    check_stat "$out/warm.migrate.txt" "warm migrate run $r"
    check_stat "$out/warm.psql.txt" "warm psql run $r"
  done
fi

# --- where a warm run's time goes -------------------------------------------------------------
# The server's planning and execution time from pg_stat_statements (tracked in this database
# only), the client's CPU time from runstat; the rest of the wall time is round trips, the
# connections and waiting. Means over the rounds.
split_ok=0
if [ "$warm_ok" = 1 ]; then
  fresh_db warm_s
  run_migrate warm_s || die "preparing warm_s failed"
  admin "CREATE EXTENSION IF NOT EXISTS pg_stat_statements"
  admin "ALTER DATABASE warm_s SET pg_stat_statements.track = 'top'"
  admin "ALTER DATABASE warm_s SET pg_stat_statements.track_planning = on"
  admin "SELECT pg_stat_statements_reset()" >/dev/null
  for r in $(seq 1 "$rounds"); do
    run_migrate warm_s /dev/null "$runstat" "$out/split.migrate.txt" || true
    check_stat "$out/split.migrate.txt" "warm migrate run $r with statement statistics"
  done
  admin "SELECT round(sum(total_plan_time)::numeric * 1000), round(sum(total_exec_time)::numeric * 1000), sum(calls)
         FROM pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database WHERE datname = 'warm_s')" \
    | tr '|' ' ' >"$out/split.server.txt"
  split_ok=1
fi

# --- client cost: peak memory and instruction counts ------------------------------------------
rss_of() { awk -F': ' '/Maximum resident set size/ {print $2}' "$1"; }
fresh_db rss_cold
run_migrate rss_cold /dev/null /usr/bin/time -v -o "$out/time.cold.txt" || true
rss_cold=$(rss_of "$out/time.cold.txt")
run_migrate warm_m /dev/null /usr/bin/time -v -o "$out/time.warm.txt" || true
rss_warm=$(rss_of "$out/time.warm.txt")

fresh_db prof_cold
run_migrate prof_cold /dev/null valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.cold.out" || true
run_migrate warm_m /dev/null valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.warm.out" || true
instructions_of() { awk '/^(summary|totals):/ {print $2; exit}' "$1" 2>/dev/null; }
ir_cold=$(instructions_of "$out/callgrind.cold.out")
ir_warm=$(instructions_of "$out/callgrind.warm.out")
for kind in cold warm; do
  callgrind_annotate "$out/callgrind.$kind.out" 2>/dev/null >"$out/profile.$kind.self.txt" || true
  callgrind_annotate --inclusive=yes "$out/callgrind.$kind.out" 2>/dev/null >"$out/profile.$kind.inclusive.txt" || true
done

# --- scaling: one schema per tenant -----------------------------------------------------------
# Each size gets its own database; migrate runs once per tenant with its schema as search path.
scale_run() {
  local db=$1 tenant=$2 stats=$3
  PGOPTIONS="-c search_path=tenant_$tenant" run_migrate "$db" /dev/null "$runstat" "$stats" || true
  check_stat "$stats" "migrate for tenant_$tenant of $db"
}
for r in $(seq 1 "$rounds"); do
  fresh_db "scale1_$r"
  "$psql_bin" -X -q -At -v ON_ERROR_STOP=1 "$(dsn "scale1_$r")" -c "CREATE SCHEMA tenant_1"
  scale_run "scale1_$r" 1 "$out/scale.1.txt"
  drop_db "scale1_$r"
done
for size in 10 100 500; do
  fresh_db "scale$size"
  "$psql_bin" -X -q -At -v ON_ERROR_STOP=1 "$(dsn "scale$size")" >/dev/null <<SQL
SELECT format('CREATE SCHEMA tenant_%s', n) FROM generate_series(1, $size) n \gexec
SQL
  for t in $(seq 1 "$size"); do scale_run "scale$size" "$t" "$out/scale.$size.txt"; done
  tables=$("$psql_bin" -X -q -At "$(dsn "scale$size")" \
    -c "SELECT count(*) FROM pg_tables WHERE schemaname LIKE 'tenant\_%'")
  [ "$tables" = $((size * 8)) ] || note "scale$size: $tables tables in the tenant schemas, not $((size * 8))"
done
# Warm: the same tenants again, now up to date (the reads of a run grow with the catalogue, the
# changes do not); at 1 tenant in the first round's database, kept for it.
fresh_db scalew1
"$psql_bin" -X -q -At -v ON_ERROR_STOP=1 "$(dsn scalew1)" -c "CREATE SCHEMA tenant_1"
scale_run scalew1 1 "$out/warm_scale.setup.txt"  # the cold run that makes tenant_1
for r in $(seq 1 "$rounds"); do
  scale_run scalew1 1 "$out/warm_scale.1.txt"
  for size in 10 100 500; do scale_run "scale$size" $(((r - 1) % size + 1)) "$out/warm_scale.$size.txt"; done
  DB_NAME=scale100 PGOPTIONS="-c search_path=tenant_1" "$runstat" "$out/warm_scale.100.single.txt" "$migrate_bin" \
    -single_transaction >/dev/null 2>&1 || true
done
drop_db scalew1
for size in 10 100 500; do drop_db "scale$size"; done

# --- micro-benchmarks ------------------------------------------------------------------------
"$micro" --benchmark_min_time=0.2 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_format=csv >"$out/micro.csv" 2>"$out/micro.err" || note "micro-benchmarks failed: $(head -n 3 "$out/micro.err")"

# --- the summary -----------------------------------------------------------------------------
# Median of column $2 of file $1 (awk; even counts take the mean of the middle two).
median_col() {
  [ -s "$1" ] || { echo ""; return; }
  awk -v c="$2" '{print $c}' "$1" | sort -g | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else printf "%.6f\n", (v[NR/2]+v[NR/2+1])/2}'
}
# Median of user+sys CPU (us) of a runstat file.
median_cpu() {
  [ -s "$1" ] || { echo ""; return; }
  awk '{print $2+$3}' "$1" | sort -g | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'
}
# Median of the round-by-round ratio of wall times of two runstat files.
median_ratio() {
  [ -s "$1" ] && [ -s "$2" ] || { echo ""; return; }
  paste -d ' ' "$1" "$2" | awk '{print $1/$6}' | sort -g |
    awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'
}
ms() { [ -n "$1" ] && awk -v v="$1" 'BEGIN {printf "%.2f ms", v/1000}' || echo "n/a"; }
ratio() { [ -n "$1" ] && awk -v v="$1" 'BEGIN {printf "%.3f", v}' || echo "n/a"; }
# "ok" when value $1 is at most goal $2, "over" when above, nothing when unknown.
verdict() { [ -n "$1" ] && [ -n "$2" ] && awk -v v="$1" -v g="$2" 'BEGIN {print (v <= g) ? "ok" : "over"}' || echo "-"; }
micro_ns() {  # median cpu time in ns of benchmark $1
  awk -F, -v n="\"$1_median\"" '$1 == n {
    t = $4; u = $5; gsub(/"/, "", u)
    if (u == "us") t *= 1000; else if (u == "ms") t *= 1000000; else if (u == "s") t *= 1000000000
    print t }' "$out/micro.csv" 2>/dev/null
}
row() { printf '%-46s %-24s %-11s %s\n' "$1" "$2" "$3" "$4"; }

cold_m=$(median_col "$out/cold.migrate.txt" 1)
cold_p=$(median_col "$out/cold.psql.txt" 1)
cold_r=$(median_ratio "$out/cold.migrate.txt" "$out/cold.psql.txt")
cold_rp=$(median_col "$out/cold.replay.txt" 1)
cold_rr=$(median_ratio "$out/cold.migrate.txt" "$out/cold.replay.txt")
single_m=$(median_col "$out/single.migrate.txt" 1)
single_p=$(median_col "$out/single.psql.txt" 1)
single_r=$(median_ratio "$out/single.migrate.txt" "$out/single.psql.txt")
# --- the application beside a run ------------------------------------------------------------
# shellcheck source=scripts/bench_live.sh
. "$repo/scripts/bench_live.sh"

warm_m=$(median_col "$out/warm.migrate.txt" 1)
warm_p=$(median_col "$out/warm.psql.txt" 1)
warm_r=$(median_ratio "$out/warm.migrate.txt" "$out/warm.psql.txt")
cpu_cold=$(median_cpu "$out/cold.migrate.txt")
cpu_cold_psql=$(median_cpu "$out/cold.psql.txt")
cpu_warm=$(median_cpu "$out/warm.migrate.txt")
cpu_warm_psql=$(median_cpu "$out/warm.psql.txt")
cpu_share=
[ -n "$cpu_warm" ] && [ -n "$cpu_warm_psql" ] && cpu_share=$(awk -v a="$cpu_warm" -v b="$cpu_warm_psql" 'BEGIN {print a/b}')
# The split of a warm run in microseconds per run: planning, execution, client CPU, the rest.
split_plan= split_exec= split_client= split_rest= split_calls=
if [ "$split_ok" = 1 ] && [ -s "$out/split.migrate.txt" ] && [ -s "$out/split.server.txt" ]; then
  read -r split_plan split_exec split_calls <"$out/split.server.txt"
  split_plan=$(awk -v v="$split_plan" -v n="$rounds" 'BEGIN {print v / n}')
  split_exec=$(awk -v v="$split_exec" -v n="$rounds" 'BEGIN {print v / n}')
  split_calls=$(awk -v v="$split_calls" -v n="$rounds" 'BEGIN {printf "%.0f", v / n}')
  split_wall=$(awk '{s += $1} END {print s / NR}' "$out/split.migrate.txt")
  split_client=$(awk '{s += $2 + $3} END {print s / NR}' "$out/split.migrate.txt")
  split_rest=$(awk -v w="$split_wall" -v p="$split_plan" -v e="$split_exec" -v c="$split_client" 'BEGIN {print w - p - e - c}')
fi
# A share of the split's wall time.
share() { [ -n "$1" ] && [ -n "$split_wall" ] && awk -v v="$1" -v w="$split_wall" 'BEGIN {printf "%.2f ms (%.0f %%)", v/1000, 100*v/w}' || echo "n/a"; }
scale_1=$(median_col "$out/scale.1.txt" 1)
scale_10=$(awk '{s += $1} END {if (NR) print s/NR}' "$out/scale.10.txt")
scale_100=$(awk '{s += $1} END {if (NR) print s/NR}' "$out/scale.100.txt")
scale_r=
[ -n "$scale_1" ] && [ -n "$scale_100" ] && scale_r=$(awk -v a="$scale_100" -v b="$scale_1" 'BEGIN {print a/b}')
# The quotient of two figures, empty when either is unknown.
quotient() { [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" 'BEGIN {print a/b}'; }
for size in 1 10 100 500; do declare "warm_scale_$size=$(median_col "$out/warm_scale.$size.txt" 1)"; done
warm_single_100=$(median_col "$out/warm_scale.100.single.txt" 1)
warm_scale_r100=$(quotient "$warm_scale_100" "$warm_scale_1")
warm_scale_r500=$(quotient "$warm_scale_500" "$warm_scale_1")
warm_single_r=$(quotient "$warm_single_100" "$warm_scale_100")
parse_ns=$(micro_ns BM_ParseEntitiesColdCache)
create_ns=$(micro_ns BM_CreateTableTextsDryRun)
explain_ns=$(micro_ns BM_ExplainSQLTenValues)
quote_ns=$(micro_ns BM_QuoteTo)
naming_ns=$(micro_ns BM_NamingColumnName)
us() { [ -n "$1" ] && awk -v v="$1" 'BEGIN {printf "%.2f us", v/1000}' || echo "n/a"; }
per_name() { [ -n "$1" ] && awk -v v="$1" -v n="$2" 'BEGIN {printf "%.1f ns/name", v/n}' || echo "n/a"; }
mib() { [ -n "$1" ] && awk -v v="$1" 'BEGIN {printf "%.2f MiB", v/1024}' || echo "n/a"; }
count() { [ -n "$1" ] && awk -v v="$1" 'BEGIN {printf "%\047d", v}' 2>/dev/null || echo "n/a"; }
# Figures of a warm run that stopped early are marked.
warm_na=""
[ "$warm_ok" = 1 ] || warm_na=" (failed run)"

echo
echo "migrate benchmarks: $rounds rounds, $(nproc) cores, PostgreSQL $("$PG_BINDIR/postgres" --version | awk '{print $3}'), TCP 127.0.0.1"
row "measure" "figure" "goal" "vs goal"
row "-------" "------" "----" "-------"
row "cold: migrate (median wall)" "$(ms "$cold_m")" "" ""
row "cold: psql reference_schema.sql" "$(ms "$cold_p")" "" ""
row "cold: migrate/psql (median of ratios)" "$(ratio "$cold_r")" "<= 1.25" "$(verdict "$cold_r" 1.25)"
row "cold: psql replay of migrate's statements" "$(ms "$cold_rp")" "" ""
row "cold: migrate/replay (median of ratios)" "$(ratio "$cold_rr")" "" ""
row "cold, one transaction: migrate -single_tx" "$(ms "$single_m")" "" ""
row "cold, one transaction: psql -1 same stmts" "$(ms "$single_p")" "" ""
row "cold, one transaction: migrate/psql (ratios)" "$(ratio "$single_r")" "<= 1.10" "$(verdict "$single_r" 1.10)"
row "warm: migrate, cached statements (median)" "$(ms "$warm_m")" "" ""
row "warm: psql replay file" "$(ms "$warm_p")" "" ""
row "warm: migrate/psql (median of ratios)" "$(ratio "$warm_r")" "<= 0.40" "$(verdict "$warm_r" 0.40)"
row "warm split: server planning" "$(share "$split_plan")" "" ""
row "warm split: server execution" "$(share "$split_exec")" "" ""
row "warm split: client CPU (user+sys)" "$(share "$split_client")" "" ""
row "warm split: round trips, connecting, waits" "$(share "$split_rest")" "" ""
row "client CPU: cold migrate (user+sys)" "$(ms "$cpu_cold")" "" ""
row "client CPU: cold psql (user+sys)" "$(ms "$cpu_cold_psql")" "" ""
row "client CPU: warm migrate (user+sys)" "$(ms "$cpu_warm")" "" ""
row "client CPU: warm psql replay (user+sys)" "$(ms "$cpu_warm_psql")" "" ""
row "client CPU: warm migrate / psql" "$([ -n "$cpu_share" ] && awk -v v="$cpu_share" 'BEGIN {printf "%.0f %%", v*100}' || echo n/a)" "<= 60 %" "$(verdict "$cpu_share" 0.6)"
row "peak RSS: cold migrate" "$(mib "$rss_cold")" "<= 12 MiB" "$(verdict "$rss_cold" 12288)"
row "peak RSS: warm migrate" "$(mib "$rss_warm")$warm_na" "<= 12 MiB" "$(verdict "$rss_warm" 12288)"
row "instructions: cold migrate (callgrind)" "$(count "$ir_cold")" "" ""
row "instructions: warm migrate (callgrind)" "$(count "$ir_warm")$warm_na" "" ""
row "tenants: per tenant at 1 (median)" "$(ms "$scale_1")" "" ""
row "tenants: per tenant at 10 (mean)" "$(ms "$scale_10")" "" ""
row "tenants: per tenant at 100 (mean)" "$(ms "$scale_100")" "" ""
row "tenants: at 100 / at 1" "$(ratio "$scale_r")" "<= 1.20" "$(verdict "$scale_r" 1.2)"
row "tenants warm: per tenant at 1 / 10 (median)" "$(ms "$warm_scale_1") / $(ms "$warm_scale_10")" "" ""
row "tenants warm: per tenant at 100 / 500 (median)" "$(ms "$warm_scale_100") / $(ms "$warm_scale_500")" "" ""
row "tenants warm: at 100 / at 1" "$(ratio "$warm_scale_r100")" "<= 2.00" "$(verdict "$warm_scale_r100" 2.0)"
row "tenants warm: at 500 / at 1" "$(ratio "$warm_scale_r500")" "<= 2.50" "$(verdict "$warm_scale_r500" 2.5)"
row "tenants warm at 100: one transaction / default" "$(ratio "$warm_single_r")" "<= 1.10" "$(verdict "$warm_single_r" 1.1)"
row "micro: parse 8 entities, empty cache" "$(us "$parse_ns")" "<= 100 us" "$(verdict "$parse_ns" 100000)"
row "micro: 8 CREATE TABLE texts (+indexes), dry" "$(us "$create_ns")" "<= 50 us" "$(verdict "$create_ns" 50000)"
row "micro: ExplainSQL, ten values" "$(us "$explain_ns")" "" ""
row "micro: QuoteTo, 6 typical names" "$(per_name "$quote_ns" 6)" "" ""
row "micro: column name of 9 member names" "$(per_name "$naming_ns" 9)" "" ""
live_rows_print
echo
echo "statements sent: cold $(cut -d' ' -f1 "$out/cold.replay.count"), warm $(cut -d' ' -f1 "$out/warm.replay.count")$warm_na; reference_schema.sql vs this build's DDL: $reference_note"
[ -n "$split_calls" ] && echo "warm split: $split_calls statements per run reach the server's statistics (BEGIN, SET LOCAL and COMMIT included)"
[ "$single_ok" = 1 ] || echo "cold, one transaction: n/a (this build refuses -single_transaction)"
[ -n "$warm_error" ] && echo "warm run: $warm_error"
for kind in cold warm; do
  echo
  echo "instruction profile of a $kind run (self, top 12):"
  awk '/^ *[0-9,]+ +\(/ && !/PROGRAM TOTALS/ && n < 12 {print substr($0, 1, 160); n++}' "$out/profile.$kind.self.txt"
done
if [ -n "${BENCH_OUT:-}" ]; then echo; echo "raw figures and profiles in $out"; fi
