#!/usr/bin/env bash
# A PostgreSQL cluster in a data folder of the project; no system service needed.
#   scripts/pg.sh start NAME PORT   creates (first time) and starts the cluster .data/NAME,
#                                   creates database "corvel", applies db/migrations, and
#                                   prints the database URL
#   scripts/pg.sh stop NAME
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

cmd="${1:?usage: pg.sh start|stop NAME [PORT [SERVER OPTIONS...]]}"; name="${2:?cluster name}"; port="${3:-54322}"
shift $(($# < 3 ? $# : 3)); server_opts="$*"   # e.g. "-c fsync=off" for throwaway test data
dir="$data/$name"; cluster="$dir/cluster"; sock="$dir/socket"
[ -n "$pg_bin" ] || { echo "pg.sh: PostgreSQL server binaries not found" >&2; exit 1; }

case "$cmd" in
start)
  password="$(ensure_secret "$dir/password")"
  mkdir -p "$dir" "$sock"
  if [ ! -f "$cluster/PG_VERSION" ]; then
    mkdir -p "$cluster"
    pwfile="$(mktemp)"; printf '%s\n' "$password" > "$pwfile"
    if [ "$(id -u)" -eq 0 ]; then chown -R postgres: "$dir" "$pwfile"; fi
    pg_as_owner "$pg_bin/initdb" -D "$cluster" -U postgres --pwfile="$pwfile" \
      --auth-local=scram-sha-256 --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >/dev/null
    rm -f "$pwfile"
  fi
  if [ "$(id -u)" -eq 0 ]; then chown -R postgres: "$cluster" "$sock"; fi
  if ! pg_as_owner "$pg_bin/pg_ctl" -D "$cluster" status >/dev/null 2>&1; then
    if ! pg_as_owner "$pg_bin/pg_ctl" -D "$cluster" -w -t 60 -l "$dir/postgres.log" \
      -o "-p $port -k $sock -c listen_addresses=127.0.0.1 $server_opts" start >/dev/null; then
      echo "pg.sh: PostgreSQL did not start; last lines of $dir/postgres.log:" >&2
      tail -n 3 "$dir/postgres.log" >&2
      exit 1
    fi
  fi
  url="postgresql://postgres:$password@127.0.0.1:$port/corvel"
  export PGPASSWORD="$password"
  if ! psql -h 127.0.0.1 -p "$port" -U postgres -d postgres -tAc "select 1 from pg_database where datname='corvel'" | grep -q 1; then
    psql -h 127.0.0.1 -p "$port" -U postgres -d postgres -qc "create database corvel" >/dev/null
  fi
  "$root/scripts/migrate.sh" "$url" >&2
  echo "$url"
  ;;
stop)
  if [ -f "$cluster/PG_VERSION" ]; then
    pg_as_owner "$pg_bin/pg_ctl" -D "$cluster" -m fast -w stop >/dev/null 2>&1 || true
  fi
  ;;
*) echo "pg.sh: unknown command $cmd" >&2; exit 2 ;;
esac
