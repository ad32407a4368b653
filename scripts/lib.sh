# shellcheck shell=bash
# Helpers shared by the scripts of scripts/; sourced, never run on its own.

# Debian packages the build, the tests and the local server need.
HL_PACKAGES=(cmake g++ make libpq-dev postgresql-15 nlohmann-json3-dev libssl-dev
             googletest libgtest-dev libgmock-dev libbenchmark-dev nftables ninja-build)
PG_BINDIR=${PG_BINDIR:-/usr/lib/postgresql/15/bin}

# The compiler's optimisation and debug options of the trees the scripts build: the plain tree
# (build/, which the package is made from too) at -O2, the sanitizer trees at -O1, the level the
# sanitizers are made for. Both keep line tables only (-g1): enough for the reports of valgrind and
# the sanitizers, at about half the compile time of full debug information under the sanitizers.
HL_PLAIN_FLAGS="-O2 -g1 -DNDEBUG"
HL_SANITIZER_FLAGS="-O1 -g1 -DNDEBUG"

note() { printf '%s: %s\n' "${0##*/}" "$*" >&2; }
die() { note "$*"; exit 1; }

# The number of jobs for work of which each job needs about `$1` MiB of memory: KILN_JOBS when it
# is set, else as many as the memory available now allows, at least 1 and at most the cores.
fitting_jobs() {
  local per_job=$1 cores available jobs
  if [ -n "${KILN_JOBS:-}" ]; then
    [[ $KILN_JOBS =~ ^[1-9][0-9]*$ ]] || die "KILN_JOBS must be a positive whole number, not '$KILN_JOBS'"
    echo "$KILN_JOBS"
    return 0
  fi
  cores=$(nproc)
  available=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo 2>/dev/null || true)
  if [ -z "$available" ]; then
    echo "$cores"
    return 0
  fi
  jobs=$((available / per_job))
  [ "$jobs" -ge 1 ] || jobs=1
  [ "$jobs" -le "$cores" ] || jobs=$cores
  echo "$jobs"
}

