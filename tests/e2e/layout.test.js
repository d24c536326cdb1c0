// Where the regions stand at the widths the page adapts to, and screenshots for a look.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { ARTIFACTS, addFiles, assertLocalOnly, corpus, run, selectTool, setup } from "./harness.js";

const TRIVIAL = corpus("001-trivial/minimal-document.pdf");
const FOUR = corpus("004-pdflatex-4-pages/pdflatex-4-pages.pdf");

let h;
before(async () => {
  h = await setup();
  mkdirSync(ARTIFACTS, { recursive: true });
});
after(async () => { await h?.close(); });

const box = (page, sel) => page.locator(sel).boundingBox();
const shot = (page, name) => page.screenshot({ path: path.join(ARTIFACTS, name), animations: "disabled" });

// Merge PDFs with two files, merged once so the result card shows.
async function mergedPage(width) {
  const page = await h.open({ width, height: 900 });
  await selectTool(page, "Merge PDFs");
  await addFiles(page, [FOUR, TRIVIAL]);
  await run(page);
  await page.locator("#main").evaluate((m) => m.scrollTo(0, 0));
  return page;
}

test("1180 px: two columns, every tab with icon and name", async () => {
  const page = await mergedPage(1180);
  const list = await box(page, "#fileList");
  const options = await box(page, ".options");
  assert.ok(options.x >= list.x + list.width + 20, "options card right of the list");
  assert.equal(Math.round(options.width), 330);
  assert.equal(await page.locator("#tabs .tab .ic:visible").count(), 4);
  assert.equal(await page.locator("#tabs .tabname:visible").count(), 4);
  assert.equal(Math.round((await box(page, ".appbar")).height), 62);
  assert.ok((await box(page, "#goTop")).height >= 52);
  assert.equal(await page.isVisible("#goTopLabel"), true);
  await shot(page, "page-1180.png");

  // The header sticks, and gets its border, once the main area scrolls.
  await page.setViewportSize({ width: 1180, height: 560 });
  await page.locator("#main").evaluate((m) => m.scrollTo(0, 200));
  await page.waitForFunction(() => document.getElementById("toolHead").classList.contains("stuck"));
  assert.equal(Math.round((await box(page, "#toolHead")).y), 62);
  await shot(page, "page-1180-scrolled.png");

  await page.setViewportSize({ width: 1180, height: 780 });
  await page.click("#allTools");
  await shot(page, "dialog-tools-1180.png");
  const cards = page.locator(".toolcard");
  assert.ok((await cards.nth(1).boundingBox()).x > (await cards.nth(0).boundingBox()).x, "two columns of cards");
  await page.keyboard.press("Escape");
  await page.click("#goSide");
  await page.waitForSelector("#doneOverlay:not([hidden])");
  await shot(page, "dialog-done-1180.png");
  await page.close();
});

test("900 px: one column with the options card below the file list", async () => {
  const page = await mergedPage(900);
  const list = await box(page, "#filesBar");
  const options = await box(page, ".options");
  assert.ok(options.y >= list.y + list.height, "options card below the list");
  assert.ok(Math.abs(options.x - (await box(page, "#drop")).x) < 1, "one column");
  assert.equal(await page.locator("#main").evaluate((m) => getComputedStyle(m).paddingLeft), "18px");
  assert.equal(await page.locator("#tabs .tab .ic:visible").count(), 0);
  await page.click("#allTools");
  const cards = page.locator(".toolcard");
  assert.ok(Math.abs((await cards.nth(1).boundingBox()).x - (await cards.nth(0).boundingBox()).x) < 1, "one column of cards");
  await page.keyboard.press("Escape");
  await shot(page, "page-900.png");
  await page.close();
});

test("620 px: the top start button is a 56 px icon, the card's button keeps its label", async () => {
  const page = await mergedPage(620);
  assert.equal(await page.isVisible("#goTopLabel"), false);
  const top = await box(page, "#goTop");
  assert.deepEqual([Math.round(top.width), Math.round(top.height)], [56, 56]);
  assert.equal(await page.isVisible("#goTop .ic"), true);
  assert.equal(await page.textContent("#goSide"), "Merge PDFs");
  assert.ok((await box(page, "#goSide")).width > 200);
  // Below 760 px only the selected tab keeps its name; the others show their icon.
  assert.deepEqual(await page.locator("#tabs .tabname:visible").allTextContents(), ["Merge PDFs"]);
  assert.equal(await page.locator("#tabs .tab:not(.on) .ic:visible").count(), 3);
  await shot(page, "page-620.png");
  await page.close();
});

test("an element the page hides stays hidden whatever its class says", async () => {
  const page = await h.open();
  // Before any files or runs: result card, files bar, progress bar and both dialogs are hidden.
  const shown = await page.evaluate(() => [...document.querySelectorAll("[hidden]")]
    .filter((e) => getComputedStyle(e).display !== "none").map((e) => e.id || e.className));
  assert.deepEqual(shown, []);
  for (const id of ["result", "filesBar", "progress", "toolsOverlay", "doneOverlay"]) {
    assert.equal(await page.isHidden(`#${id}`), true, id);
  }
  await page.close();
});

test("every request went to 127.0.0.1", () => {
  assertLocalOnly(h.browser.requests, h.app.origin);
});
