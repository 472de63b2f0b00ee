#!/usr/bin/env bash
# Requests per second of GET /api/extra/version against nginx serving a static
# file of the same size, on this machine, in the same run. Run on demand:
#
#   bench/http_bench/run.sh [build-dir] [seconds]
#
# Installs wrk and nginx with apt-get when they are missing. Every request goes
# to loopback only, and each load phase stops after the given seconds.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
secs="${2:-10}"
conns=24

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# The program with the tiny model.
model="$build/fixtures/tiny.gguf"
if [ ! -f "$model" ]; then
  mkdir -p "$build/fixtures"
  "$build/bin/obx-tinymodel" "$model" --size tiny >/dev/null
fi
oport="$(free_port)"
"$build/bin/ombrel" --model "$model" --port "$oport" --skiplauncher --quiet >"$work/ombrel.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do
  curl -sf "http://127.0.0.1:$oport/api/extra/version" >"$work/version.json" && break
  sleep 0.1
done
[ -s "$work/version.json" ] || { echo "ombrel did not start:"; cat "$work/ombrel.log"; exit 1; }

# nginx with a static file of the same size.
nport="$(free_port)"
mkdir -p "$work/html" "$work/nginx"
cp "$work/version.json" "$work/html/version.json"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nport;
    root $work/html;
    location / { default_type application/json; }
  }
}
CONF
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$nport/version.json" >/dev/null && break; sleep 0.1; done

# Both answer one request per connection (ours is HTTP/1.0), so the client closes each.
rps() {
  wrk -t2 -c"$conns" -d"${secs}s" -H "Connection: close" "$1" | awk '/Requests\/sec/ {print $2}'
}
size=$(stat -c %s "$work/version.json")
echo "payload: $size bytes, $conns connections, ${secs}s each"
ours=$(rps "http://127.0.0.1:$oport/api/extra/version")
echo "ombrel GET /api/extra/version: $ours requests/s"
theirs=$(rps "http://127.0.0.1:$nport/version.json")
echo "nginx static file:             $theirs requests/s"
python3 -c "print(f'ratio ombrel/nginx: {float(\"$ours\")/float(\"$theirs\"):.2f}')"
