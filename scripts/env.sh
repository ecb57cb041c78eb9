# Shared settings of the project's scripts (sourced, not run).
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
data="${CORVEL_DATA:-$root/.data}"
pg_bin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
build_dir="$root/build/${CORVEL_PRESET:-release}"
# ccache keeps its default cache folder, shared by every checkout on the machine; paths are
# taken relative to the checkout so another clone hits the same entries.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

# Runs a PostgreSQL program as the cluster's owner: initdb and postgres refuse to run as root.
pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# Random secrets of one run of the project, kept owner-readable under the data folder.
ensure_secret() { # file
  local f="$1"
  if [ ! -s "$f" ]; then
    mkdir -p "$(dirname "$f")"
    (umask 077; head -c 32 /dev/urandom | base64 | tr -d '/+=\n' > "$f")
  fi
  cat "$f"
}
