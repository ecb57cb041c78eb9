#!/usr/bin/env bash
# Installs what is missing, builds, starts the services the tests need, and runs every suite:
# C++ (ctest), protocol (node), browser (Playwright on Chromium) and the desktop smoke suite
# (the real window under Xvfb). Exits non-zero when any suite fails.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

"$root/scripts/setup.sh" || exit 1

# A cluster of its own, so tests never touch the data of scripts/run.sh.
test_port="${CORVEL_TEST_PG_PORT:-54332}"
export CORVEL_TEST_DATABASE_URL
CORVEL_TEST_DATABASE_URL="$("$root/scripts/pg.sh" start pg-test "$test_port" -c fsync=off -c synchronous_commit=off)" || exit 1
export CORVEL_BUILD_DIR="$build_dir"
export QTWEBENGINE_DISABLE_SANDBOX=1

failed=()
passed_total=0
failed_total=0
logs="$(mktemp -d)"
trap '"$root/scripts/pg.sh" stop pg-test; rm -rf "$logs"' EXIT
run_suite() { # name command...
  local name="$1"; shift
  local log="$logs/${#failed[@]}-$RANDOM.log"
  echo
  echo "=== $name ==="
  "$@" 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || failed+=("$name")
  # Count what the runner reported: ctest's "N tests failed out of M", node's "# pass N" / "# fail N".
  local p f
  if grep -q 'tests failed out of' "$log"; then
    read -r f total < <(sed -nE 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1 \2/p' "$log" | tail -n 1)
    p=$((total - f))
  else
    p="$(sed -nE 's/^# pass ([0-9]+)$/\1/p' "$log" | tail -n 1)"; f="$(sed -nE 's/^# fail ([0-9]+)$/\1/p' "$log" | tail -n 1)"
  fi
  passed_total=$((passed_total + ${p:-0})); failed_total=$((failed_total + ${f:-0}))
}

run_suite "C++ (ctest)" xvfb-run -a -s "-screen 0 1600x1000x24" \
  ctest --test-dir "$build_dir" --output-on-failure --timeout 300
if compgen -G "$root/tests/protocol/*.test.mjs" >/dev/null; then
  run_suite "protocol" bash -c "cd '$root/tests/protocol' && node --test --test-concurrency=1 ./*.test.mjs"
fi
run_suite "browser (Chromium)" bash -c "cd '$root/ui' && node --test --test-concurrency=1 e2e/*.test.mjs"
run_suite "desktop window smoke (Xvfb)" xvfb-run -a -s "-screen 0 1600x1000x24" \
  bash -c "cd '$root/ui' && node --test --test-concurrency=1 smoke/*.test.mjs"
# Installs the packages into the system and purges them again, so it needs root (as in CI).
if [ "$(id -u)" -eq 0 ]; then run_suite "package (Debian)" bash -c "cd '$root' && node --test --test-concurrency=1 tests/package/"; else echo "=== package (Debian): skipped, needs root ==="; fi

echo
if ((${#failed[@]})); then
  echo "FAILED suites: ${failed[*]}"
  echo "tests: $passed_total passed, $((failed_total > 0 ? failed_total : 1)) failed"
  exit 1
fi
echo "All test suites passed."
echo "tests: $passed_total passed, $failed_total failed"
