#!/usr/bin/env bash
# Upload a file just under the 1 GiB request cap through the full HTTP request (staged, then
# refused as a single file to merge), against dd writing the same amount with a flush, and the
# server's peak memory.
source "$(dirname "$0")/lib.sh"
start_server
idle=$(server_rss_kib)
SIZE_MIB=${SIZE_MIB:-1020}
head -c $((SIZE_MIB << 20)) /dev/urandom >"$WORK/big.pdf"
reply=$(curl -s -H "X-Token: $TOKEN" -F "files=@$WORK/big.pdf" "$BASE/api/merge")
[ "$reply" = '{"error":"add at least two PDFs to merge"}' ] || { echo "unexpected reply: $reply" >&2; exit 1; }
hyperfine --runs ${RUNS:-3} --export-json "$WORK/upload.json" \
  -n verdok "curl -s -H 'X-Token: $TOKEN' -F files=@$WORK/big.pdf $BASE/api/merge -o /dev/null" \
  -n dd "dd if=$WORK/big.pdf of=$WORK/copy bs=1M conv=fdatasync status=none" >&2
ours=$(median "$WORK/upload.json" 0) theirs=$(median "$WORK/upload.json" 1)
peak=$(server_peak_kib)
mbps() { python3 -c "import sys; print(f'{float(sys.argv[1])/float(sys.argv[2]):.0f}')" "$SIZE_MIB" "$1"; }
echo "upload ${SIZE_MIB} MiB: verdok $(mbps "$ours") MiB/s, dd $(mbps "$theirs") MiB/s, ratio $(ratio "$theirs" "$ours"); server peak memory $(( (peak - idle) / 1024 )) MiB above idle"
