# What the whole-process benchmarks share, sourced by them: a work folder removed at the end
# with every process started into PIDS, a free loopback port, waiting for an address to answer,
# the program started with a profile of its own and no window, nginx beside it, CPU time and
# medians.

WORK=$(mktemp -d)
chmod 755 "$WORK"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {
  for _ in $(seq 200); do curl -sf --noproxy '*' -o /dev/null "$1" && return 0; sleep 0.05; done
  echo "no answer from $1" >&2; exit 1
}

# start_program PORT: the program on 127.0.0.1:PORT with its profile in $WORK (data in
# $WORK/data), its output in $WORK/program.log; its process id in PROGRAM_PID (and PIDS).
start_program() {
  mkdir -p "$WORK/home" "$WORK/xdg"
  HOME=$WORK/home XDG_DATA_HOME=$WORK/xdg TAMPILON_DATA=$WORK/data TAMPILON_PORT=$1 TAMPILON_NO_WINDOW=1 \
    BROWSER=true DISPLAY='' WAYLAND_DISPLAY='' "$PROGRAM" >"$WORK/program.log" 2>&1 &
  PROGRAM_PID=$!
  PIDS+=("$PROGRAM_PID")
  wait_for "http://127.0.0.1:$1/api/health"
}

# needs TOOL...: ends with 2 and says so when a tool is missing.
needs() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "needs $tool: scripts/install-deps test" >&2; exit 2; }
  done
}

# start_nginx PORT WORKERS CONNECTIONS HTTP: nginx in $WORK/nginx on 127.0.0.1:PORT, `HTTP` being
# the rest of its http block (the access log, the server block); its process id in NGINX_PID
# (and PIDS). The caller waits for the address it serves.
start_nginx() {
  mkdir -p "$WORK/nginx"
  cat >"$WORK/nginx/nginx.conf" <<EOF
daemon off;
worker_processes $2;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections $3; }
http {
  include /etc/nginx/mime.types;
  client_body_temp_path $WORK/nginx;
  proxy_temp_path $WORK/nginx;
  fastcgi_temp_path $WORK/nginx;
  uwsgi_temp_path $WORK/nginx;
  scgi_temp_path $WORK/nginx;
$4
}
EOF
  nginx -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" &
  NGINX_PID=$!
  PIDS+=("$NGINX_PID")
}

# User and system CPU time, in clock ticks, of processes and all their threads.
cpu_ticks() {
  local total=0
  for pid in "$@"; do
    for stat in /proc/"$pid"/task/*/stat; do
      total=$((total + $(awk '{print $14 + $15}' "$stat" 2>/dev/null || echo 0)))
    done
  done
  echo "$total"
}

# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
