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
