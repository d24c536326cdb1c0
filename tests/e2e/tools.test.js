// The server-side tools run from the page, their outputs checked on disk. Merge PDFs has its
// own test beside the reorder buttons (shell.test.js).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  addFiles, assertLocalOnly, corpus, dropFiles, listTree, resultPaths, routeMissing, run, selectTool, setup,
} from "./harness.js";

const TRIVIAL = corpus("001-trivial/minimal-document.pdf");
const FOUR = corpus("004-pdflatex-4-pages/pdflatex-4-pages.pdf");
const SMILE_PNG = corpus("007-imagemagick-images/smile.png");
const SMILE_TIFF = corpus("007-imagemagick-images/smile.tiff");
const PHOTO = corpus("003-pdflatex-image/image.jpg");

let h;
let shared = null;
before(async () => { h = await setup(); });
after(async () => { await h?.close(); });

// The tool selected with an empty list, or a reason to skip while its route doesn't exist yet.
async function toolPage(t, name, route) {
  if (await routeMissing(h.app, route)) {
    t.skip(`"/api/${route}" doesn't answer yet`);
    return null;
  }
  h.clearOut();
  shared ||= await h.open();
  await selectTool(shared, name);
  if (await shared.isVisible("#clearAll")) await shared.click("#clearAll");
  return shared;
}

const out = (...names) => path.join(h.app.outDir, ...names);
const pages = (file) => Number(/^Pages:\s+(\d+)$/m.exec(execFileSync("pdfinfo", [file], { encoding: "utf8" }))[1]);
const rotations = (file, n) => [...execFileSync("pdfinfo", ["-f", "1", "-l", String(n), file], { encoding: "utf8" })
  .matchAll(/^Page\s+\d+ rot:\s+(\d+)$/gm)].map((m) => Number(m[1]));
const pageSize = (file) => /^Page size:\s+([\d.]+) x ([\d.]+) pts/m.exec(execFileSync("pdfinfo", [file], { encoding: "utf8" }))
  .slice(1).map(Number);
const clickSeg = (page, label) => page.click(`.seg button:text-is("${label}")`);

test("Split PDF: every N pages into a subfolder, extracted pages into one file", async (t) => {
  const page = await toolPage(t, "Split PDF", "split");
  if (!page) return;
  await addFiles(page, [FOUR]);
  await page.fill("#opt-span", "2");
  const done = await run(page);
  assert.equal(done.note, "2 file(s) created. Saved in out/pdflatex-4-pages - split");
  const parts = ["pdflatex-4-pages - page 1-2.pdf", "pdflatex-4-pages - page 3-4.pdf"];
  assert.deepEqual(await resultPaths(page), parts.map((p) => out("pdflatex-4-pages - split", p)));
  for (const p of parts) assert.equal(pages(out("pdflatex-4-pages - split", p)), 2);

  h.clearOut();
  await clickSeg(page, "Extract pages");
  await page.fill("#opt-pages", "1-2, 4");
  await run(page);
  assert.deepEqual(listTree(h.app.outDir), ["pdflatex-4-pages - pages 1-2_4.pdf"]);
  assert.equal(pages(out("pdflatex-4-pages - pages 1-2_4.pdf")), 3);
});

test("Compress PDF: one smaller-or-equal file per PDF", async (t) => {
  const page = await toolPage(t, "Compress PDF", "compress");
  if (!page) return;
  await addFiles(page, [FOUR]);
  await dropFiles(page, [{ path: TRIVIAL }]);
  const done = await run(page);
  assert.equal(done.title, "Conversion complete");
  assert.match(await page.textContent("#resultNote"), /^\d+ KB → \d+ KB \((\d+% smaller|already well optimized)\)$/);
  assert.deepEqual(listTree(h.app.outDir), ["minimal-document - compressed.pdf", "pdflatex-4-pages - compressed.pdf"]);
  assert.equal(pages(out("pdflatex-4-pages - compressed.pdf")), 4);
});

test("Rotate PDF: the chosen angle on the chosen pages", async (t) => {
  const cases = [
    ["180°", "2", [0, 180, 0, 0], "rotated 180°"],
    ["90° left", "", [270, 270, 270, 270], "rotated 270°"],
  ];
  for (const [angle, list, want, note] of cases) {
    const page = await toolPage(t, "Rotate PDF", "rotate");
    if (!page) return;
    await dropFiles(page, [{ path: FOUR }]);
    await clickSeg(page, angle);
    await page.fill("#opt-pages", list);
    await run(page);
    assert.equal(await page.textContent("#resultNote"), note);
    assert.deepEqual(rotations(out("pdflatex-4-pages - rotated.pdf"), 4), want, `${angle} on "${list}"`);
  }
});

test("Images to PDF: one page per image, in the order set, on A4", async (t) => {
  const page = await toolPage(t, "Images to PDF", "images-to-pdf");
  if (!page) return;
  await addFiles(page, [SMILE_PNG, SMILE_TIFF]);
  await dropFiles(page, [{ path: PHOTO }]);
  assert.deepEqual(await page.locator("#fileList .badge").allTextContents(), ["PNG", "TIFF", "JPG"]);
  const rows = page.locator("#fileList .file");
  await rows.nth(2).getByRole("button", { name: "Move up" }).click();
  await rows.nth(1).getByRole("button", { name: "Move up" }).click();
  assert.deepEqual(await page.locator("#fileList .filename").allTextContents(), ["image.jpg", "smile.png", "smile.tiff"]);
  await clickSeg(page, "A4");
  const done = await run(page);
  assert.equal(done.note.startsWith("3 image(s) → 1 PDF. Saved in "), true);
  assert.deepEqual(listTree(h.app.outDir), ["image + 2 more.pdf"]);
  assert.equal(pages(out("image + 2 more.pdf")), 3);
  assert.deepEqual(pageSize(out("image + 2 more.pdf")), [595, 842]);
});

test("Text to PDF: one A4 PDF per text file", async (t) => {
  const page = await toolPage(t, "Text to PDF", "text-to-pdf");
  if (!page) return;
  await dropFiles(page, [{ name: "notes.txt", data: Buffer.from("Shalom שלום\nSecond line\n") }]);
  await clickSeg(page, "Mono");
  await page.fill("#opt-fontSize", "14");
  await run(page, { timeout: 180000 });
  assert.equal(await page.textContent("#resultNote"), "1 text file(s) converted");
  assert.deepEqual(listTree(h.app.outDir), ["notes.pdf"]);
  assert.deepEqual(pageSize(out("notes.pdf")).map(Math.round), [595, 842]);
  assert.match(execFileSync("pdftotext", [out("notes.pdf"), "-"], { encoding: "utf8" }), /Second line/);
});

test("every request went to 127.0.0.1", (t) => {
  if (!shared) return t.skip("no tool ran");
  assertLocalOnly(h.browser.requests, h.app.origin);
});
