#!/usr/bin/env bash
# Merge 10 copies of GeoTopo (1,170 pages) through the full HTTP request, against qpdf.
source "$(dirname "$0")/lib.sh"
start_server
geotopo_copies
curl_cmd="curl -sf -H 'X-Token: $TOKEN' ${forms[*]} $BASE/api/merge -o /dev/null"
qpdf_cmd="qpdf --empty --pages ${files[*]} -- $WORK/qpdf.pdf"
hyperfine --warmup 1 --runs ${RUNS:-5} --export-json "$WORK/merge.json" -n verdok "$curl_cmd" -n qpdf "$qpdf_cmd" >&2
ours=$(median "$WORK/merge.json" 0) theirs=$(median "$WORK/merge.json" 1)
ours_size=$(stat -c %s "$(ls -t "$WORK"/out/*.pdf | head -n1)")
qpdf_size=$(stat -c %s "$WORK/qpdf.pdf")
echo "merge 10 x GeoTopo (1,170 pages): verdok ${ours}s, qpdf ${theirs}s, ratio $(ratio "$ours" "$theirs"); size verdok $ours_size B, qpdf $qpdf_size B"
