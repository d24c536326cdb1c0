// PDF to Images, rendered in the page with pdf.js and published through an output job.
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { makePdf, numberedPdf, pngSize, zipNames } from "./fixtures.js";
import {
  addFiles, assertLocalOnly, corpus, dropFiles, listTree, resultPaths, routeMissing, run, setup,
} from "./harness.js";

const LOCKED = corpus("005-libreoffice-writer-password/libreoffice-writer-password.pdf");
const GEOTOPO = corpus("009-pdflatex-geotopo/GeoTopo-komprimiert.pdf");

let h;
let skip = false;
before(async () => {
  h = await setup();
  if (await routeMissing(h.app, "job/start")) skip = "the output-job routes don't answer yet";
});
after(async () => { await h?.close(); });

// PDF to Images with an empty list and the given options. One page serves every test, so
// pdf.js starts its worker once.
let shared = null;
async function toolPage({ format = "PNG", quality = "Screen", pages = "", zip = false } = {}) {
  shared ||= await h.open();
  const page = shared;
  await page.click('#tabs .tab:has-text("PDF to Images")');
  if (await page.isVisible("#clearAll")) await page.click("#clearAll");
  await page.click(`.seg button:has-text("${format}")`);
  await page.click(`.seg button:has-text("${quality}")`);
  await page.fill("#opt-pages", pages);
  if (zip) await page.check("#opt-zip");
  return page;
}

const pad2 = (n) => String(n).padStart(2, "0");

describe("page lists on a 10-page PDF", () => {
  const NONE = "None of those pages exist in this PDF.";
  const cases = [
    ["", [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]],
    ["   ", [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]],
    ["-", [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]],
    ["5-", [5, 6, 7, 8, 9, 10]],
    ["-3", [1, 2, 3]],
    ["1-3, 2", [1, 2, 3]],
    ["2, 99", [2]],
    ["3-1", NONE],
    ["0", NONE],
    ["1;3", `Couldn't read the page list "1;3". Try something like 1-3, 5`],
  ];
  for (const [list, want] of cases) {
    test(JSON.stringify(list), async (t) => {
      if (skip) return t.skip(skip);
      h.clearOut();
      const page = await toolPage({ pages: list });
      await dropFiles(page, [{ name: "ten.pdf", data: numberedPdf(10) }]);
      const done = await run(page);
      if (typeof want === "string") {
        assert.deepEqual([done.title, done.note], ["That didn't work", want]);
        assert.deepEqual(listTree(h.app.outDir), []);
      } else {
        // One image goes straight into the output folder, several into a subfolder.
        const folder = want.length > 1 ? "ten - images" : "";
        const expected = want.map((n) => path.join(folder, `ten - page ${pad2(n)}.png`));
        assert.deepEqual(listTree(h.app.outDir), [...expected].sort());
        assert.deepEqual(await resultPaths(page), expected.map((p) => path.join(h.app.outDir, p)));
        assert.equal(await page.textContent("#resultNote"), `${want.length} image(s) created`);
      }
    });
  }
});

test("a 9-page PDF names its images without padding; Quality sets the resolution", async (t) => {
  if (skip) return t.skip(skip);
  h.clearOut();
  const page = await toolPage({ quality: "Standard" });
  await dropFiles(page, [{ name: "nine.pdf", data: numberedPdf(9) }]);
  const done = await run(page);
  assert.equal(done.note, `9 image(s) created. Saved in out/nine - images`);
  const names = readdirSync(path.join(h.app.outDir, "nine - images")).sort();
  assert.deepEqual(names, [1, 2, 3, 4, 5, 6, 7, 8, 9].map((n) => `nine - page ${n}.png`));

  // 200 × 100 points at 72, 150 and 300 dpi.
  const sizes = [["Screen", 200, 100], ["Standard", 416, 208], ["Print", 833, 416]];
  for (const [quality, width, height] of sizes) {
    h.clearOut();
    await page.click(`.seg button:has-text("${quality}")`);
    await page.click("#clearAll");
    await dropFiles(page, [{ name: "one.pdf", data: numberedPdf(1) }]);
    await run(page);
    assert.deepEqual(pngSize(readFileSync(path.join(h.app.outDir, "one - page 1.png"))), { width, height }, quality);
  }
});

// The colour of the top-left pixel of an image file, decoded by the browser.
async function cornerPixel(page, file) {
  return page.evaluate(async (b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes]));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const ctx = canvas.getContext("2d");
    ctx.drawImage(bitmap, 0, 0);
    return [...ctx.getImageData(0, 0, 1, 1).data];
  }, readFileSync(file).toString("base64"));
}

