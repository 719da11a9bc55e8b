#!/usr/bin/env bash
# Downloads beside nginx: the program and nginx (two workers, its access log on, sendfile on, as
# a user would run it) serve the same files from the program's result folder, in interleaved
# rounds whose order alternates. Two figures, medians over the rounds:
#   - the server's CPU time (user + system, all its threads) per GiB of a 1 GiB file downloaded
#     whole by curl, DOWNLOADS times a round;
#   - requests per second of one 1 KiB range of a 512 MiB file under wrk.
#
#   bench/pobierania_bench.sh [BUILD_FOLDER]      (default build/dev; run `make build` first)
#   ROUNDS=5 DOWNLOADS=4 SECONDS_PER_RUN=5 CONNECTIONS=16 THREADS=2 bench/pobierania_bench.sh
# Opens ports: run it in a network namespace of its own, e.g.
#   unshare -n -- bash -c 'ip link set lo up && bench/pobierania_bench.sh'
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${1:-build/dev}
PROGRAM=${PROGRAM:-$BUILD/tampilon}
ROUNDS=${ROUNDS:-5}
DOWNLOADS=${DOWNLOADS:-4}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
CONNECTIONS=${CONNECTIONS:-16}
THREADS=${THREADS:-2}

[ -x "$PROGRAM" ] || { echo "build first: make build" >&2; exit 2; }

. bench/wspolne.sh
needs wrk nginx curl

P_PORT=$(free_port)
start_program "$P_PORT"
OUTPUT=$WORK/data/output
mkdir -p "$OUTPUT"
# Random bytes, so that nothing on the way can shrink them; read once, so that both servers
# find them in the page cache.
head -c $((1 << 30)) /dev/urandom >"$OUTPUT/duzy.bin"
head -c $((512 << 20)) "$OUTPUT/duzy.bin" >"$OUTPUT/sredni.bin"
cat "$OUTPUT/duzy.bin" "$OUTPUT/sredni.bin" >/dev/null
# The data folder is the user's alone; nginx's workers may run as another user.
chmod 755 "$WORK/data" "$OUTPUT"

N_PORT=$(free_port)
start_nginx "$N_PORT" 2 1024 "  access_log $WORK/nginx/access.log;
  sendfile on;
  server {
    listen 127.0.0.1:$N_PORT;
    location /api/wyniki/ { alias $OUTPUT/; }
  }"
wait_for "http://127.0.0.1:$N_PORT/api/wyniki/sredni.bin"
NGINX_WORKERS=$(pgrep -P "$NGINX_PID" | tr '\n' ' ')

declare -A URL=([program]="http://127.0.0.1:$P_PORT/api/wyniki" [nginx]="http://127.0.0.1:$N_PORT/api/wyniki")
declare -A PID_OF=([program]="$PROGRAM_PID" [nginx]="$NGINX_WORKERS")
RANGE="Range: bytes=268435456-268436479"

# Both answer the range alike before anything is measured.
for server in program nginx; do
  got=$(curl -s --noproxy '*' -H "$RANGE" -o "$WORK/$server.range" -w '%{http_code} %{size_download}' \
    "${URL[$server]}/sredni.bin")
  [ "$got" = "206 1024" ] || { echo "$server: $got for the range" >&2; exit 1; }
done
cmp -s "$WORK/program.range" "$WORK/nginx.range" || { echo "the two ranges differ" >&2; exit 1; }

# Seconds of the server's CPU per GiB over DOWNLOADS whole downloads of the 1 GiB file.
cpu_per_gib() {
  local server=$1 before after
  # shellcheck disable=SC2086
  before=$(cpu_ticks ${PID_OF[$server]})
  for _ in $(seq "$DOWNLOADS"); do
    [ "$(curl -s --noproxy '*' -o /dev/null -w '%{size_download}' "${URL[$server]}/duzy.bin")" = $((1 << 30)) ] ||
      { echo "$server: short download" >&2; exit 1; }
  done
  # shellcheck disable=SC2086
  after=$(cpu_ticks ${PID_OF[$server]})
  awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$DOWNLOADS" 'BEGIN {printf "%.4f\n", t / hz / n}'
}
range_rps() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" -H "$RANGE" "${URL[$1]}/sredni.bin" |
    awk '/Requests\/sec/ {printf "%.0f\n", $2}'
}

for round in $(seq "$ROUNDS"); do
  order="program nginx"
  [ $((round % 2)) -eq 0 ] && order="nginx program"
  for server in $order; do
    cpu_per_gib "$server" >>"$WORK/$server.cpu"
    range_rps "$server" >>"$WORK/$server.rps"
  done
  echo "round $round of $ROUNDS done ($order)" >&2
done

col() { median <"$WORK/$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", b ? a / b : 0}'; }
printf "%s interleaved rounds (order alternating), medians; %s × 1 GiB by curl; wrk -t%s -c%s -d%ss\n" \
  "$ROUNDS" "$DOWNLOADS" "$THREADS" "$CONNECTIONS" "$SECONDS_PER_RUN"
printf "%-34s %10s %10s %10s\n" figure program nginx program/nginx
pc=$(col program.cpu) nc=$(col nginx.cpu)
printf "%-34s %10s %10s %10s\n" "server CPU s per GiB downloaded" "$pc" "$nc" "$(ratio "$pc" "$nc")"
pr=$(col program.rps) nr=$(col nginx.rps)
printf "%-34s %10s %10s %10s\n" "1 KiB range of 512 MiB, requests/s" "$pr" "$nr" "$(ratio "$pr" "$nr")"
