#!/usr/bin/env bash
# Whole-process HTTP benchmark: the program, a bare Boost.Beast server (bench/serwer_goly.cpp)
# and nginx, side by side in one run, under the same wrk load, in interleaved rounds. nginx
# serves the same interface page and a fixed health JSON with its access log on, as the program
# writes its access line. Reports the median requests per second of each, the CPU time per
# request, the 99th percentile of the latency, and the program's ratios to nginx and to the bare
# server; the settings route (the database opened per request) is measured for the program alone.
#
#   bench/http_bench.sh [BUILD_FOLDER]      (default build/dev; run `make build` first)
#   ROUNDS=5 SECONDS_PER_RUN=5 CONNECTIONS=16 THREADS=2 PROGRAM=/other/tampilon bench/http_bench.sh
#   CONNECTIONS=256 bench/http_bench.sh     (the tail under many connections: the p99 column)
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${1:-build/dev}
PROGRAM=${PROGRAM:-$BUILD/tampilon}
BARE=$BUILD/bench/serwer_goly
ROUNDS=${ROUNDS:-3}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
CONNECTIONS=${CONNECTIONS:-16}
THREADS=${THREADS:-2}
STATIC=$PWD/narzedzia/tampilon/static

[ -x "$PROGRAM" ] && [ -x "$BARE" ] || { echo "build first: make build" >&2; exit 2; }

. bench/wspolne.sh
needs wrk nginx curl

# The program, with a profile of its own and no window.
P_PORT=$(free_port)
start_program "$P_PORT"
HEALTH=$(curl -s --noproxy '*' "http://127.0.0.1:$P_PORT/api/health")

B_PORT=$(free_port)
"$BARE" "$B_PORT" "$STATIC" >"$WORK/bare.log" 2>&1 &
PIDS+=($!)
BARE_PID=$!
wait_for "http://127.0.0.1:$B_PORT/api/health"

N_PORT=$(free_port)
start_nginx "$N_PORT" auto 1024 "  access_log $WORK/nginx/access.log;
  server {
    listen 127.0.0.1:$N_PORT;
    root $STATIC;
    location = /api/health { default_type application/json; return 200 '$HEALTH'; }
    location / { index index.html; }
  }"
wait_for "http://127.0.0.1:$N_PORT/api/health"
NGINX_WORKERS=$(pgrep -P "$NGINX_PID" | tr '\n' ' ')

# One wrk run: "requests-per-second µs-of-CPU-per-request p99-latency-in-ms".
run() {
  local url=$1; shift
  local before after out rps requests p99
  before=$(cpu_ticks "$@")
  out=$(wrk --latency -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" "$url")
  after=$(cpu_ticks "$@")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  p99=$(awk '$1 == "99%" {v = $2 + 0; if ($2 ~ /us$/) v /= 1000; else if ($2 ~ /[0-9]s$/) v *= 1000; print v}' <<<"$out")
  awk -v r="$rps" -v n="$requests" -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v p="${p99:-0}" \
    'BEGIN {printf "%.0f %.1f %.2f\n", r, n ? t / hz * 1e6 / n : 0, p}'
}

declare -A URL=([program]="http://127.0.0.1:$P_PORT" [bare]="http://127.0.0.1:$B_PORT" [nginx]="http://127.0.0.1:$N_PORT")
declare -A PID_OF=([program]="$PROGRAM_PID" [bare]="$BARE_PID" [nginx]="$NGINX_WORKERS")
ROUTES=("/api/health" "/")
for round in $(seq "$ROUNDS"); do
  for route in "${ROUTES[@]}"; do
    for server in program bare nginx; do
      # shellcheck disable=SC2086
      run "${URL[$server]}$route" ${PID_OF[$server]} >>"$WORK/$server${route//\//_}"
    done
  done
  run "${URL[program]}/api/ustawienia" "$PROGRAM_PID" >>"$WORK/program_api_ustawienia"
  echo "round $round of $ROUNDS done" >&2
done

col() { cut -d' ' -f"$2" "$WORK/$1" | median; }
printf "wrk -t%s -c%s -d%ss, %s interleaved rounds, medians\n" "$THREADS" "$CONNECTIONS" "$SECONDS_PER_RUN" "$ROUNDS"
printf "%-16s %12s %12s %12s %10s %10s %24s %24s\n" route program bare nginx "/nginx" "/bare" \
  "CPU µs/req (prog/bare/ngx)" "p99 ms (prog/bare/ngx)"
for route in "${ROUTES[@]}"; do
  f=${route//\//_}
  p=$(col "program$f" 1) b=$(col "bare$f" 1) n=$(col "nginx$f" 1)
  printf "%-16s %12s %12s %12s %9.0f%% %9.0f%% %24s %24s\n" "$route" "$p" "$b" "$n" \
    "$(awk -v a="$p" -v b="$n" 'BEGIN {print 100 * a / b}')" "$(awk -v a="$p" -v b="$b" 'BEGIN {print 100 * a / b}')" \
    "$(col "program$f" 2)/$(col "bare$f" 2)/$(col "nginx$f" 2)" "$(col "program$f" 3)/$(col "bare$f" 3)/$(col "nginx$f" 3)"
done
printf "%-16s %12s %12s %12s %10s %10s %24s %24s\n" "/api/ustawienia" "$(col program_api_ustawienia 1)" - - - - \
  "$(col program_api_ustawienia 2)" "$(col program_api_ustawienia 3)"
