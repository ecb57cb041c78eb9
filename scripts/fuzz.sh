#!/usr/bin/env bash
# Builds the fuzz harnesses (clang, libFuzzer, AddressSanitizer) and runs them.
#   scripts/fuzz.sh [SECONDS] [HARNESS...]   default: 60 seconds each, every harness
# Corpora grow in build/fuzz/corpus/<harness> (seeded from fuzz/corpus/<harness>); crashes are
# written to build/fuzz/crashes/. Each crash found becomes a case in the regular tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${1:-60}"; shift || true
harnesses=("$@")
((${#harnesses[@]})) || harnesses=(rest_query http_request json_body realtime_frame bridge_message)

"$root/scripts/setup.sh" --deps-only
missing=()
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=""; [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

mkdir -p build/fuzz/crashes
status=0
for h in "${harnesses[@]}"; do
  corpus="build/fuzz/corpus/$h"
  mkdir -p "$corpus"
  echo "=== fuzz_$h for ${seconds}s"
  log="build/fuzz/$h.log"
  "build/fuzz/fuzz/fuzz_$h" -max_total_time="$seconds" -max_len=65536 -timeout=5 -rss_limit_mb=4096 \
    -artifact_prefix="build/fuzz/crashes/$h-" -print_final_stats=1 "$corpus" "fuzz/corpus/$h" >"$log" 2>&1 || {
    status=1
    echo "fuzz_$h found a problem (full log: $log):"
  }
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|ERROR|SUMMARY|Test unit written' "$log" || true
done
exit $status
