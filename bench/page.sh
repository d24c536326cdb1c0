#!/usr/bin/env bash
# The page's own converters on GeoTopo (117 pages), driven in headless chromium: PDF to Images
# at 150 dpi (PNG) against pdftoppm and mutool, PDF to Text against pdftotext; with the
# browser's peak memory (all of its processes together) during each conversion.
source "$(dirname "$0")/lib.sh"
start_server
SRC=${SRC:-$CORPUS/009-pdflatex-geotopo/GeoTopo-komprimiert.pdf}
RUNS=${RUNS:-3}
PAGES=$(pdfinfo "$SRC" | awk '/^Pages:/ {print $2}')

# Peers first, in one hyperfine run each.
mkdir -p "$WORK/pdftoppm" "$WORK/mutool"
hyperfine --warmup 1 --runs "$RUNS" --export-json "$WORK/peers-img.json" \
  -n pdftoppm "pdftoppm -r 150 -png '$SRC' '$WORK/pdftoppm/page'" \
  -n mutool "mutool draw -q -r 150 -o '$WORK/mutool/page-%d.png' '$SRC'" >&2
hyperfine --warmup 1 --runs "$RUNS" --export-json "$WORK/peers-txt.json" \
  -n pdftotext "pdftotext '$SRC' '$WORK/peer.txt'" >&2

# The page, driven by playwright-core from the page tests' packages.
cat >"$WORK/drive.mjs" <<'EOF'
import { createRequire } from "node:module";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import path from "node:path";

const [root, address, outDir, src, runs] = process.argv.slice(2);
const { chromium } = createRequire(path.join(root, "tests/e2e/package.json"))("playwright-core");
const profile = mkdtempSync(path.join(process.env.TMPDIR || "/tmp", "verdok-bench-chromium-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});

// Memory of every process started with this profile, in KiB: the proportional set size, so
// pages that the browser's processes share are counted once.
function browserRss() {
  let sum = 0;
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      if (!readFileSync(`/proc/${pid}/cmdline`, "latin1").includes(profile)) continue;
      sum += Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "latin1"))?.[1] || 0);
    } catch { /* the process ended meanwhile */ }
  }
  return sum;
}

// One tab per tool, as a user would keep it open: a first conversion warms it up (as hyperfine's
// --warmup does for the peers), then each timed run goes from the click on the start button to
// the completion dialog. The output folder is emptied between runs.
//
// The page itself notes both moments: the click as it arrives, and the first frame after the
// dialog shows. Timed from out here, a run would also count playwright's checks before it clicks
// and would end at its next look for the dialog, and it looks only every 500 ms once a wait has
// passed 270 ms.
async function openTool(tool, setOptions) {
  const page = await context.newPage();
  await page.goto(address);
  await page.waitForSelector("#tabs .tab");
  await page.evaluate(() => {
    document.addEventListener("click", (e) => {
      if (e.target.closest("#goSide")) window.benchStart = performance.now();
    }, true);
    const overlay = document.getElementById("doneOverlay");
    new MutationObserver(() => {
      if (!overlay.hidden) requestAnimationFrame(() => { window.benchEnd ??= performance.now(); });
    }).observe(overlay, { attributes: true, attributeFilter: ["hidden"] });
  });
  await page.click("#allTools");
  await page.click(`.toolcard:has-text("${tool}")`);
  await setOptions(page);
  await page.setInputFiles("#fileInput", [src]);
  return page;
}

async function convert(page) {
  const idle = browserRss();
  let peak = idle;
  const sampler = setInterval(() => { peak = Math.max(peak, browserRss()); }, 100);
  await page.evaluate(() => { window.benchStart = null; window.benchEnd = null; });
  await page.click("#goSide");
  await page.waitForSelector("#doneOverlay:not([hidden])", { timeout: 900000 });
  await page.waitForFunction(() => window.benchEnd !== null);
  clearInterval(sampler);
  const seconds = await page.evaluate(() => (window.benchEnd - window.benchStart) / 1000);
  if (await page.textContent("#doneTitle") !== "Conversion complete") throw new Error(await page.textContent("#doneNote"));
  await page.keyboard.press("Escape");
  for (const e of readdirSync(outDir)) rmSync(path.join(outDir, e), { recursive: true, force: true });
  return { seconds, peakMiB: peak / 1024, aboveIdleMiB: (peak - idle) / 1024 };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const results = {};
for (const [key, tool, setOptions] of [
  ["img", "PDF to Images", async (p) => {
    await p.click('.seg button:has-text("PNG")');
    await p.click('.seg button:has-text("Standard")');
  }],
  ["txt", "PDF to Text", async () => {}],
]) {
  const page = await openTool(tool, setOptions);
  await convert(page);
  const timed = [];
  for (let i = 0; i < Number(runs); i++) timed.push(await convert(page));
  await page.close();
  results[key] = {
    seconds: median(timed.map((r) => r.seconds)),
    peakMiB: Math.max(...timed.map((r) => r.peakMiB)),
    aboveIdleMiB: Math.max(...timed.map((r) => r.aboveIdleMiB)),
  };
}
await context.close();
rmSync(profile, { recursive: true, force: true });
console.log(JSON.stringify(results));
EOF
page=$(node "$WORK/drive.mjs" "$ROOT" "$ADDRESS" "$WORK/out" "$SRC" "$RUNS")
field() { python3 -c "import json,sys; print(round(json.loads(sys.argv[1])[sys.argv[2]][sys.argv[3]], 2))" "$page" "$1" "$2"; }

img=$(field img seconds) txt=$(field txt seconds)
pdftoppm_s=$(printf %.2f "$(median "$WORK/peers-img.json" 0)") mutool_s=$(printf %.2f "$(median "$WORK/peers-img.json" 1)")
pdftotext_s=$(printf %.2f "$(median "$WORK/peers-txt.json" 0)")
echo "PDF to Images, GeoTopo ($PAGES pages) at 150 dpi PNG: page ${img}s, pdftoppm ${pdftoppm_s}s (ratio $(ratio "$img" "$pdftoppm_s")), mutool ${mutool_s}s (ratio $(ratio "$img" "$mutool_s")); browser peak $(field img peakMiB) MiB ($(field img aboveIdleMiB) MiB above idle)"
echo "PDF to Text, GeoTopo ($PAGES pages): page ${txt}s, pdftotext ${pdftotext_s}s (ratio $(ratio "$txt" "$pdftotext_s")); browser peak $(field txt peakMiB) MiB ($(field txt aboveIdleMiB) MiB above idle)"