test("JPG and PNG output are white where the page is empty; zip packs even one page", async (t) => {
  if (skip) return t.skip(skip);
  h.clearOut();
  const blank = makePdf([{ width: 300, height: 300 }]);
  const page = await toolPage({ format: "JPG" });
  await dropFiles(page, [{ name: "blank.pdf", data: blank }]);
  await run(page);
  const jpg = path.join(h.app.outDir, "blank - page 1.jpg");
  assert.equal(readFileSync(jpg).subarray(0, 3).toString("hex"), "ffd8ff");
  const [r, g, b, a] = await cornerPixel(page, jpg);
  assert.ok(r > 250 && g > 250 && b > 250 && a === 255, `corner ${[r, g, b, a]}`);

  await page.click('.seg button:has-text("PNG")');
  await run(page);
  assert.deepEqual(await cornerPixel(page, path.join(h.app.outDir, "blank - page 1.png")), [255, 255, 255, 255]);

  h.clearOut();
  await page.check("#opt-zip");
  const done = await run(page);
  assert.equal(done.note.startsWith("1 image(s) created. Saved in "), true);
  assert.deepEqual(listTree(h.app.outDir), ["blank - images.zip"]);
  assert.deepEqual(zipNames(readFileSync(path.join(h.app.outDir, "blank - images.zip"))), ["blank - page 1.png"]);
});

test("very large pages are rendered at the largest size that fits", async (t) => {
  if (skip) return t.skip(skip);
  h.clearOut();
  const page = await toolPage({ quality: "Print" });
  await dropFiles(page, [
    { name: "big.pdf", data: makePdf([{ width: 2000, height: 2000 }]) },
    { name: "huge.pdf", data: makePdf([{ width: 4000, height: 4000 }]) },
  ]);
  const done = await run(page, { timeout: 240000 });
  assert.equal(done.title, "Conversion complete");
  assert.equal(await page.textContent("#resultNote"),
    "2 image(s) created · 1 very large page(s) were rendered at a lower resolution");
  assert.deepEqual(pngSize(readFileSync(path.join(h.app.outDir, "big - page 1.png"))), { width: 8333, height: 8333 });
  assert.deepEqual(pngSize(readFileSync(path.join(h.app.outDir, "huge - page 1.png"))), { width: 10000, height: 10000 });
});

describe("PDFs the page can't open", () => {
  const cases = [
    ["a password-protected PDF", [LOCKED], '"libreoffice-writer-password.pdf" is password-protected.', []],
    ["a file that isn't a PDF", [{ name: "notes.pdf", data: Buffer.from("just text\n") }],
      '"notes.pdf" doesn\'t look like a valid PDF.', []],
    ["a good PDF before a protected one", [{ name: "first.pdf", data: numberedPdf(2) }, LOCKED],
      '"libreoffice-writer-password.pdf" is password-protected.',
      ["first - images/first - page 1.png", "first - images/first - page 2.png"]],
  ];
  for (const [name, inputs, message, left] of cases) {
    test(name, async (t) => {
      if (skip) return t.skip(skip);
      h.clearOut();
      const page = await toolPage();
      await dropFiles(page, inputs.map((i) => (typeof i === "string" ? { path: i } : i)));
      const done = await run(page);
      assert.deepEqual([done.title, done.note, done.status], ["That didn't work", message, message]);
      assert.deepEqual(listTree(h.app.outDir), left);
    });
  }
});

test("GeoTopo pages 1-60 plus a PDF added mid-run: padded names, 50 rows listed, the rest counted", async (t) => {
  if (skip) return t.skip(skip);
  h.clearOut();
  const page = await toolPage({ pages: "1-60" });
  await addFiles(page, [GEOTOPO]);
  await page.click("#goSide");

  // While it runs: the top button counts, tools stay put, and a PDF added now joins the run.
  await page.waitForFunction(() => /^Converting… \d+%$/.test(document.getElementById("goTopLabel").textContent));
  await page.click('#tabs .tab:has-text("Merge PDFs")');
  assert.equal(await page.textContent("#title"), "PDF to Images");
  await dropFiles(page, [{ name: "late.pdf", data: numberedPdf(1) }]);
  assert.deepEqual([await page.isEnabled("#goTop"), await page.isEnabled("#goSide")], [false, false]);

  await page.waitForSelector("#doneOverlay:not([hidden])", { timeout: 240000 });
  // The folder is the last job's: late.pdf's single image went straight into the output folder.
  assert.equal(await page.textContent("#doneNote"),
    `61 image(s) created. Saved in ${path.basename(path.dirname(h.app.outDir))}/out`);
  await page.keyboard.press("Escape");
  assert.equal(await page.textContent("#goTopLabel"), "Convert to images");
  assert.ok(listTree(h.app.outDir).includes("late - page 1.png"));
  const folder = path.join(h.app.outDir, "GeoTopo-komprimiert - images");
  const names = readdirSync(folder).sort();
  assert.equal(names.length, 60);
  assert.equal(names[0], "GeoTopo-komprimiert - page 001.png");
  assert.equal(names[59], "GeoTopo-komprimiert - page 060.png");
  assert.deepEqual(pngSize(readFileSync(path.join(folder, names[0]))), { width: 595, height: 841 });
  assert.equal(await page.locator("#resultFiles .resname").count(), 50);
  assert.equal(await page.textContent("#resultFiles .more"), "…and 11 more");
});

test("every request went to 127.0.0.1", () => {
  assertLocalOnly(h.browser.requests, h.app.origin);
});
