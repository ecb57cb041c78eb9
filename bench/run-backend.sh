#!/usr/bin/env bash
# Starts a PostgreSQL cluster of its own and corvel-server, then runs the backend load driver
# and the client core's start-up and memory benchmark against it.
#   bench/run-backend.sh        (BENCH_REQUESTS=2000 by default; CORVEL_BENCH_SERVER=path runs another build)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
"$root/scripts/setup.sh"
[ -d "$root/bench/node_modules/socket.io" ] || (cd "$root/bench" && npm ci --no-audit --no-fund --loglevel=error)
db_url="$("$root/scripts/pg.sh" start pg-bench 54342 -c fsync=off)"
port=54351
key="sb_publishable_bench000000000000000000000000000"
CORVEL_DATABASE_URL="$db_url" CORVEL_JWT_SECRET="$(ensure_secret "$data/jwt-secret")" CORVEL_PUBLISHABLE_KEY="$key" \
  CORVEL_AUTO_CONFIRM=true CORVEL_SIGN_UP_LIMIT=100000 CORVEL_SIGN_IN_LIMIT=100000 CORVEL_DATA_DIR="$data/bench-server" "${CORVEL_BENCH_SERVER:-$build_dir/server/corvel-server}" --port "$port" >/dev/null 2>"${CORVEL_BENCH_LOG:-/dev/null}" &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; "$root/scripts/pg.sh" stop pg-bench' EXIT
until curl -fs "http://127.0.0.1:$port/health" >/dev/null; do sleep 0.2; done
# (BENCH_HOSTILE=0 skips the hostile requests, e.g. for an older server they would stop.)
[ "${BENCH_HOSTILE:-1}" = 0 ] || CORVEL_URL="http://127.0.0.1:$port" CORVEL_KEY="$key" CORVEL_PID="$server" node "$root/bench/hostile.mjs"
CORVEL_URL="http://127.0.0.1:$port" CORVEL_KEY="$key" CORVEL_DATABASE_URL="$db_url" node "$root/bench/backend.mjs"
[ "${BENCH_RELAY:-1}" = 0 ] || CORVEL_URL="http://127.0.0.1:$port" CORVEL_KEY="$key" CORVEL_DATABASE_URL="$db_url" CORVEL_PID="$server" node "$root/bench/relay.mjs"
CORVEL_BACKEND_URL="http://127.0.0.1:$port" CORVEL_PUBLISHABLE_KEY="$key" "$build_dir/bench/bench_core"
CORVEL_BACKEND_URL="http://127.0.0.1:$port" CORVEL_PUBLISHABLE_KEY="$key" CORVEL_DATABASE_URL="$db_url" "$build_dir/bench/bench_messaging"
CORVEL_BACKEND_URL="http://127.0.0.1:$port" CORVEL_PUBLISHABLE_KEY="$key" CORVEL_DATABASE_URL="$db_url" "$build_dir/bench/bench_servers"
