#!/usr/bin/env bash
# Applies db/local/*.sql (what a hosted project of the backend service already has), then
# db/migrations/*.sql, in name order, each once, each in its own transaction.
#   scripts/migrate.sh DATABASE_URL
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
url="${1:?usage: migrate.sh DATABASE_URL}"
export PGOPTIONS="--client-min-messages=warning"
psql "$url" -qX -v ON_ERROR_STOP=1 -c "create table if not exists corvel_migrations (
  name text primary key, applied_at timestamptz not null default now())" >/dev/null
for file in "$root"/db/local/*.sql "$root"/db/migrations/*.sql; do
  [ -e "$file" ] || continue
  name="$(basename "$(dirname "$file")")/$(basename "$file")"
  if [ -z "$(psql "$url" -qXtA -v name="$name" <<<"select 1 from corvel_migrations where name = :'name'")" ]; then
    echo "migrate: applying $name"
    { echo "begin;"; cat "$file"; printf '\n'; echo "insert into corvel_migrations(name) values (:'name');"; echo "commit;"; } |
      psql "$url" -qX -v ON_ERROR_STOP=1 -v name="$name" >/dev/null
  fi
done
