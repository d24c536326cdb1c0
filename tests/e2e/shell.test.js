// The page's shell against the real server: tools and tabs, the file list, the run flow,
// errors and dialogs.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  addFiles, assertLocalOnly, corpus, dropFiles, parseMultipart, resultPaths, run, selectTool, setup,
} from "./harness.js";

const TRIVIAL = corpus("001-trivial/minimal-document.pdf");
const FOUR = corpus("004-pdflatex-4-pages/pdflatex-4-pages.pdf");
const LOCKED = corpus("005-libreoffice-writer-password/libreoffice-writer-password.pdf");

let h;
before(async () => { h = await setup(); });
after(async () => { await h?.close(); });

const text = (page, sel) => page.textContent(sel);
const fileNames = (page) => page.locator("#fileList .filename").allTextContents();
const statusLine = async (page) => ({
  text: await text(page, "#status"),
  error: await page.locator("#status.err").count() === 1,
});
const startEnabled = async (page) => [await page.isEnabled("#goTop"), await page.isEnabled("#goSide")];

test("switching tools keeps files of the same kind and drops the others", async () => {
  const page = await h.open();
  assert.equal(await page.title(), "Verdok");
  assert.deepEqual(await page.locator("#tabs .tab").allTextContents(),
    ["PDF to Images", "Images to PDF", "Merge PDFs", "Compress PDF"]);
  assert.equal(await text(page, "#title"), "PDF to Images");
  assert.equal(await text(page, "#dropTitle"), "Drop PDF files here");
  assert.equal(await text(page, "#dropHint"), "PDF");
  assert.equal(await page.getAttribute("#fileInput", "accept"), ".pdf");

  await addFiles(page, [FOUR]);
  await selectTool(page, "Compress PDF");
  assert.deepEqual(await fileNames(page), ["pdflatex-4-pages.pdf"]);
  await selectTool(page, "Merge PDFs");
  assert.deepEqual(await fileNames(page), ["pdflatex-4-pages.pdf"]);

  // A tool without a tab of its own gets a fifth one, set off by a divider.
  await selectTool(page, "Split PDF");
  assert.deepEqual(await page.locator("#tabs .tab").allTextContents(),
    ["PDF to Images", "Images to PDF", "Merge PDFs", "Compress PDF", "Split PDF"]);
  assert.equal(await page.locator("#tabs .tabdiv + .tab.on").textContent(), "Split PDF");
  assert.deepEqual(await fileNames(page), ["pdflatex-4-pages.pdf"]);
  assert.equal(await text(page, "#eyebrow"), "Organize");
  assert.equal(await text(page, "#goSide"), "Split PDF");

  await selectTool(page, "Images to PDF");
  assert.deepEqual(await fileNames(page), []);
  assert.equal(await page.isVisible("#filesBar"), false);
  assert.equal(await text(page, "#dropTitle"), "Drop images here");
  assert.equal(await text(page, "#dropHint"), "JPG · JPEG · PNG · GIF · BMP · TIF · TIFF · WEBP");
  assert.equal(await page.locator("#tabs .tab").count(), 4);

  await selectTool(page, "Text to PDF");
  assert.equal(await text(page, "#dropTitle"), "Drop text files here");
  assert.equal(await text(page, "#toolNote"),
    "Uses Microsoft Edge, Google Chrome or Chromium to lay out the text. Save files as UTF-8 for best results.");
  await page.close();
});

