# Shared by scripts/test and scripts/run: build settings and the configure step.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# EPHGATE_JOBS caps the parallel compile and test jobs (default: one per core).
jobs=${EPHGATE_JOBS:-$(nproc 2>/dev/null || echo 2)}

# ccache keyed on paths relative to the clone, so a clone elsewhere reuses the cache.
export CCACHE_BASEDIR="$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

# configure <build-dir> <cmake args...>
configure() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || {
    cat "$dir.configure.log"
    return 1
  }
}
