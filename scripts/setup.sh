#!/usr/bin/env bash
# Installs what is missing (Debian packages, npm packages) and builds everything.
# `--deps-only` installs and stops before building. Safe to run repeatedly: each step is skipped when its result is already there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

debs=(
  build-essential cmake ninja-build ccache pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webengine-dev-tools qt6-webchannel-dev
  qt6-websockets-dev qt6-httpserver-dev qcoro-qt6-dev
  libsodium-dev libbrotli-dev libpq-dev libgtest-dev libgmock-dev libbenchmark-dev
  postgresql postgresql-contrib
  chromium xvfb xauth x11-utils dbus-daemon fonts-dejavu-core fonts-noto-color-emoji curl
  dpkg-dev fakeroot lintian desktop-file-utils appstream
)
# Node.js may come from elsewhere than Debian (with its own npm); only install it when absent.
command -v node >/dev/null && command -v npm >/dev/null || debs+=(nodejs npm)

missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages for the page and the test suites (lock files committed).
for dir in ui tests/protocol; do
  [ -f "$dir/package.json" ] || continue
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done

[ "${1:-}" = "--deps-only" ] && exit 0

# ccache keeps its default cache folder, shared by every checkout on the machine; paths are
# taken relative to the checkout so another clone hits the same entries.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
preset="${CORVEL_PRESET:-release}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