test("merge: the arrows set the order of the merged document", async () => {
  h.clearOut();
  const page = await h.open();
  await selectTool(page, "Merge PDFs");
  await addFiles(page, [FOUR]);
  assert.deepEqual(await startEnabled(page), [false, false]);
  assert.deepEqual(await statusLine(page), { text: "Add at least 2 files.", error: false });

  await dropFiles(page, [{ path: TRIVIAL }]);
  assert.deepEqual(await fileNames(page), ["pdflatex-4-pages.pdf", "minimal-document.pdf"]);
  assert.deepEqual(await startEnabled(page), [true, true]);
  assert.deepEqual(await statusLine(page), { text: "", error: false });
  assert.equal(await text(page, "#filesCount"), "2 files · 41 KB");

  const rows = page.locator("#fileList .file");
  assert.equal(await rows.nth(0).getByRole("button", { name: "Move up" }).isDisabled(), true);
  assert.equal(await rows.nth(1).getByRole("button", { name: "Move down" }).isDisabled(), true);
  await rows.nth(1).getByRole("button", { name: "Move up" }).click();
  assert.deepEqual(await fileNames(page), ["minimal-document.pdf", "pdflatex-4-pages.pdf"]);

  const done = await run(page);
  assert.equal(done.title, "Conversion complete");
  assert.equal(done.note, `2 files merged. Saved in ${path.basename(path.dirname(h.app.outDir))}/out`);
  const merged = path.join(h.app.outDir, "minimal-document - merged.pdf");
  assert.deepEqual(await resultPaths(page), [merged]);
  assert.equal(await text(page, "#resultNote"), "2 files merged");
  assert.match(execFileSync("pdfinfo", [merged], { encoding: "utf8" }), /^Pages:\s+5$/m);
  const firstPage = execFileSync("pdftotext", ["-f", "1", "-l", "1", merged, "-"], { encoding: "utf8" });
  assert.equal(firstPage, execFileSync("pdftotext", ["-f", "1", "-l", "1", TRIVIAL, "-"], { encoding: "utf8" }));

  // The list stays for another run; "Convert more" empties it and puts focus on the drop zone.
  assert.equal((await fileNames(page)).length, 2);
  assert.deepEqual(await startEnabled(page), [true, true]);
  assert.equal(await text(page, "#goTopLabel"), "Merge PDFs");
  await page.click("#more");
  assert.deepEqual(await fileNames(page), []);
  assert.equal(await page.isVisible("#result"), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), "drop");
  await page.close();
});

test("refused files are named in the status line; odd names show literally", async () => {
  const page = await h.open();
  const refused = ["a.txt", "b.png", "c.docx", "d.jpg", "e.zip"].map((name) => ({ name, data: Buffer.from("x") }));
  const odd = [
    { name: "pdf", data: readFileSync(TRIVIAL) }, // a bare extension is its own extension
    { name: 'say "hi" <b>.PDF', data: readFileSync(TRIVIAL) },
  ];
  // Dragging files over the zone highlights it until they leave.
  const drag = (type) => page.evaluate((t) => {
    const dt = new DataTransfer();
    dt.items.add(new File(["x"], "x.pdf"));
    document.getElementById("drop").dispatchEvent(new DragEvent(t, { dataTransfer: dt, bubbles: true }));
  }, type);
  await drag("dragenter");
  assert.equal(await page.locator("#drop.over").count(), 1);
  await drag("dragleave");
  assert.equal(await page.locator("#drop.over").count(), 0);

  // Files dropped anywhere in the window count, not only those dropped on the zone.
  await dropFiles(page, [...refused, ...odd], "#title");
  assert.deepEqual(await statusLine(page), {
    text: "Skipped 5 file(s) this tool can't use: a.txt, b.png, c.docx",
    error: true,
  });
  assert.deepEqual(await fileNames(page), ["pdf", 'say "hi" <b>.PDF']);
  assert.deepEqual(await page.locator("#fileList .badge").allTextContents(), ["PDF", "PDF"]);
  assert.equal(await page.locator("#fileList .filename").nth(1).getAttribute("title"), 'say "hi" <b>.PDF');

  // Adding good files leaves the error; a list button clears it.
  await addFiles(page, [FOUR]);
  assert.equal((await statusLine(page)).error, true);
  await page.locator("#fileList .file").nth(2).getByRole("button", { name: "Remove" }).click();
  assert.deepEqual(await statusLine(page), { text: "", error: false });
  assert.equal(await text(page, "#filesCount"), "2 files · 33 KB");
  await page.click("#clearAll");
  assert.deepEqual(await fileNames(page), []);
  await page.close();
});

test("a server error reaches the dialog unchanged and the list stays", async () => {
  h.clearOut();
  const page = await h.open();
  await selectTool(page, "Merge PDFs");
  await addFiles(page, [TRIVIAL, LOCKED]);

  const form = new FormData();
  for (const f of [TRIVIAL, LOCKED]) form.append("files", new Blob([readFileSync(f)]), path.basename(f));
  const reply = await (await fetch(`${h.app.origin}/api/merge`, {
    method: "POST", headers: { "X-Token": h.app.token }, body: form,
  })).json();
  assert.ok(reply.error);

  const done = await run(page);
  assert.deepEqual(done, { title: "That didn't work", note: reply.error, status: reply.error, ok: false });
  assert.equal(await page.locator("#status.err").count(), 1);
  assert.equal((await fileNames(page)).length, 2);
  assert.deepEqual(await startEnabled(page), [true, true]);
  assert.equal(await page.isVisible("#progress"), false);
  await page.close();
});

