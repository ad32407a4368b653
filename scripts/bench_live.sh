# The application beside a run, sourced by bench.sh on its cluster: pgbench reads users and
# time_entries and inserts time entries at a fixed rate while one side brings a drifted copy of a
# large database up to date (an index, a foreign key and a NOT NULL missing on tables that hold
# rows), with and without a report that holds users open. Sides: psql sending the plain statements,
# migrate, migrate -online. Each side's slowest and 99th-percentile application latency and the
# run's time go to $out/live.<side>.<report>.txt as "run_us read_max read_p99 insert_max insert_p99"
# (microseconds).
#
# Environment: BENCH_LIVE_ROWS time entries (default 2000000), BENCH_LIVE_RATE transactions a
# second (default 200), BENCH_LIVE_SECONDS of application traffic per side (default 25),
# BENCH_LIVE=0 skips the case.

live_rows=${BENCH_LIVE_ROWS:-2000000}
live_rate=${BENCH_LIVE_RATE:-200}
live_seconds=${BENCH_LIVE_SECONDS:-25}
pgbench_bin=$PG_BINDIR/pgbench
live_users=10000

# The template: the service's schema, users and time entries, drifted as a deploy would find it.
live_template() {
  fresh_db live_tpl
  run_migrate live_tpl || die "migrate failed on live_tpl"
  "$psql_bin" -X -q -v ON_ERROR_STOP=1 "$(dsn live_tpl)" >/dev/null <<SQL || die "seeding live_tpl failed"
INSERT INTO companies (id, name) VALUES ('\x01', 'Acme');
INSERT INTO customers (id, name) VALUES ('\x02', 'Globex');
INSERT INTO projects (id, name, customer_id) VALUES ('\x03', 'Launch', '\x02');
INSERT INTO activities (id, name) VALUES ('\x04', 'Design');
INSERT INTO users (id, email, salt, hash, company_id)
  SELECT int8send(g), 'user' || g || '@example.com', 'salt', 'hash', '\x01' FROM generate_series(1, $live_users) AS g;
INSERT INTO time_entries (id, user_id, project_id, activity_id, start, "end", billable)
  SELECT int8send(g), int8send(1 + g % $live_users), '\x03', '\x04', now(), now(), 1 FROM generate_series(1, $live_rows) AS g;
DROP INDEX idx_time_entries_user_id;
ALTER TABLE time_entries DROP CONSTRAINT fk_time_entries_user;
ALTER TABLE users ALTER COLUMN salt DROP NOT NULL;
VACUUM ANALYZE;
SQL
}

# The plain statements, as psql or any tool that sends them as they are would.
cat >"$pgtmp/live.plain.sql" <<'SQL'
ALTER TABLE "users" ALTER COLUMN "salt" SET NOT NULL;
ALTER TABLE "time_entries" ADD CONSTRAINT "fk_time_entries_user" FOREIGN KEY ("user_id") REFERENCES "users"("id");
CREATE INDEX IF NOT EXISTS "idx_time_entries_user_id" ON "time_entries" ("user_id");
SQL
cat >"$pgtmp/live.read.sql" <<SQL
\set uid random(1, $live_users)
\set eid random(1, $live_rows)
SELECT email FROM users WHERE id = int8send(:uid::bigint);
SELECT billable FROM time_entries WHERE id = int8send(:eid::bigint);
SQL
cat >"$pgtmp/live.insert.sql" <<SQL
\set uid random(1, $live_users)
\set eid random(10000000000, 9000000000000000000)
INSERT INTO time_entries (id, user_id, project_id, activity_id, start, "end", billable)
  VALUES (int8send(:eid::bigint), int8send(:uid::bigint), '\x03', '\x04', now(), now(), 1);
SQL

