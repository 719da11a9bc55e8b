#!/usr/bin/env bash
# The product log under a flood of requests for unknown paths, as any local program or a web
# page (<img src="http://127.0.0.1:PORT/…">) can send them. The program runs as it does
# without a console: its output goes to the log. Two runs, each with a profile of its own:
#  - COUNT requests (default 5,000) for unknown paths of 8 KB each, on 4 connections: how much
#    the log (with its ".1") grew; goal below 8 MiB;
#  - wrk sending such requests for SECONDS (default 60): the largest size of the log and its
#    ".1" together, sampled every 50 ms; goal never above 2 × 5 MiB.
#
#   bench/dziennik_bench.sh [BUILD_FOLDER] [SECONDS]     (default build/dev and 60; `make build` first)
#   COUNT=5000 CONNECTIONS=16 THREADS=2 PROGRAM=/other/tampilon bench/dziennik_bench.sh build/dev 10
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${1:-build/dev}
SECONDS_OF_FLOOD=${2:-60}
PROGRAM=${PROGRAM:-$BUILD/tampilon}
COUNT=${COUNT:-5000}
CONNECTIONS=${CONNECTIONS:-16}
THREADS=${THREADS:-2}
MIB=1048576

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool: scripts/install-deps test" >&2; exit 2; }
done
[ -x "$PROGRAM" ] || { echo "build first: make build" >&2; exit 2; }

WORK=$(mktemp -d)
PROGRAM_PID=
cleanup() {
  [ -n "$PROGRAM_PID" ] && kill "$PROGRAM_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# A free port of 19300–19399 (the benchmarks' range on shared machines).
free_port() {
  python3 -c '
import socket
for p in range(19300, 19400):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p)); print(p); break
    except OSError: pass
    finally: s.close()'
}
size() { stat -c %s "$1" 2>/dev/null || echo 0; }
# The log and its older generation together; ".1" first, so that a rotation between the two
# reads can only make the sum smaller, never count the same bytes twice.
both() { echo $(($(size "$LOG.1") + $(size "$LOG"))); }
mib() { awk -v b="$1" -v m=$MIB 'BEGIN { printf "%.2f MiB (%d bytes)", b / m, b }'; }

# Starts the program in profile folder $1 with standard output and error closed (as from the
# desktop): it sends both into its log.
start_program() {
  PORT=$(free_port)
  [ -n "$PORT" ] || { echo "no free port in 19300–19399" >&2; exit 1; }
  mkdir -p "$1/home" "$1/xdg"
  LOG=$1/xdg/Tampilon/Tampilon.log
  HOME=$1/home XDG_DATA_HOME=$1/xdg TAMPILON_DATA=$1/data TAMPILON_PORT=$PORT TAMPILON_NO_WINDOW=1 \
    BROWSER=true DISPLAY= WAYLAND_DISPLAY= "$PROGRAM" >&- 2>&- &
  PROGRAM_PID=$!
  for _ in $(seq 200); do
    curl -sf --noproxy '*' -o /dev/null "http://127.0.0.1:$PORT/api/health" && return 0
    sleep 0.05
  done
  echo "the program does not answer on port $PORT" >&2; exit 1
}
stop_program() {
  kill "$PROGRAM_PID"
  wait "$PROGRAM_PID" || true
  PROGRAM_PID=
}

# 1. A fixed number of requests.
start_program "$WORK/liczba"
before=$(both)
start=$(date +%s.%N)
python3 - "$PORT" "$COUNT" <<'EOF'
import http.client, sys, threading
port, count = int(sys.argv[1]), int(sys.argv[2])
statuses = {}
lock = threading.Lock()
def send(first):
    c = http.client.HTTPConnection("127.0.0.1", port)
    for i in range(first, count, 4):
        path = "/nieznana-%06d-" % i
        c.request("GET", path + "x" * (8000 - len(path)))
        r = c.getresponse(); r.read()
        with lock: statuses[r.status] = statuses.get(r.status, 0) + 1
threads = [threading.Thread(target=send, args=(k,)) for k in range(4)]
for t in threads: t.start()
for t in threads: t.join()
if statuses != {404: count}: sys.exit("unexpected answers: %r" % statuses)
EOF
end=$(date +%s.%N)
sleep 0.5  # access lines are written right after their answers; let the last ones out
grown=$(($(both) - before))
records=$(cat "$LOG.1" "$LOG" 2>/dev/null | grep -c 'komunikat biblioteki' || true)
stop_program
echo "$COUNT requests for unknown 8 KB paths in $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f s", b - a }'):" \
  "the log grew by $(mib "$grown") (goal below 8 MiB); marked records: $records"

# 2. A flood for a while: the largest log + log.1 seen.
start_program "$WORK/potok"
target="/nieznana-$(head -c 7989 /dev/zero | tr '\0' x)"
wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_OF_FLOOD}s" "http://127.0.0.1:$PORT$target" >"$WORK/wrk.txt" &
WRK_PID=$!
largest=0 samples=0 rotations=0 inode=$(stat -c %i "$LOG")
while kill -0 "$WRK_PID" 2>/dev/null; do
  now=$(both)
  ((now > largest)) && largest=$now
  current=$(stat -c %i "$LOG" 2>/dev/null || echo "$inode")
  [ "$current" != "$inode" ] && rotations=$((rotations + 1)) inode=$current
  samples=$((samples + 1))
  sleep 0.05
done
wait "$WRK_PID"
sleep 0.5
now=$(both)
((now > largest)) && largest=$now
requests=$(awk '/requests in/ { print $1 }' "$WORK/wrk.txt")
rate=$(awk '/Requests\/sec/ { print $2 }' "$WORK/wrk.txt")
records=$(cat "$LOG.1" "$LOG" 2>/dev/null | grep -c 'komunikat biblioteki' || true)
left_out=$(cat "$LOG.1" "$LOG" 2>/dev/null | grep -c '^pominięto' || true)
stop_program
echo "flood of $SECONDS_OF_FLOOD s ($CONNECTIONS connections): $requests requests ($rate/s);" \
  "largest log + log.1: $(mib "$largest") over $samples samples (goal at most $((10 * MIB)) bytes);" \
  "rotations seen: $rotations; marked records kept: $records, lines of left-out records: $left_out"
