#!/usr/bin/env bash
# A 512 MiB upload through "net.http.fileupload" (curl -F upfile=@… on
# 127.0.0.1), against nginx storing the same file by WebDAV PUT (dav_methods
# PUT): MB/s of three alternating runs each, and our service's peak resident
# memory above its resident memory before the first upload.
# usage: bench/upload_vs_nginx.sh [build-dir]   (default build/relwithdebinfo)
#   SIZE_MIB=512
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/relwithdebinfo}
. "$root/bench/peer_lib.sh"
bench_setup "$build" bench_upload_serve_bench curl nginx
size=${SIZE_MIB:-512}
bench_tmp

head -c "$((size * 1024 * 1024))" /dev/urandom >"$tmp/src.bin"
mkdir -p "$tmp/ours" "$tmp/dav" "$tmp/nginx"
chmod 777 "$tmp/dav"

"$bin" --serve "$tmp/port" --root "$tmp/ours" &
ourpid=$!
pids+=($ourpid)
ours=$(port_from "$tmp/port")

nport=$(free_port)
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_max_body_size 0;
  client_body_temp_path $tmp/dav/.tmp;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    root $tmp/dav;
    location / { dav_methods PUT; create_full_put_path on; }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
pids+=($!)
sleep 0.5

rss_kb() { awk -v k="$2" '$1==k":" {print $2}' "/proc/$1/status"; }
base=$(rss_kb "$ourpid" VmRSS)

# curl's %{speed_upload} is bytes per second.
mbps() { awk -v b="$1" 'BEGIN{printf "%.1f", b / 1e6}'; }
up_ours() {
  curl -sS -o "$tmp/ours.out" -w '%{http_code} %{speed_upload}\n' -F "upfile=@$tmp/src.bin" -F filename=f.bin \
    "http://127.0.0.1:$ours/up"
}
up_nginx() { curl -sS -o /dev/null -w '%{http_code} %{speed_upload}\n' -T "$tmp/src.bin" "http://127.0.0.1:$nport/f.bin"; }

echo "run  ours_MB/s  nginx_MB/s"
sum_o=0; sum_n=0
for i in 1 2 3; do
  read -r co so < <(up_ours)
  read -r cn sn < <(up_nginx)
  if [ "$co" != 200 ]; then echo "ours answered $co: $(head -c 200 "$tmp/ours.out")"; so=0; fi
  [ "$co" = 200 ] && { cmp -s "$tmp/src.bin" "$tmp/ours/f.bin" || { echo "stored file differs"; so=0; }; }
  [ "$cn" = 201 ] || [ "$cn" = 204 ] || { echo "nginx answered $cn"; }
  echo "$i  $(mbps "$so")  $(mbps "$sn")"
  sum_o=$(awk -v a="$sum_o" -v b="$so" 'BEGIN{print a+b}')
  sum_n=$(awk -v a="$sum_n" -v b="$sn" 'BEGIN{print a+b}')
done
peak=$(rss_kb "$ourpid" VmHWM)
ratio=$(awk -v a="$sum_o" -v b="$sum_n" 'BEGIN{printf "%.3f", (b > 0 ? a / b : 0)}')
extra=$(awk -v p="$peak" -v b="$base" 'BEGIN{printf "%.1f", (p - b) / 1024}')
echo "upload rate ratio ours/nginx: $ratio (goal >= 0.7)"
echo "our peak resident memory above the start: $extra MiB (goal < 64 MiB)"
