#!/usr/bin/env bash
# Memory of the program under downloads that are opened and never read: the resident size
# idle, with COUNT clients that each ask for a 64 MiB result and read nothing, and once they
# have closed. Goal: the stalled downloads add less than 64 MiB, and the size returns within
# 10 % of idle.
#
#   bench/pobierania_wstrzymane.sh [BUILD_FOLDER]      (default build/dev; run `make build` first)
#   COUNT=1500 bench/pobierania_wstrzymane.sh
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${1:-build/dev}
PROGRAM=${PROGRAM:-$BUILD/tampilon}
COUNT=${COUNT:-1500}
[ -x "$PROGRAM" ] || { echo "build first: make build" >&2; exit 2; }

. bench/wspolne.sh
mkdir -p "$WORK/data/output"
head -c $((64 << 20)) /dev/zero > "$WORK/data/output/wynik-duzy.bin"
PORT=$(free_port)
start_program "$PORT"
PID=$PROGRAM_PID

rss() { awk '/^VmRSS/ {print $2}' "/proc/$PID/status"; }
# A few downloads read whole first, and a few the client gives up half-way, so that idle is
# measured after the sending path and its end on a closed connection have run once.
for _ in 1 2 3; do curl -sf --noproxy '*' -o /dev/null "http://127.0.0.1:$PORT/api/wyniki/wynik-duzy.bin"; done
for _ in 1 2 3; do
  curl -s --noproxy '*' --limit-rate 1M --max-time 0.3 -o /dev/null "http://127.0.0.1:$PORT/api/wyniki/wynik-duzy.bin" || true
done
sleep 1
IDLE=$(rss)

STALLED=$(python3 - "$PORT" "$COUNT" "$PID" <<'PY'
import resource, socket, sys, time
port, count, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
rss = lambda: int(next(l.split()[1] for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS")))
socks = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(b"GET /api/wyniki/wynik-duzy.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    socks.append(s)
time.sleep(5)
print(rss())
for s in socks:
    s.close()
PY
)
sleep 3
AFTER=$(rss)
echo "idle RSS:                        $((IDLE / 1024)) MiB"
echo "with $COUNT stalled downloads:   $((STALLED / 1024)) MiB  (+$(((STALLED - IDLE) / 1024)) MiB; goal < 64)"
echo "after they closed:               $((AFTER / 1024)) MiB  ($(((AFTER - IDLE) * 100 / IDLE)) % above idle; goal < 10)"
