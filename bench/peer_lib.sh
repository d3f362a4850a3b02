# Shared by the benches that run our server beside a peer (nginx): sourced.
# bench_tmp: a temporary folder in $tmp (readable by nginx's workers), removed
# at exit with every process whose id the bench added to pids.
bench_tmp() {
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
# A free TCP port on 127.0.0.1.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
# The port a server of ours wrote to the file (waits up to 5 s for it).
port_from() {
  for _ in $(seq 50); do [ -s "$1" ] && break; sleep 0.1; done
  cat "$1"
}
# bench_setup BUILD NAME PROGRAM...: sets bin to the bench binary NAME of
# BUILD; ends the bench with SKIP when a PROGRAM is missing, with an error
# when the binary is not built.
bench_setup() {
  local build=$1 name=$2 p
  shift 2
  bin=$build/bench/$name
  [ -x "$bin" ] || bin=$build/$name
  for p in "$@"; do
    command -v "$p" >/dev/null || { echo "SKIP: $p is not installed"; exit 0; }
  done
  [ -x "$bin" ] || { echo "$name not built in $build"; exit 1; }
}
# The temporary folders of an nginx whose files live in DIR (http block lines).
nginx_temp_paths() {
  local d=$1 k
  for k in client_body proxy fastcgi uwsgi scgi; do echo "  ${k}_temp_path $d/$k;"; done
}