# One side on a fresh copy of the template: $1 the side (psql, migrate, online), $2 report or
# quiet. The run starts 3 s into the traffic; the report, when there is one, 1 s before it and
# holds users for 8 s.
live_side() {
  local side=$1 report=$2 db=live_run logdir=$pgtmp/live.$1.$2
  admin "DROP DATABASE IF EXISTS live_run" && admin "CREATE DATABASE live_run TEMPLATE live_tpl" || return 1
  rm -rf "$logdir" && mkdir -p "$logdir"
  (cd "$logdir" && "$pgbench_bin" -n -R "$live_rate" -T "$live_seconds" -c 4 -j 2 -l --log-prefix=app \
    -f "$pgtmp/live.read.sql@3" -f "$pgtmp/live.insert.sql@1" "$(dsn "$db")" >"$logdir/pgbench.out" 2>&1) &
  local bench=$!
  sleep 2
  local holder=
  if [ "$report" = report ]; then
    "$psql_bin" -X -q "$(dsn "$db")" -c "BEGIN; SELECT count(*) FROM users; SELECT pg_sleep(8); COMMIT;" >/dev/null 2>&1 &
    holder=$!
  fi
  sleep 1
  local start end
  start=$(date +%s%N)
  case $side in
    psql) run_psql "$db" "$pgtmp/live.plain.sql" ;;
    migrate) run_migrate "$db" "$logdir/migrate.log" ;;
    online) DB_NAME=$db "$migrate_bin" -online >"$logdir/migrate.log" 2>&1 ;;
  esac
  local status=$?
  end=$(date +%s%N)
  [ -n "$holder" ] && wait "$holder"
  wait "$bench"
  [ "$status" = 0 ] || note "live: $side beside a $report run ended with status $status"
  # pgbench's log: client, transaction, latency (us), script (0 reads, 1 inserts), epoch, us.
  local run_us=$(((end - start) / 1000)) figures=""
  for script in 0 1; do
    figures+=" $(cat "$logdir"/app.* | awk -v s=$script '$4 == s {print $3}' | sort -n |
      awk '{v[NR] = $1} END {i = int(NR * 0.99); if (i < 1) i = 1; print (NR ? v[NR] " " v[i] : "0 0")}')"
  done
  echo "$run_us$figures" >"$out/live.$side.$report.txt"
}

live_ok=0
if [ "${BENCH_LIVE:-1}" != 0 ] && [ -x "$pgbench_bin" ]; then
  note "live: $live_rows time entries, $live_rate transactions/s for ${live_seconds}s per side"
  live_template
  for report in quiet report; do
    for side in psql migrate online; do live_side "$side" "$report"; done
  done
  drop_db live_run
  drop_db live_tpl
  live_ok=1
fi

# Field $2 of side $1's figures (1 run, 2 read max, 3 read p99, 4 insert max, 5 insert p99), in us.
live_field() { [ -s "$out/live.$1.txt" ] && awk -v f="$2" '{print $f}' "$out/live.$1.txt"; }
# The summary rows of the case.
live_rows_print() {
  [ "$live_ok" = 1 ] || { row "live application" "n/a (BENCH_LIVE=0 or no pgbench)" "" ""; return; }
  local report side
  for report in quiet report; do
    for side in psql migrate online; do
      row "live $report: $side run time" "$(ms "$(live_field "$side.$report" 1)")" "" ""
      row "live $report: $side read max / p99" \
        "$(ms "$(live_field "$side.$report" 2)") / $(ms "$(live_field "$side.$report" 3)")" "" ""
      row "live $report: $side insert max / p99" \
        "$(ms "$(live_field "$side.$report" 4)") / $(ms "$(live_field "$side.$report" 5)")" "" ""
    done
  done
  # Beside a report, a default run's slowest read against twice the per-attempt lock timeout (1 s).
  local read_max insert_online insert_psql
  read_max=$(live_field migrate.report 2)
  row "live report: migrate read max / 2 s" "$(ratio "$(awk -v v="$read_max" 'BEGIN {print v / 2e6}')")" "<= 1" \
    "$(verdict "$read_max" 2000000)"
  insert_online=$(live_field online.quiet 4)
  insert_psql=$(live_field psql.quiet 4)
  local r=
  [ -n "$insert_online" ] && [ -n "$insert_psql" ] && r=$(awk -v a="$insert_online" -v b="$insert_psql" 'BEGIN {print (b > 0) ? a / b : 0}')
  row "live quiet: -online insert max / psql's" "$(ratio "$r")" "<= 0.25" "$(verdict "$r" 0.25)"
}