# Configures the build tree `$1` of the repository `$2` as RelWithDebInfo with the compiler options
# `$3` and the cmake options after them. A new tree uses Ninja when it is installed: it keeps every
# job busy across targets, where make waits for each library's archive; a tree configured before
# keeps its generator.
configure_tree() {
  local tree=$1 src=$2 flags=$3 generator=()
  shift 3
  if [ ! -f "$tree/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
  cmake -S "$src" -B "$tree" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" "$@"
}

# Installs the packages of HL_PACKAGES that dpkg does not list as installed (and nothing when all are).
ensure_packages() {
  local missing=() pkg
  command -v dpkg-query >/dev/null || die "dpkg-query not found: this script expects Debian 12"
  for pkg in "${HL_PACKAGES[@]}"; do
    if [ "$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null)" != installed ]; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || die "root is needed to install: ${missing[*]}"
    sudo=(sudo)
  fi
  note "installing ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Runs a command as the owner of the local clusters: `postgres` when we are root (the server
# refuses to run as root), otherwise the current user. Paths given must be absolute.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd / && runuser -u postgres -- "$@")  # postgres may not enter the current directory
  else
    "$@"
  fi
}

# Makes `dir` (created when missing) belong to the cluster owner.
own_dir() {
  mkdir -p "$1"
  if [ "$(id -u)" -eq 0 ]; then
    getent passwd postgres >/dev/null || die "the OS user postgres is missing (package postgresql-15)"
    chown postgres: "$1"
  fi
}

# A text as an SQL string literal (standard_conforming_strings is on).
sql_literal() {
  local q="'"
  printf "'%s'" "${1//$q/$q$q}"
}

# Creates a cluster in `data` that listens on 127.0.0.1 only, with unix sockets in `sockets`
# (empty: none), trust for local sockets and scram-sha-256 for TCP. Further lines for
# postgresql.conf come on standard input.
pg_new_cluster() {
  local data=$1 sockets=$2 log
  log="$(dirname "$data")/initdb.log"
  if ! as_owner "$PG_BINDIR/initdb" -D "$data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 >"$log" 2>&1; then
    cat "$log" >&2
    die "initdb failed"
  fi
  cat >"$data/pg_hba.conf" <<EOF
local all all trust
host all all 127.0.0.1/32 scram-sha-256
EOF
  {
    echo "listen_addresses = '127.0.0.1'"
    echo "unix_socket_directories = $(sql_literal "$sockets")"
    echo "unix_socket_permissions = 0700"
    echo "password_encryption = 'scram-sha-256'"
    cat
  } >>"$data/postgresql.conf"
}

# Runs the SQL on standard input (one statement a line) in single-user mode on the stopped
# cluster `data`. Nothing is printed: the statements may hold passwords.
pg_bootstrap() {
  local data=$1 errors
  errors=$(as_owner "$PG_BINDIR/postgres" --single -D "$data" postgres 2>&1 >/dev/null) &&
    ! grep -qE '(ERROR|FATAL|PANIC): ' <<<"$errors" ||
    die "setting up the roles of the cluster in $data failed"
}

# True when something accepts TCP connections on 127.0.0.1:`port`.
port_in_use() {
  timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null
}

# Starts the cluster `data` on `port`, logging to `log`, and waits until it accepts connections.
# Returns 2 when the port was taken, 1 on any other failure.
pg_start() {
  local data=$1 port=$2 log=$3
  rm -f "$log"  # the server creates it, as its owner
  if as_owner "$PG_BINDIR/pg_ctl" start -D "$data" -l "$log" -w -t 60 -o "-p $port" >/dev/null 2>&1 &&
     "$PG_BINDIR/pg_isready" -q -h 127.0.0.1 -p "$port" -t 30; then
    return 0
  fi
  grep -qE 'could not bind|Address already in use|could not create any TCP/IP sockets' "$log" 2>/dev/null && return 2
  return 1
}

# Stops the cluster `data` at once when it runs.
pg_stop() {
  local data=$1 pid
  [ -f "$data/postmaster.pid" ] || return 0
  as_owner "$PG_BINDIR/pg_ctl" stop -D "$data" -m immediate -w -t 30 >/dev/null 2>&1 && return 0
  pid=$(head -n 1 "$data/postmaster.pid" 2>/dev/null) || return 0
  [[ $pid =~ ^[0-9]+$ ]] && kill -KILL "$pid" 2>/dev/null
  return 0
}

# Lets every role in over TCP from 127.0.0.1 without a password (and over local sockets), for
# a throwaway cluster whose connections should cost no authentication round trips.
pg_trust_loopback() {
  local data=$1
  cat >"$data/pg_hba.conf" <<EOF2
local all all trust
host all all 127.0.0.1/32 trust
EOF2
}

# Starts the cluster `data` on a free loopback port, logging to `log`, and prints the port.
# A port that is free when probed may be taken before the server binds it: then another is tried.
pg_start_free_port() {
  local data=$1 log=$2 candidate status
  for _ in $(seq 1 25); do
    candidate=$((20000 + RANDOM % 40000))
    port_in_use "$candidate" && continue
    status=0
    pg_start "$data" "$candidate" "$log" || status=$?
    if [ "$status" -eq 0 ]; then
      echo "$candidate"
      return 0
    fi
    if [ "$status" -ne 2 ]; then
      tail -n 30 "$log" >&2 || true
      die "the server did not start"
    fi
  done
  die "found no free loopback port for the server"
}

# Further packages of the checks in scripts/test.sh and scripts/fuzz.sh: the memory checker, and
# clang with its runtime libraries (libFuzzer and the sanitizers), which apt counts as optional.
HL_CHECK_PACKAGES=(valgrind)
HL_FUZZ_PACKAGES=(clang libclang-rt-14-dev)
# The manual page's rendering test (docs/check_man.sh) is skipped without man.
HL_CHECK_PACKAGES+=(man-db)
# The completion test (cmd/migrate/completion_test.sh) runs the completion under bash-completion.
HL_CHECK_PACKAGES+=(bash-completion)
# The connection pooler that tests/pg puts in front of the test server.
HL_CHECK_PACKAGES+=(pgbouncer)
# The failover manager, its consensus store and its store client, for the replicated cluster that
# tests/pg starts itself.
HL_CHECK_PACKAGES+=(patroni etcd-server python3-etcd)
