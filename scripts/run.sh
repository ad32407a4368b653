#!/usr/bin/env bash
# Builds migrate when needed and runs it with the given flags. Without DB_HOST it runs against a
# local development cluster in .local/pg (127.0.0.1:54329, role hourledger), started on the first
# run and reused afterwards.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$repo/scripts/lib.sh"

DEV_PORT=54329
DEV_USER=hourledger

# The cluster's folder: .local/pg, or, when the OS user postgres cannot reach into the
# repository, a folder under /var/tmp that .local/pg links to.
dev_root() {
  local link="$repo/.local/pg" alt
  if [ ! -e "$link" ]; then
    mkdir -p "$repo/.local"
    if [ "$(id -u)" -ne 0 ] || as_owner test -x "$repo/.local"; then
      own_dir "$link"
    else
      alt="/var/tmp/hourledger-pg-$(printf '%s' "$repo" | cksum | cut -d' ' -f1)"
      own_dir "$alt"
      ln -s "$alt" "$link"
      note "postgres cannot enter $repo; the development cluster lives in $alt"
    fi
  fi
  realpath "$link"
}

# Creates the cluster with the role DEV_USER (may create databases) and a generated password.
dev_init() {
  local root=$1 password
  as_owner rm -rf "$root/data"
  password=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
  pg_new_cluster "$root/data" "" <<CONF
port = $DEV_PORT
max_connections = 100
CONF
  pg_bootstrap "$root/data" <<SQL
CREATE ROLE $DEV_USER LOGIN CREATEDB PASSWORD $(sql_literal "$password");
SQL
  (umask 077 && printf '%s\n' "$password" >"$root/password")
  touch "$root/ready"
}

# Starts the development cluster unless it already runs.
dev_start() {
  local root status=0
  root=$(dev_root)
  [ -f "$root/ready" ] || dev_init "$root"
  if as_owner "$PG_BINDIR/pg_ctl" status -D "$root/data" >/dev/null 2>&1; then
    return 0
  fi
  pg_start "$root/data" "$DEV_PORT" "$root/server.log" || status=$?
  case $status in
    0) note "development cluster started on 127.0.0.1:$DEV_PORT" ;;
    2) die "port $DEV_PORT is taken by another program; set DB_HOST to use another server" ;;
    *) tail -n 20 "$root/server.log" >&2 || true; die "the development cluster did not start" ;;
  esac
}

ensure_packages
# Build output goes to standard error: standard output belongs to migrate.
[ -f "$repo/build/CMakeCache.txt" ] || configure_tree "$repo/build" "$repo" "$HL_PLAIN_FLAGS" >&2
cmake --build "$repo/build" -j"$(nproc)" --target migrate >&2

if [ -z "${DB_HOST:-}" ]; then
  dev_start
  export DB_HOST=127.0.0.1 DB_PORT=$DEV_PORT DB_USER=$DEV_USER
  DB_PASSWORD=$(cat "$(dev_root)/password")
  export DB_PASSWORD
fi
exec "$repo/build/cmd/migrate/migrate" "$@"
