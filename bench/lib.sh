# Shared by the benchmark scripts: a scratch folder and a running Verdok in serve-only mode.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CORPUS=${CORPUS:-$ROOT/../shared/corpus}
BIN=${BIN:-$ROOT/build/verdok}
[ -x "$BIN" ] || make -C "$ROOT" build >/dev/null
WORK=$(mktemp -d "${TMPDIR:-/tmp}/verdok-bench-XXXXXX")
trap 'kill "$SERVER_PID" 2>/dev/null || true; rm -rf "$WORK"' EXIT

start_server() {
  mkdir -p "$WORK/out" "$WORK/tmp"
  TMPDIR="$WORK/tmp" VERDOK_SERVE_ONLY=1 VERDOK_OUT_DIR="$WORK/out" "$BIN" >"$WORK/address" 2>"$WORK/server.log" &
  SERVER_PID=$!
  for _ in $(seq 100); do [ -s "$WORK/address" ] && break; sleep 0.05; done
  ADDRESS=$(head -n1 "$WORK/address")
  TOKEN=${ADDRESS##*t=}
  BASE=${ADDRESS%/\?t=*}
}

# Ten copies of GeoTopo (1,170 pages in all) in the scratch folder: their paths in `files`, and
# the matching curl form arguments in `forms`.
GEO=$CORPUS/009-pdflatex-geotopo/GeoTopo-komprimiert.pdf
geotopo_copies() {
  forms=() files=()
  for i in $(seq 0 9); do
    cp "$GEO" "$WORK/g$i.pdf"
    forms+=(-F "files=@$WORK/g$i.pdf")
    files+=("$WORK/g$i.pdf")
  done
}

# Peak and current resident memory of the server in KiB.
server_peak_kib() { awk '/VmHWM/ {print $2}' "/proc/$SERVER_PID/status"; }
server_rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$SERVER_PID/status"; }

# Median time in seconds of command number $2 (0-based) in a hyperfine JSON export.
median() { python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['results'][int(sys.argv[2])]['median'])" "$1" "$2"; }
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1])/float(sys.argv[2]):.2f}')" "$1" "$2"; }
