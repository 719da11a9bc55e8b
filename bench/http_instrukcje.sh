#!/usr/bin/env bash
# Instructions per request, counted by callgrind: the program and the bare Beast server
# (bench/serwer_goly.cpp) each answer N requests on one keep-alive connection for the health
# route and the interface page, counted after as many requests to warm up. Unlike requests per
# second, the count does not depend on what else the machine is doing; it leaves out the
# kernel's share (the system calls).
#
#   bench/http_instrukcje.sh [BUILD_FOLDER]      (default build/dev; N=500 by default)
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${1:-build/dev}
N=${N:-500}
STATIC=$PWD/narzedzia/tampilon/static
for tool in valgrind callgrind_control callgrind_annotate curl; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

printf "%-8s %-14s %12s\n" server route "instr/req"
for server in program bare; do
  for route in /api/health /; do
    out=$WORK/callgrind.out
    rm -f "$out"
    port=$(free_port)
    if [ "$server" = program ]; then
      mkdir -p "$WORK/home" "$WORK/xdg"
      rm -rf "$WORK/data"
      HOME=$WORK/home XDG_DATA_HOME=$WORK/xdg TAMPILON_DATA=$WORK/data TAMPILON_PORT=$port TAMPILON_NO_WINDOW=1 \
        BROWSER=true DISPLAY= WAYLAND_DISPLAY= \
        valgrind --tool=callgrind --callgrind-out-file="$out" --instr-atstart=no "$BUILD/tampilon" >/dev/null 2>&1 &
    else
      valgrind --tool=callgrind --callgrind-out-file="$out" --instr-atstart=no "$BUILD/bench/serwer_goly" "$port" \
        "$STATIC" >/dev/null 2>&1 &
    fi
    pid=$!
    for _ in $(seq 600); do curl -sf --noproxy '*' -o /dev/null "http://127.0.0.1:$port/api/health" && break; sleep 0.1; done
    for _ in $(seq "$N"); do printf 'url = "http://127.0.0.1:%s%s"\noutput = /dev/null\n' "$port" "$route"; done >"$WORK/curl.cfg"
    curl -s --noproxy '*' -K "$WORK/curl.cfg"
    callgrind_control -i on "$pid" >/dev/null 2>&1
    curl -s --noproxy '*' -K "$WORK/curl.cfg"
    callgrind_control -i off "$pid" >/dev/null 2>&1
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
    total=$(callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
    printf "%-8s %-14s %12d\n" "$server" "$route" $((total / N))
  done
done
