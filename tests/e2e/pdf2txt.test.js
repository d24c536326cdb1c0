// PDF to Text, extracted in the page with pdf.js and published through an output job.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { cjkPdf, makePdf, numberedPdf } from "./fixtures.js";
import { addFiles, assertLocalOnly, corpus, dropFiles, listTree, routeMissing, run, setup } from "./harness.js";

const FOUR = corpus("004-pdflatex-4-pages/pdflatex-4-pages.pdf");
const TRIVIAL = corpus("001-trivial/minimal-document.pdf");
const SCANNED = corpus("019-grayscale-image/grayscale-image.pdf");
const LOCKED = corpus("005-libreoffice-writer-password/libreoffice-writer-password.pdf");

const BOM = "\uFEFF";
const CRLF = "\r\n";

// Page 1: two lines; page 2: "A" and "B" 2 units apart (one line), "C" and "D" 3 apart (two).
const LINES = makePdf([
  { texts: [{ x: 20, y: 80, text: "Hello world" }, { x: 20, y: 60, text: "Second line" }] },
  {
    width: 400,
    texts: [{ x: 20, y: 50, text: "A" }, { x: 200, y: 52, text: "B" }, { x: 20, y: 20, text: "C" }, { x: 200, y: 23, text: "D" }],
  },
]);

