#!/usr/bin/env bash
# Rotate, Split and Compress through the full HTTP request, against qpdf doing the same job:
#   rotate 1,170 pages (10 x GeoTopo merged by Verdok)  vs  qpdf --rotate=+90
#   split GeoTopo (117 pages) into single pages         vs  qpdf --split-pages
#   compress the 1,170-page file                        vs  qpdf --object-streams=generate
# and the summed sizes: every corpus PDF compressed (the published file, which is never larger
# than the upload) against qpdf's output, and the split parts against qpdf's.
source "$(dirname "$0")/lib.sh"
start_server
RUNS=${RUNS:-5}
api() { curl -sf -H "X-Token: $TOKEN" "$@"; }

# The 1,170-page input, made by Verdok's own merge, so that it has object streams as every
# Verdok output does (qpdf keeps them when it rewrites such a file, so both write the same kind
# of file). qpdf's merge stands in when the merge route fails.
geotopo_copies
if api "${forms[@]}" "$BASE/api/merge" -o /dev/null; then
  mv "$(ls -t "$WORK"/out/*.pdf | head -n1)" "$WORK/big.pdf"
else
  echo "merge route failed; building the input with qpdf" >&2
  qpdf --empty --pages "${files[@]}" -- "$WORK/big.pdf"
fi
BIG=$WORK/big.pdf
pages=$(qpdf --show-npages "$BIG")
rm -rf "$WORK"/out/*

if ! api -F "files=@$GEO" -F degrees=90 "$BASE/api/rotate" -o /dev/null; then
  echo "the rotate, split and compress routes don't answer yet" >&2
  exit 1
fi
rm -rf "$WORK"/out/* "$WORK/qsplit"

clean="rm -rf $WORK/out/* $WORK/qsplit; mkdir -p $WORK/qsplit"
hyperfine --warmup 1 --runs "$RUNS" --prepare "$clean" --export-json "$WORK/tools.json" \
  -n rotate "curl -sf -H 'X-Token: $TOKEN' -F files=@$BIG -F degrees=90 $BASE/api/rotate -o /dev/null" \
  -n qpdf-rotate "qpdf --rotate=+90 $BIG $WORK/qrot.pdf" \
  -n split "curl -sf -H 'X-Token: $TOKEN' -F files=@$GEO -F mode=every -F span=1 $BASE/api/split -o /dev/null" \
  -n qpdf-split "qpdf --split-pages $GEO $WORK/qsplit/g.pdf" \
  -n compress "curl -sf -H 'X-Token: $TOKEN' -F files=@$BIG $BASE/api/compress -o /dev/null" \
  -n qpdf-compress "qpdf --object-streams=generate $BIG $WORK/qcomp.pdf" >&2

report() {
  local ours theirs
  ours=$(median "$WORK/tools.json" "$2") theirs=$(median "$WORK/tools.json" "$3")
  echo "$1: verdok ${ours}s, qpdf ${theirs}s, ratio $(ratio "$ours" "$theirs")"
}
report "rotate $pages pages" 0 1
report "split GeoTopo into single pages" 2 3
report "compress $pages pages" 4 5

# Sizes of one split, ours and qpdf's.
rm -rf "$WORK"/out/* "$WORK/qsplit" && mkdir -p "$WORK/qsplit"
api -F "files=@$GEO" -F mode=every -F span=1 "$BASE/api/split" -o /dev/null
qpdf --split-pages "$GEO" "$WORK/qsplit/g.pdf"
split_ours=$(find "$WORK/out" -name '*.pdf' -printf '%s\n' | awk '{s += $1} END {print s}')
split_qpdf=$(find "$WORK/qsplit" -name '*.pdf' -printf '%s\n' | awk '{s += $1} END {print s}')
echo "split GeoTopo, parts summed: verdok $split_ours B, qpdf $split_qpdf B, ratio $(ratio "$split_ours" "$split_qpdf")"

# Compressed sizes over the corpus; files Verdok refuses (the encrypted one, damaged ones) are
# left out of both sums.
ours_total=0 qpdf_total=0 skipped=()
while IFS= read -r -d '' pdf; do
  rm -rf "$WORK"/out/*
  if ! api -F "files=@$pdf" "$BASE/api/compress" -o /dev/null; then
    skipped+=("${pdf#"$CORPUS"/}")
    continue
  fi
  rm -f "$WORK/q.pdf"
  qpdf --object-streams=generate "$pdf" "$WORK/q.pdf" 2>/dev/null || [ $? -eq 3 ]  # 3: warnings
  ours_total=$((ours_total + $(stat -c %s "$(ls "$WORK"/out/*.pdf | head -n1)")))
  qpdf_total=$((qpdf_total + $(stat -c %s "$WORK/q.pdf")))
done < <(find "$CORPUS" -name '*.pdf' -print0 | sort -z)
echo "compress corpus, summed: verdok $ours_total B, qpdf $qpdf_total B, ratio $(ratio "$ours_total" "$qpdf_total")${skipped:+ (refused: ${skipped[*]})}"
