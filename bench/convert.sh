#!/usr/bin/env bash
# Images to PDF against img2pdf (12 JPEG photos and 4 PNGs of 4000 x 3000) and Text to PDF
# against a bare headless chromium printing the same page, all through the full HTTP request.
source "$(dirname "$0")/lib.sh"
start_server
mkdir -p "$WORK/jpg" "$WORK/png"
for i in $(seq -w 1 12); do
  convert -size 4000x3000 "plasma:fractal" -seed "$i" -quality 90 "$WORK/jpg/photo$i.jpg"
done
for i in 1 2 3 4; do
  convert -size 4000x3000 "gradient:#3050e0-#f0c020" -swirl $((i * 40)) "$WORK/png/shot$i.png"
done
jpg_forms="" png_forms=""
for f in "$WORK"/jpg/*.jpg; do jpg_forms+=" -F files=@$f"; done
for f in "$WORK"/png/*.png; do png_forms+=" -F files=@$f"; done
curl_cmd() { echo "curl -sf -H 'X-Token: $TOKEN' $1 $BASE/api/images-to-pdf -o /dev/null"; }
hyperfine --warmup 1 --runs ${RUNS:-5} --export-json "$WORK/img.json" \
  -n verdok-jpg "$(curl_cmd "$jpg_forms")" -n img2pdf-jpg "img2pdf $WORK/jpg/*.jpg -o $WORK/i.pdf" \
  -n verdok-png "$(curl_cmd "$png_forms")" -n img2pdf-png "img2pdf $WORK/png/*.png -o $WORK/p.pdf" >&2
jv=$(median "$WORK/img.json" 0) ji=$(median "$WORK/img.json" 1)
pv=$(median "$WORK/img.json" 2) pi=$(median "$WORK/img.json" 3)
in_jpg=$(cat "$WORK"/jpg/*.jpg | wc -c)
out_jpg=$(stat -c %s "$WORK/out/photo01 + 11 more.pdf")
echo "images to PDF, 12 JPEG 4000x3000: verdok ${jv}s, img2pdf ${ji}s, ratio $(ratio "$jv" "$ji"); output $out_jpg B for $in_jpg B of JPEG"
echo "images to PDF, 4 PNG 4000x3000: verdok ${pv}s, img2pdf ${pi}s, ratio $(ratio "$pv" "$pi")"

# Text to PDF: one page of text per request against chromium printing the same HTML page.
python3 -c "print('\n'.join(f'Line {i}: the quick brown fox jumps over the lazy dog' for i in range(60)))" >"$WORK/t.txt"
curl -sf -H "X-Token: $TOKEN" -F "files=@$WORK/t.txt" "$BASE/api/text-to-pdf" -o /dev/null
# The same page the server prints, made by the program's own layout.
python3 - "$WORK/t.txt" "$WORK/t.html" <<'PY'
import html, sys
text = open(sys.argv[1], encoding="utf-8").read()
open(sys.argv[2], "w", encoding="utf-8").write(
    "<!doctype html><meta charset=utf-8><title>t</title><style>@page{size:A4;margin:20mm}"
    "body{margin:0;font:11pt sans-serif}div{white-space:pre-wrap;unicode-bidi:plaintext}</style>"
    "<div>" + html.escape(text) + "</div>")
PY
browser=$(command -v chromium)
root=""; [ "$(id -u)" = 0 ] && root="--no-sandbox"
hyperfine --warmup 1 --runs ${RUNS:-5} --export-json "$WORK/txt.json" \
  -n verdok "curl -sf -H 'X-Token: $TOKEN' -F files=@$WORK/t.txt $BASE/api/text-to-pdf -o /dev/null" \
  -n chromium "$browser --headless --disable-gpu --no-first-run --disable-background-networking --disable-component-update --disable-sync --user-data-dir=$WORK/prof --no-pdf-header-footer --print-to-pdf=$WORK/c.pdf $root file://$WORK/t.html" >&2
tv=$(median "$WORK/txt.json" 0) tc=$(median "$WORK/txt.json" 1)
echo "text to PDF, one file: verdok ${tv}s, bare chromium ${tc}s, ratio $(ratio "$tv" "$tc")"
