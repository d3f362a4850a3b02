# Shared by scripts/test and scripts/run: build settings, the configure step
# and the service arguments of scripts/run.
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
  mkdir -p "$dir" || return 1
  cmake -S "$root" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || {
    cat "$dir.configure.log"
    return 1
  }
}

# run_args <arguments...>: sets run_argv to the service's arguments for
# scripts/run: those given, with -cmd-addr 127.0.0.1:8080 in front when none
# names -cmd-addr (so /eph/get is served), and a note of it on standard error.
# A lone argument that does not begin with "-" is the plugin list file, which
# the service takes only when it is alone: it passes as it is, and the list
# decides the listeners.
run_args() {
  run_argv=("$@")
  if [ $# -eq 1 ] && [ -n "$1" ] && [ "${1#-}" = "$1" ]; then return 0; fi
  local arg
  for arg in "$@"; do
    case "$arg" in
      -cmd-addr | --cmd-addr | -cmd-addr=* | --cmd-addr=*) return 0 ;;
    esac
  done
  echo "scripts/run: no -cmd-addr given, adding -cmd-addr 127.0.0.1:8080" >&2
  run_argv=(-cmd-addr 127.0.0.1:8080 "$@")
}