test("without the token every call ends in 'The converter stopped responding.'", async () => {
  const page = await h.open({ url: `${h.app.origin}/` });
  await page.waitForTimeout(200); // the refused /api/info must leave "Save to" alone
  assert.equal(await text(page, "#saveTo"), "Documents/Verdok");
  await selectTool(page, "Merge PDFs");
  await addFiles(page, [TRIVIAL, FOUR]);
  const done = await run(page);
  assert.equal(done.title, "That didn't work");
  assert.equal(done.note, "The converter stopped responding.");
  await page.close();
});

test("options: fields follow the mode, values survive redraws and are sent as typed", async () => {
  const page = await h.open();
  await selectTool(page, "Split PDF");
  await addFiles(page, [FOUR]);
  assert.equal(await page.isVisible("#opt-span"), true);
  assert.equal(await page.isVisible("#opt-pages"), false);
  await page.fill("#opt-span", "3");
  await page.click('.seg button:has-text("Extract pages")');
  assert.equal(await page.isVisible("#opt-span"), false);
  await page.fill("#opt-pages", '1-3, "7"');
  await page.click('.seg button:has-text("Every N pages")');
  assert.equal(await page.inputValue("#opt-span"), "3");
  await page.click('.seg button:has-text("Extract pages")');
  assert.equal(await page.inputValue("#opt-pages"), '1-3, "7"');

  // Observe the form on its way to the real server.
  const forms = [];
  await page.route("**/api/*", async (route) => {
    const req = route.request();
    forms.push(parseMultipart(req.postDataBuffer(), req.headers()["content-type"]));
    await route.continue();
  });
  await run(page);
  assert.deepEqual(forms[0].map((p) => [p.name, p.filename ?? p.value]), [
    ["files", "pdflatex-4-pages.pdf"], ["mode", "range"], ["span", "3"], ["pages", '1-3, "7"'],
  ]);

  // Untouched numbers go out as their defaults, typed ones as typed, bounds or not.
  await selectTool(page, "Text to PDF");
  await dropFiles(page, [{ name: "note.txt", data: Buffer.from("hello\n") }]);
  await page.fill("#opt-fontSize", "50");
  await run(page);
  await selectTool(page, "Split PDF");
  await addFiles(page, [FOUR]);
  await run(page);
  assert.deepEqual(forms.slice(1).map((f) => f.map((p) => [p.name, p.filename ?? p.value])), [
    [["files", "note.txt"], ["font", "Sans"], ["fontSize", "50"]],
    [["files", "pdflatex-4-pages.pdf"], ["mode", "every"], ["span", "1"], ["pages", ""]],
  ]);
  await page.close();
});

test("dialogs: focus moves in and back, Escape and the backdrop close them", async () => {
  const page = await h.open();
  // Listening early lets Playwright catch the picker before the key press opens it.
  const picker = page.waitForEvent("filechooser");
  const active = () => page.evaluate(() => {
    const a = document.activeElement;
    return a.id || a.className;
  });
  await page.focus("#allTools");
  await page.keyboard.press("Enter");
  assert.equal(await page.isVisible("#toolsOverlay"), true);
  assert.equal(await active(), "toolcard on");
  assert.equal(await page.locator(".toolcard").count(), 8);
  await page.keyboard.press("Escape");
  assert.equal(await page.isVisible("#toolsOverlay"), false);
  assert.equal(await active(), "allTools");

  await page.click("#allTools");
  await page.mouse.click(5, 5); // the dimmed backdrop
  assert.equal(await page.isVisible("#toolsOverlay"), false);
  await page.click("#allTools");
  await page.click("#toolsOverlay .close");
  assert.equal(await page.isVisible("#toolsOverlay"), false);

  await page.click("#allTools");
  await page.click('.toolcard:has-text("Rotate PDF")');
  assert.equal(await page.isVisible("#toolsOverlay"), false);
  assert.equal(await text(page, "#title"), "Rotate PDF");

  // Enter on the focused drop zone opens the file picker.
  await page.focus("#drop");
  await page.keyboard.press("Enter");
  const chooser = await picker;
  assert.equal(chooser.isMultiple(), true);
  await chooser.setFiles([TRIVIAL]);
  assert.deepEqual(await fileNames(page), ["minimal-document.pdf"]);
  await page.close();
});

test("every request went to 127.0.0.1", () => {
  assertLocalOnly(h.browser.requests, h.app.origin);
  assert.ok(existsSync(h.app.outDir));
});