// Twelve numbered pages, the seventh missing from the file: pdf.js fails on that page alone.
const HOLE = Buffer.from(numberedPdf(12).toString("latin1")
  .replace(/(\/Kids \[(?:\d+ 0 R ){6})\d+ 0 R/, "$1999 0 R"), "latin1");

let h;
let skip = false;
let shared = null;
before(async () => {
  h = await setup();
  if (await routeMissing(h.app, "job/start")) skip = "the output-job routes don't answer yet";
});
after(async () => { await h?.close(); });

async function toolPage({ breaks = true } = {}) {
  shared ||= await h.open();
  const page = shared;
  await page.click("#allTools");
  await page.click('.toolcard:has-text("PDF to Text")');
  if (await page.isVisible("#clearAll")) await page.click("#clearAll");
  if (!breaks) await page.uncheck("#opt-breaks");
  return page;
}

const output = (name) => readFileSync(path.join(h.app.outDir, name));

test("the text file: BOM, page markers, baselines within 2 units joined, CR LF throughout", async (t) => {
  if (skip) return t.skip(skip);
  const cases = [
    [true, `${BOM}----- Page 1 -----${CRLF}Hello world${CRLF}Second line${CRLF}${CRLF}----- Page 2 -----${CRLF}A B${CRLF}C${CRLF}D`],
    [false, `${BOM}Hello world${CRLF}Second line${CRLF}${CRLF}A B${CRLF}C${CRLF}D`],
  ];
  for (const [breaks, want] of cases) {
    h.clearOut();
    const page = await toolPage({ breaks });
    await dropFiles(page, [{ name: "lines.pdf", data: LINES }]);
    const done = await run(page);
    assert.equal(done.note, `1 text file(s) created. Saved in ${path.basename(path.dirname(h.app.outDir))}/out`);
    assert.deepEqual(listTree(h.app.outDir), ["lines.txt"]);
    assert.equal(output("lines.txt").toString("utf8"), want, `breaks ${breaks}`);
  }
});

test("real documents: one file per PDF, four page markers, no bare line feeds", async (t) => {
  if (skip) return t.skip(skip);
  h.clearOut();
  const page = await toolPage();
  await addFiles(page, [FOUR]);
  await dropFiles(page, [{ path: TRIVIAL }]);
  const done = await run(page);
  assert.equal(done.title, "Conversion complete");
  assert.equal(await page.textContent("#resultNote"), "2 text file(s) created");
  assert.deepEqual(listTree(h.app.outDir), ["minimal-document.txt", "pdflatex-4-pages.txt"]);

  const bytes = output("pdflatex-4-pages.txt");
  assert.equal(bytes.subarray(0, 3).toString("hex"), "efbbbf");
  const text = bytes.toString("utf8");
  assert.deepEqual(text.match(/----- Page \d+ -----/g), [1, 2, 3, 4].map((n) => `----- Page ${n} -----`));
  assert.equal(/[^\r]\n|\r(?!\n)/.test(text), false, "every line ends in CR LF");
  assert.equal(/(\r\n){3}/.test(text), false, "at most one empty line in a row");
  assert.equal(/[ \t]\r\n/.test(text), false, "no trailing white space");
  assert.match(text, /Hello, here is some text without a meaning/);
});

test("a scanned PDF gives only its marker and the note about text layers", async (t) => {
  if (skip) return t.skip(skip);
  h.clearOut();
  const page = await toolPage();
  await addFiles(page, [SCANNED]);
  await run(page);
  assert.equal(await page.textContent("#resultNote"), "1 file(s) had no text layer — they may be scanned images");
  assert.equal(output("grayscale-image.txt").toString("utf8"), `${BOM}----- Page 1 -----${CRLF}`);
});

test("Japanese text in a font that isn't embedded comes out through pdf.js's character maps", async (t) => {
  if (skip) return t.skip(skip);
  h.clearOut();
  const page = await toolPage();
  await dropFiles(page, [{ name: "japanese.pdf", data: cjkPdf("日本語のテキスト") }]);
  assert.equal((await run(page)).title, "Conversion complete");
  assert.equal(output("japanese.txt").toString("utf8"), `${BOM}----- Page 1 -----${CRLF}日本語のテキスト`);
});

test("an engine that can't start the text workers gets the same text, read in the page", async (t) => {
  if (skip) return t.skip(skip);
  h.clearOut();
  const page = await h.browser.context.newPage();
  await page.addInitScript(() => {
    const Engine = window.Worker;
    window.Worker = class extends Engine {
      constructor(url, options) {
        if (String(url).endsWith("/app.js")) throw new TypeError("module workers of this kind aren't supported");
        super(url, options);
      }
    };
  });
  try {
    await page.goto(h.app.url);
    await page.waitForSelector("#tabs .tab");
    await page.click("#allTools");
    await page.click('.toolcard:has-text("PDF to Text")');
    await dropFiles(page, [{ name: "twelve.pdf", data: numberedPdf(12) }]);
    assert.equal((await run(page)).title, "Conversion complete");
    const pages = Array.from({ length: 12 }, (_, i) => `----- Page ${i + 1} -----${CRLF}Page ${i + 1}`);
    assert.equal(output("twelve.txt").toString("utf8"), BOM + pages.join(CRLF + CRLF));
  } finally {
    await page.close();
  }
});

test("a password-protected PDF stops the run after the PDFs before it", async (t) => {
  if (skip) return t.skip(skip);
  h.clearOut();
  const page = await toolPage();
  await addFiles(page, [TRIVIAL, LOCKED]);
  const done = await run(page);
  assert.deepEqual([done.title, done.note], ["That didn't work", '"libreoffice-writer-password.pdf" is password-protected.']);
  assert.deepEqual(listTree(h.app.outDir), ["minimal-document.txt"]);
});

test("a page pdf.js can't read stops the run with its reason; the next run reads every page in order", async (t) => {
  if (skip) return t.skip(skip);
  h.clearOut();
  const page = await toolPage();
  await dropFiles(page, [{ name: "hole.pdf", data: HOLE }]);
  const done = await run(page);
  const reason = "Page dictionary kid reference points to wrong type of object.";
  assert.deepEqual([done.title, done.note, done.status], ["That didn't work", reason, reason]);
  assert.deepEqual(listTree(h.app.outDir), []);

  await page.click("#clearAll");
  await dropFiles(page, [{ name: "twelve.pdf", data: numberedPdf(12) }]);
  assert.equal((await run(page)).title, "Conversion complete");
  const pages = Array.from({ length: 12 }, (_, i) => `----- Page ${i + 1} -----${CRLF}Page ${i + 1}`);
  assert.equal(output("twelve.txt").toString("utf8"), BOM + pages.join(CRLF + CRLF));
});

test("every request went to 127.0.0.1", () => {
  assertLocalOnly(h.browser.requests, h.app.origin);
});
