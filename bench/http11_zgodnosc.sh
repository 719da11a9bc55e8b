#!/usr/bin/env bash
# HTTP/1.1 conformance of the program next to nginx: bench/http11_zgodnosc.py sends its MUST
# cases to both, and the cases the program fails while nginx passes are listed at the end.
# Both serve the interface at "/" and answer a POST of any body to /api/blad-okna: the program
# with its route for the interface's error reports, nginx by passing the body it has read whole
# to a location of its own that answers 200 (a bare `return` would answer before the body).
#
#   bench/http11_zgodnosc.sh [BUILD_FOLDER]      (default build/dev; run `make build` first)
#   P_PORT=19400 N_PORT=19401 bench/http11_zgodnosc.sh      (the program's and nginx's ports)
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${1:-build/dev}
PROGRAM=${PROGRAM:-$BUILD/tampilon}
STATIC=$PWD/narzedzia/tampilon/static
POST=/api/blad-okna

[ -x "$PROGRAM" ] || { echo "build first: make build" >&2; exit 2; }

. bench/wspolne.sh
needs nginx curl python3

# The program, with a profile of its own and no window.
P_PORT=${P_PORT:-$(free_port)}
start_program "$P_PORT"

N_PORT=${N_PORT:-$(free_port)}
start_nginx "$N_PORT" 1 64 "  access_log off;
  server {
    listen 127.0.0.1:$N_PORT;
    root $STATIC;
    location = $POST { proxy_pass http://127.0.0.1:$N_PORT/przyjete; }
    location = /przyjete { default_type application/json; return 200 '{}'; }
    location / { index index.html; }
  }"
wait_for "http://127.0.0.1:$N_PORT/"

for server in program nginx; do
  port=$P_PORT
  [ "$server" = nginx ] && port=$N_PORT
  echo "== $server"
  python3 bench/http11_zgodnosc.py "127.0.0.1:$port" --post "$POST" --wyniki "$WORK/$server.tsv"
done

echo "== MUST cases the program fails and nginx passes"
awk -F'\t' 'NR == FNR { nginx[$1] = $2; got[$1] = $4; next }
  $2 == "fail" && nginx[$1] == "pass" {
    n++; printf "%-36s required: %s\n%36s program: %s; nginx: %s\n", $1, $3, "", $4, got[$1]
  }
  END { print (n ? n : "no") " such case" (n == 1 ? "" : "s") }' "$WORK/nginx.tsv" "$WORK/program.tsv"
