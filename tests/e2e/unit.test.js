// The page's pure functions, loaded under Node straight from ui/app.js.
import assert from "node:assert/strict";
import { copyFileSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, describe, test } from "node:test";
import { pathToFileURL } from "node:url";
import { REPO } from "./harness.js";

// ui/ has no "type": "module" of its own, so load a copy under an .mjs name.
const scratch = mkdtempSync(path.join(os.tmpdir(), "verdok-unit-"));
copyFileSync(path.join(REPO, "ui/app.js"), path.join(scratch, "app.mjs"));
const page = await import(pathToFileURL(path.join(scratch, "app.mjs")).href);
after(() => rmSync(scratch, { recursive: true, force: true }));

const range = (a, b) => Array.from({ length: b - a + 1 }, (_, i) => a + i);

describe("parsePages", () => {
  const LIST_ERROR = (t) => `Couldn't read the page list "${t}". Try something like 1-3, 5`;
  const NONE = "None of those pages exist in this PDF.";
  const cases = [
    ["", range(1, 10)],
    ["   ", range(1, 10)],
    ["-", range(1, 10)],
    ["5-", range(5, 10)],
    ["-3", [1, 2, 3]],
    ["1-3, 2", [1, 2, 3]],
    ["2, 99", [2]],
    ["3-1", NONE],
    ["0", NONE],
    ["1;3", LIST_ERROR("1;3")],
    ["0-3", [1, 2, 3]],
    ["8-20", [8, 9, 10]],
    [" 7 - 9 ,, 1 ", [1, 7, 8, 9]],
    ["10,1,5", [1, 5, 10]],
    ["a", LIST_ERROR("a")],
    ["1-3, x", LIST_ERROR("1-3, x")],
    ["1--3", LIST_ERROR("1--3")],
    ["+2", LIST_ERROR("+2")],
    ["٣", LIST_ERROR("٣")], // only ASCII digits count
    ["99999999999999999999", NONE],
  ];
  for (const [text, want] of cases) {
    test(JSON.stringify(text), () => {
      if (Array.isArray(want)) assert.deepEqual(page.parsePages(text, 10), want);
      else assert.throws(() => page.parsePages(text, 10), { message: want });
    });
  }
});

test("fmtSize", () => {
  const cases = [
    [0, "1 KB"], [1, "1 KB"], [511, "1 KB"], [512, "1 KB"], [1535, "1 KB"], [1536, "2 KB"],
    [1048575, "1024 KB"], [1048576, "1.0 MB"], [1572864, "1.5 MB"], [5905580032, "5632.0 MB"],
  ];
  for (const [n, want] of cases) assert.equal(page.fmtSize(n), want, `fmtSize(${n})`);
});

test("dirLabel and shortDir keep the last two folders with the path's own separator", () => {
  const cases = [
    // path, "Save to", completion dialog
    ["C:\\Out", "C:\\Out", "C:\\Out"],
    ["C:\\Users\\ana\\Documents\\Verdok", "…\\Documents\\Verdok", "Documents\\Verdok"],
    ["/home/ana/Documents/Verdok", "…/Documents/Verdok", "Documents/Verdok"],
    ["/home/ana/Documents/Verdok/", "…/Documents/Verdok", "Documents/Verdok"],
    ["/tmp/out", "/tmp/out", "/tmp/out"],
    ["/srv", "/srv", "/srv"],
    ["\\\\server\\share\\scans", "…\\share\\scans", "share\\scans"],
  ];
  for (const [p, label, short] of cases) {
    assert.equal(page.dirLabel(p), label, `dirLabel(${p})`);
    assert.equal(page.shortDir(p), short, `shortDir(${p})`);
  }
});

test("stem, extOf and image names", () => {
  assert.equal(page.stem("Report.v2.pdf"), "Report.v2");
  assert.equal(page.stem("notes"), "notes");
  assert.equal(page.stem("trailing."), "trailing.");
  assert.equal(page.extOf("SCAN.PDF"), ".pdf");
  assert.equal(page.extOf("pdf"), ".pdf");
  assert.equal(page.extOf("archive.tar.gz"), ".gz");
  const cases = [
    [7, 120, "Report - page 007.png"],
    [9, 9, "Report - page 9.png"],
    [1, 10, "Report - page 01.png"],
    [10, 10, "Report - page 10.png"],
  ];
  for (const [n, count, want] of cases) assert.equal(page.pageImageName("Report.pdf", n, count, "png"), want);
});

describe("pageText", () => {
  const at = (str, y, hasEOL = false) => ({ str, transform: [1, 0, 0, 1, 0, y], hasEOL });
  const cases = [
    ["items on one baseline join without a gap", [at("Hello", 700), at(" world", 700)], "Hello world"],
    ["a baseline 2 units off stays on the line", [at("a", 700), at("b", 702)], "ab"],
    ["3 units off starts a new line", [at("a", 700), at("b", 703)], "a\r\nb"],
    ["positions are rounded before comparing", [at("a", 700.4), at("b", 702.6)], "a\r\nb"],
    ["hasEOL closes the line", [at("a", 700, true), at("b", 700)], "a\r\nb"],
    ["an empty item with hasEOL gives an empty line",
      [at("a", 700, true), at("", 680, true), at("b", 660)], "a\r\n\r\nb"],
    ["runs of empty lines shrink to one",
      [at("a", 700, true), at("", 700, true), at("", 700, true), at("", 700, true), at("b", 700)], "a\r\n\r\nb"],
    ["trailing white space is stripped from every line", [at("a  \t", 700, true), at("b ", 650)], "a\r\nb"],
    ["marked-content markers are skipped",
      [at("a", 700), { type: "beginMarkedContent" }, at("b", 700), { type: "endMarkedContent" }], "ab"],
    ["an item without a transform never splits", [at("a", 700), { str: "b", hasEOL: false }, at("c", 100)], "abc"],
    ["a position change with an empty line pending does not add a line",
      [at("a", 700, true), at("b", 600)], "a\r\nb"],
    ["no items, no text", [], ""],
  ];
  for (const [name, items, want] of cases) {
    test(name, () => assert.equal(page.pageText(items), want));
  }
});

test("textFileContent starts with a BOM and marks pages when asked", () => {
  assert.equal(page.textFileContent(["one", "two"], true),
    "\uFEFF----- Page 1 -----\r\none\r\n\r\n----- Page 2 -----\r\ntwo");
  assert.equal(page.textFileContent(["one", "two"], false), "\uFEFFone\r\n\r\ntwo");
  assert.equal(page.textFileContent([""], true), "\uFEFF----- Page 1 -----\r\n");
});
