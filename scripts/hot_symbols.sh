#!/usr/bin/env bash
# Rewrites cmd/migrate/hot_symbols.txt: the functions of migrate that a cold run (empty database)
# and a warm run (up-to-date database) execute, as counted by callgrind against a throwaway
# PostgreSQL 15 cluster. migrate's link places them side by side. Run it after changes that add,
# rename or remove much of what a run executes; a stale list still links, it only costs memory.
set -euo pipefail
export LC_ALL=C
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$repo/scripts/lib.sh"

jobs=${KILN_JOBS:-$(nproc)}
build=$repo/build-release
list=$repo/cmd/migrate/hot_symbols.txt

HL_PACKAGES+=(valgrind)
ensure_packages
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$jobs" --target migrate >/dev/null
migrate_bin=$build/cmd/migrate/migrate

pgtmp=$(mktemp -d /tmp/kiln-hot-pg.XXXXXX)
cleanup() {
  pg_stop "$pgtmp/data"
  rm -rf "$pgtmp"
}
trap cleanup EXIT
own_dir "$pgtmp"
chmod 700 "$pgtmp"
pg_new_cluster "$pgtmp/data" "" <<'CONF'
fsync = off
synchronous_commit = off
CONF
pg_trust_loopback "$pgtmp/data"
pg_bootstrap "$pgtmp/data" <<'SQL'
CREATE ROLE hot LOGIN SUPERUSER;
SQL
port=$(pg_start_free_port "$pgtmp/data" "$pgtmp/server.log")

# A cold run creates the database and its schema, the warm run finds it up to date.
export DB_HOST=127.0.0.1 DB_PORT=$port DB_USER=hot DB_PASSWORD= DB_SSLMODE=disable DB_NAME=hot
for kind in cold warm; do
  flags=()
  [ "$kind" = cold ] && flags=(-create_db)
  valgrind --tool=callgrind --demangle=no --callgrind-out-file="$pgtmp/$kind.out" \
    "$migrate_bin" "${flags[@]}" >"$pgtmp/$kind.log" 2>&1 || die "the $kind run failed: $(tail -n 3 "$pgtmp/$kind.log")"
done

# Function names callgrind saw executed or called ("fn=(id) name" and "cfn=(id) name" give a
# function's name the first time it appears), kept when migrate itself defines them.
nm --defined-only "$migrate_bin" | awk '$2 ~ /^[tTwW]$/ {print $3}' | sort -u >"$pgtmp/defined.txt"
sed -n 's/^c\{0,1\}fn=([0-9]*) //p' "$pgtmp/cold.out" "$pgtmp/warm.out" | sort -u >"$pgtmp/executed.txt"
comm -12 "$pgtmp/defined.txt" "$pgtmp/executed.txt" >"$list"
note "$(wc -l <"$list") functions written to ${list#"$repo"/}"
