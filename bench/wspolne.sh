# What the whole-process benchmarks share, sourced by them: a work folder removed at the end
# with every process started into PIDS, a free loopback port, waiting for an address to answer,
# and the program started with a profile of its own and no window.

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
