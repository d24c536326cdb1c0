// Verdok's page: the tool catalog, the file list, the run flow and the two converters that run
// in the page itself (PDF to Images, PDF to Text) on pdf.js.
//
// The module also loads under Node for the tests of its pure functions: nothing touches the DOM
// until start() runs, and start() runs only where there is a document. In a worker it is the
// script of PDF to Text's workers instead (serveText).

// ---------------------------------------------------------------------------------------------
// Catalog

export const TOOLS = [
  {
    id: "pdf2img", group: "Convert from PDF", name: "PDF to Images", icon: "img",
    accept: ".pdf", kind: "pdf", min: 1, ordered: false, go: "Convert to images",
    desc: "Turn every page into a crisp PNG or JPG image.",
    opts: [
      { key: "format", label: "Image format", type: "seg", choices: [["png", "PNG"], ["jpeg", "JPG"]], def: "png" },
      { key: "dpi", label: "Quality", type: "seg", choices: [["72", "Screen"], ["150", "Standard"], ["300", "Print"]], def: "150" },
      { key: "pages", label: "Pages", type: "text", ph: "All pages — or e.g. 1-3, 5" },
      { key: "zip", label: "Pack images into a single .zip", type: "check", def: false },
    ],
  },
  {
    id: "pdf2txt", group: "Convert from PDF", name: "PDF to Text", icon: "txt",
    accept: ".pdf", kind: "pdf", min: 1, ordered: false, go: "Extract text",
    desc: "Pull all readable text out of a PDF into a .txt file.",
    note: "Scanned PDFs (photos of paper) contain no text layer and will come out empty.",
    opts: [{ key: "breaks", label: "Mark page breaks in the text", type: "check", def: true }],
  },
  {
    id: "img2pdf", group: "Convert to PDF", name: "Images to PDF", icon: "topdf",
    accept: ".jpg,.jpeg,.png,.gif,.bmp,.tif,.tiff,.webp", kind: "img", min: 1, ordered: true, go: "Create PDF",
    desc: "Combine JPG, PNG and other images into one PDF, in the order you choose.",
    opts: [
      { key: "pageSize", label: "Page size", type: "seg", choices: [["fit", "Fit image"], ["A4", "A4"], ["Letter", "Letter"]], def: "fit" },
    ],
  },
  {
    id: "txt2pdf", group: "Convert to PDF", name: "Text to PDF", icon: "write",
    accept: ".txt,.md,.csv,.log", kind: "txt", min: 1, ordered: false, go: "Create PDF",
    desc: "Turn plain-text files into clean, printable A4 PDFs in any language, including Hebrew, Arabic, Chinese and Japanese.",
    note: "Uses Microsoft Edge, Google Chrome or Chromium to lay out the text. Save files as UTF-8 for best results.",
    opts: [
      { key: "font", label: "Font", type: "seg", choices: [["Sans", "Sans"], ["Serif", "Serif"], ["Mono", "Mono"]], def: "Sans" },
      { key: "fontSize", label: "Font size", type: "number", def: 11, min: 6, max: 36 },
    ],
  },
  {
    id: "merge", group: "Organize", name: "Merge PDFs", icon: "merge",
    accept: ".pdf", kind: "pdf", min: 2, ordered: true, go: "Merge PDFs",
    desc: "Join several PDFs into one document. Use the arrows to set the order.",
    opts: [],
  },
  {
    id: "split", group: "Organize", name: "Split PDF", icon: "split",
    accept: ".pdf", kind: "pdf", min: 1, ordered: false, go: "Split PDF",
    desc: "Break a PDF into smaller files, or pull out just the pages you need.",
    opts: [
      { key: "mode", label: "Mode", type: "seg", choices: [["every", "Every N pages"], ["range", "Extract pages"]], def: "every" },
      { key: "span", label: "Pages per file", type: "number", def: 1, min: 1, max: 999, show: (o) => o.mode === "every" },
      { key: "pages", label: "Pages to keep", type: "text", ph: "e.g. 1-3, 7, 10-12", show: (o) => o.mode === "range" },
    ],
  },
  {
    id: "compress", group: "Optimize", name: "Compress PDF", icon: "compress",
    accept: ".pdf", kind: "pdf", min: 1, ordered: false, go: "Compress",
    desc: "Shrink PDFs by removing duplicate fonts, images and unused data — without touching quality.",
    opts: [],
  },
  {
    id: "rotate", group: "Optimize", name: "Rotate PDF", icon: "rotate",
    accept: ".pdf", kind: "pdf", min: 1, ordered: false, go: "Rotate",
    desc: "Fix sideways or upside-down pages and save them that way.",
    opts: [
      { key: "degrees", label: "Rotate", type: "seg", choices: [["90", "90° right"], ["180", "180°"], ["270", "90° left"]], def: "90" },
      { key: "pages", label: "Pages", type: "text", ph: "All pages — or e.g. 2, 4-6" },
    ],
  },
];

const PRIMARY = ["pdf2img", "img2pdf", "merge", "compress"];

const ENDPOINT = {
  img2pdf: "images-to-pdf",
  txt2pdf: "text-to-pdf",
  merge: "merge",
  split: "split",
  compress: "compress",
  rotate: "rotate",
};

const KIND_WORDS = { pdf: "PDF files", img: "images", txt: "text files" };

// Line icons on a 24 by 24 grid, stroked in the current text colour.
const IC = {
  img: ["M3 6a2 2 0 0 1 2-2h14a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z",
    "M10 9.5a1.5 1.5 0 1 1-3 0a1.5 1.5 0 1 1 3 0z", "M21 15l-5-5L5 20"],
  txt: ["M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z", "M14 3v5h5", "M9 13h6", "M9 17h6"],
  topdf: ["M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z", "M14 3v5h5", "M12 18v-6", "M9 15l3-3 3 3"],
  write: ["M5 7V4h14v3", "M12 4v16", "M9 20h6"],
  merge: ["M9 6h11", "M9 12h11", "M9 18h11", "M4 6h.01", "M4 12h.01", "M4 18h.01"],
  split: ["M12 21v-8", "M12 13L5.5 5.5", "M12 13l6.5-7.5", "M4 10V4h6", "M14 4h6v6"],
  compress: ["M4 14h6v6", "M20 10h-6V4", "M14 10l7-7", "M3 21l7-7"],
  rotate: ["M20 12a8 8 0 1 1-2.34-5.66L20 8.5", "M20 3.5v5h-5"],
  up: ["M6 15l6-6 6 6"],
  down: ["M6 9l6 6 6-6"],
  x: ["M6 6l12 12", "M18 6L6 18"],
  ok: ["M5 12.5l4.5 4.5L19 7.5"],
  fail: ["M12 6v8", "M12 18h.01"],
};

export const MAX_SIDE = 14000;
export const MAX_PIXELS = 100000000;

// ---------------------------------------------------------------------------------------------
// Pure helpers

// "12 KB" below a mebibyte (at least 1), "3.4 MB" from there on.
export function fmtSize(n) {
  if (n >= 1048576) return `${(n / 1048576).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(n / 1024))} KB`;
}

function dirPieces(path) {
  return String(path).split(/[\\/]/).filter((p) => p !== "");
}

// The separator the path itself uses: a Windows path keeps its backslashes, a Linux one its
// slashes. The last one written decides for a mixed path.
function separatorOf(path) {
  return String(path).lastIndexOf("\\") > String(path).lastIndexOf("/") ? "\\" : "/";
}

// The last two folders of a long path, for the completion dialog.
export function shortDir(path) {
  const pieces = dirPieces(path);
  if (pieces.length <= 2) return String(path);
  return pieces.slice(-2).join(separatorOf(path));
}

// The same with a leading ellipsis, for "Save to".
export function dirLabel(path) {
  const pieces = dirPieces(path);
  if (pieces.length <= 2) return String(path);
  const sep = separatorOf(path);
  return `…${sep}${pieces.slice(-2).join(sep)}`;
}

// The last component of a path, whichever separator it uses.
export function baseOf(path) {
  const pieces = dirPieces(path);
  return pieces.length ? pieces[pieces.length - 1] : String(path);
}

// ".pdf" for "a.PDF"; a name without a point is its own extension ("pdf" gives ".pdf").
export function extOf(name) {
  return `.${name.slice(name.lastIndexOf(".") + 1).toLowerCase()}`;
}

// A file name without its last extension; "a." and names without a point stay whole.
export function stem(name) {
  const dot = name.lastIndexOf(".");
  return dot >= 0 && dot < name.length - 1 ? name.slice(0, dot) : name;
}

// The page list of PDF to Images: "" (all), "5", "2-4", "5-", "-3", joined by commas.
export function parsePages(text, count) {
  const all = () => Array.from({ length: count }, (_, i) => i + 1);
  const typed = String(text ?? "");
  if (typed.trim() === "") return all();
  const picked = new Set();
  for (const raw of typed.split(",")) {
    const piece = raw.trim();
    if (piece === "") continue;
    const range = /^([0-9]*)\s*-\s*([0-9]*)$/.exec(piece);
    if (range) {
      const from = Math.max(1, range[1] === "" ? 1 : Number(range[1]));
      const to = Math.min(count, range[2] === "" ? count : Number(range[2]));
      for (let p = from; p <= to; p++) picked.add(p);
    } else if (/^[0-9]+$/.test(piece)) {
      const p = Number(piece);
      if (p >= 1 && p <= count) picked.add(p);
    } else {
      throw new Error(`Couldn't read the page list "${typed}". Try something like 1-3, 5`);
    }
  }
  if (picked.size === 0) throw new Error("None of those pages exist in this PDF.");
  return [...picked].sort((a, b) => a - b);
}

// An image's name: "Report - page 007.png" for page 7 of a 120-page "Report.pdf".
export function pageImageName(pdfName, page, count, ext) {
  return `${stem(pdfName)} - page ${String(page).padStart(String(count).length, "0")}.${ext}`;
}

// One page's text from pdf.js text items: items on one baseline (within 2 units) form a line,
// an item that ends a line closes it, lines are joined with CR LF and at most one empty line
// stands in a row.
export function pageText(items) {
  const lines = [];
  let line = "";
  let prevY = null;
  for (const item of items) {
    if (typeof item.str !== "string") continue; // marked-content markers carry no text
    const y = Array.isArray(item.transform) && item.transform.length >= 6 ? Math.round(item.transform[5]) : null;
    if (y !== null && prevY !== null && Math.abs(y - prevY) > 2 && line !== "") {
      lines.push(line);
      line = "";
    }
    line += item.str;
    if (item.hasEOL) {
      lines.push(line);
      line = "";
    }
    prevY = y;
  }
  if (line !== "") lines.push(line);
  return lines.map((l) => l.replace(/\s+$/, "")).join("\r\n").replace(/(?:\r\n){3,}/g, "\r\n\r\n");
}

// The text file of one PDF: a byte-order mark, then the pages, a blank line apart.
export function textFileContent(pageTexts, breaks) {
  const chunks = pageTexts.map((t, i) => (breaks ? `----- Page ${i + 1} -----\r\n${t}` : t));
  return `\uFEFF${chunks.join("\r\n\r\n")}`;
}

// ---------------------------------------------------------------------------------------------
// Page state

let TOKEN = "";
let tool = null;
let files = [];
let opts = {};
let outDir = "";
let lastDir = "";
let busy = false;
let statusIsError = false;
let pdfReady = null; // resolves to the pdf.js module, loaded at start-up
let pdfWorker = null; // one pdf.js worker for every document, so no PDF waits for its start-up
// Where pdf.js finds the character maps and standard fonts that PDFs name without embedding
// them; absolute, as pdf.js's parser resolves addresses against its own script's, and fetched by
// the parser itself (pdf.js would otherwise ask the page's document, which a worker hasn't got).
const PDF_DATA = {
  cMapUrl: new URL("vendor/cmaps/", import.meta.url).href,
  cMapPacked: true,
  standardFontDataUrl: new URL("vendor/standard_fonts/", import.meta.url).href,
  useWorkerFetch: true,
};
let textReaders = null; // PDF to Text's workers, started when that tool is first chosen

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------------------------
// Network

// Every call to the Local API goes through here: the token rides along, and anything that
// isn't a JSON reply means the converter is gone.
export async function api(path, init = {}) {
  const res = await fetch(path, { ...init, headers: { "X-Token": TOKEN, ...(init.headers || {}) } });
  let data;
  try {
    data = await res.json();
  } catch {
    throw new Error("The converter stopped responding.");
  }
  const error = data && typeof data === "object" ? data.error : undefined;
  if (!res.ok || error) throw new Error(error || res.statusText);
  return data;
}

async function startJob(folder, zip) {
  const reply = await api("/api/job/start", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ folder, zip, outDir }),
  });
  return reply.job;
}

async function addToJob(job, name, blob) {
  await api(`/api/job/add?job=${job}&name=${encodeURIComponent(name)}`, { method: "POST", body: blob });
}

async function finishJob(job) {
  return api(`/api/job/finish?job=${job}`, { method: "POST" });
}

function abortJob(job) {
  if (job) api(`/api/job/abort?job=${job}`, { method: "POST" }).catch(() => {});
}

// ---------------------------------------------------------------------------------------------
// Small DOM helpers

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === "class") node.className = v;
    else if (k === "text") node.textContent = v;
    else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else if (k in node && typeof v !== "string") node[k] = v;
    else node.setAttribute(k, v);
  }
  for (const c of children) if (c != null) node.append(c);
  return node;
}

const SVG_NS = "http://www.w3.org/2000/svg";

function icon(key) {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("class", "ic");
  svg.setAttribute("aria-hidden", "true");
  for (const d of IC[key]) {
    const path = document.createElementNS(SVG_NS, "path");
    path.setAttribute("d", d);
    svg.append(path);
  }
  return svg;
}

// ---------------------------------------------------------------------------------------------
// Status, progress and the output folder

function setStatus(message, isError = false) {
  const line = $("status");
  line.textContent = message;
  line.classList.toggle("err", isError && message !== "");
  statusIsError = isError && message !== "";
}

function setProgress(fraction) {
  const bar = $("progress");
  if (fraction == null) {
    bar.hidden = true;
  } else {
    const pct = Math.round(fraction * 100);
    bar.hidden = false;
    $("progressFill").style.width = `${pct}%`;
    if (busy) {
      $("goTopLabel").textContent = `Converting… ${pct}%`;
      return;
    }
  }
  $("goTopLabel").textContent = tool.go;
}

function showDir(path) {
  const field = $("saveTo");
  field.textContent = dirLabel(path);
  field.title = path;
}

// ---------------------------------------------------------------------------------------------
// Tools, tabs, options

function selectTool(id) {
  const next = TOOLS.find((t) => t.id === id);
  if (!next) return;
  if (tool && next.kind !== tool.kind) files = [];
  tool = next;
  opts = {};
  for (const o of tool.opts) opts[o.key] = o.def ?? "";

  $("eyebrow").textContent = tool.group;
  $("title").textContent = tool.name;
  $("desc").textContent = tool.desc;
  $("goTopLabel").textContent = tool.go;
  $("goTop").title = tool.go;
  $("goSide").textContent = tool.go;
  $("fileInput").accept = tool.accept;
  $("dropTitle").textContent = `Drop ${KIND_WORDS[tool.kind]} here`;
  $("dropHint").textContent = tool.accept.split(",").map((e) => e.replace(/\./g, "").toUpperCase()).join(" · ");

  $("result").hidden = true;
  setStatus("");
  renderNav();
  renderOptions();
  renderFiles();
  if (tool.id === "pdf2txt") startTextWorkers(); // ready by the time a PDF is chosen
}

function renderNav() {
  const tabs = $("tabs");
  const shown = PRIMARY.includes(tool.id) ? PRIMARY : [...PRIMARY, tool.id];
  const nodes = [];
  for (const id of shown) {
    const t = TOOLS.find((x) => x.id === id);
    if (!PRIMARY.includes(id)) nodes.push(el("span", { class: "tabdiv", "aria-hidden": "true" }));
    const on = t.id === tool.id;
    nodes.push(el("button", {
      type: "button",
      class: on ? "tab on" : "tab",
      title: t.name,
      "aria-current": on ? "page" : "false",
      "data-tool": t.id,
      onclick: () => pickTool(t.id),
    }, icon(t.icon), el("span", { class: "tabname", text: t.name })));
  }
  tabs.replaceChildren(...nodes);

  $("toolGrid").replaceChildren(...TOOLS.map((t) => el("button", {
    type: "button",
    class: t.id === tool.id ? "toolcard on" : "toolcard",
    "data-tool": t.id,
    onclick: () => {
      closeDialogs();
      pickTool(t.id);
    },
  }, el("span", { class: "tile" }, icon(t.icon)),
  el("span", { class: "cardtext" }, el("strong", { text: t.name }), el("span", { text: t.desc })))));
}

function pickTool(id) {
  if (busy) return;
  selectTool(id);
  $("main").scrollTo({ top: 0, behavior: "smooth" });
}

function renderOptions() {
  const area = $("optFields");
  const fields = [];
  for (const o of tool.opts) {
    if (o.show && !o.show(opts)) continue;
    const fieldId = `opt-${o.key}`;
    if (o.type === "check") {
      const box = el("input", { type: "checkbox", id: fieldId, checked: opts[o.key] === true });
      box.addEventListener("change", () => { opts[o.key] = box.checked; });
      fields.push(el("label", { class: "field check" }, box, el("span", { text: o.label })));
    } else if (o.type === "seg") {
      const row = el("div", { class: "seg", role: "group", "aria-label": o.label, "data-key": o.key });
      for (const [value, label] of o.choices) {
        const on = String(opts[o.key]) === value;
        row.append(el("button", {
          type: "button",
          class: on ? "on" : "",
          "aria-pressed": on ? "true" : "false",
          "data-value": value,
          text: label,
          onclick: () => {
            opts[o.key] = value;
            renderOptions();
            // The redraw replaced the button; keep keyboard focus where it was.
            area.querySelector(`.seg[data-key="${o.key}"] [data-value="${value}"]`).focus();
          },
        }));
      }
      fields.push(el("div", { class: "field" }, el("span", { class: "label", text: o.label }), row));
    } else {
      const input = el("input", { type: o.type === "number" ? "number" : "text", id: fieldId });
      if (o.type === "number") {
        input.min = String(o.min);
        input.max = String(o.max);
      } else {
        input.placeholder = o.ph || "";
      }
      input.value = String(opts[o.key]);
      input.addEventListener("input", () => { opts[o.key] = input.value; });
      fields.push(el("div", { class: "field" }, el("label", { class: "label", for: fieldId, text: o.label }), input));
    }
  }
  area.replaceChildren(...fields);
  const note = $("toolNote");
  note.textContent = tool.note || "";
  note.hidden = !tool.note;
}

// ---------------------------------------------------------------------------------------------
// Files

function badgeText(name) {
  return name.slice(name.lastIndexOf(".") + 1).slice(0, 4).toUpperCase();
}

function renderFiles() {
  const list = $("fileList");
  list.replaceChildren(...files.map((f, i) => {
    const buttons = [];
    if (tool.ordered) {
      buttons.push(el("button", {
        type: "button", class: "iconbtn", title: "Move up", "aria-label": "Move up", disabled: i === 0,
        onclick: () => moveFile(i, -1),
      }, icon("up")));
      buttons.push(el("button", {
        type: "button", class: "iconbtn", title: "Move down", "aria-label": "Move down", disabled: i === files.length - 1,
        onclick: () => moveFile(i, 1),
      }, icon("down")));
    }
    buttons.push(el("button", {
      type: "button", class: "iconbtn remove", title: "Remove", "aria-label": "Remove",
      onclick: () => removeFile(i),
    }, icon("x")));
    return el("li", { class: "file" },
      el("span", { class: `badge ${tool.kind}`, text: badgeText(f.name) }),
      el("span", { class: "fileinfo" },
        el("span", { class: "filename", title: f.name, text: f.name }),
        el("span", { class: "filesize", text: fmtSize(f.size) })),
      el("span", { class: "filebtns" }, ...buttons));
  }));

  const bar = $("filesBar");
  bar.hidden = files.length === 0;
  const total = files.reduce((sum, f) => sum + f.size, 0);
  $("filesCount").textContent = `${files.length} ${files.length === 1 ? "file" : "files"} · ${fmtSize(total)}`;

  const ready = !busy && files.length >= tool.min;
  $("goTop").disabled = !ready;
  $("goSide").disabled = !ready;
  if (files.length > 0 && files.length < tool.min) setStatus(`Add at least ${tool.min} files.`);
  else if (!busy && !statusIsError) setStatus("");
}

function moveFile(i, step) {
  if (busy) return;
  const j = i + step;
  if (j < 0 || j >= files.length) return;
  [files[i], files[j]] = [files[j], files[i]];
  setStatus("");
  renderFiles();
}

function removeFile(i) {
  if (busy) return;
  files.splice(i, 1);
  setStatus("");
  renderFiles();
}

function addFiles(list) {
  const accepted = tool.accept.split(",");
  const refused = [];
  for (const f of list) {
    if (accepted.includes(extOf(f.name))) files.push(f);
    else refused.push(f.name);
  }
  $("result").hidden = true;
  renderFiles();
  if (refused.length) {
    setStatus(`Skipped ${refused.length} file(s) this tool can't use: ${refused.slice(0, 3).join(", ")}`, true);
  }
}

// ---------------------------------------------------------------------------------------------
// The run flow

async function go() {
  if (busy || files.length === 0) return;
  busy = true;
  $("goTop").disabled = true;
  $("goSide").disabled = true;
  $("result").hidden = true;
  setStatus("Starting…");
  setProgress(0.05);
  try {
    const runner = tool.id === "pdf2img" ? runPdfToImages : tool.id === "pdf2txt" ? runPdfToText : runServer;
    const res = await runner();
    setProgress(1);
    showResult(res);
    setStatus("");
    const note = res.note || `${res.files.length} file(s) created`;
    openDone(true, "Conversion complete", `${note}. Saved in ${shortDir(res.dir)}`, [
      { label: "Open folder", primary: true, action: openFolder },
      { label: "Show files", action: () => $("result").scrollIntoView({ behavior: "smooth", block: "start" }) },
      { label: "Convert more", action: convertMore },
    ]);
    $("result").scrollIntoView({ behavior: "smooth", block: "start" });
  } catch (err) {
    const message = err && err.message ? err.message : String(err);
    setStatus(message, true);
    openDone(false, "That didn't work", message, [{ label: "OK", primary: true, action: () => {} }]);
  } finally {
    busy = false;
    setProgress(null);
    renderFiles();
  }
}

async function runServer() {
  const form = new FormData();
  for (const f of files) form.append("files", f, f.name);
  for (const o of tool.opts) form.append(o.key, String(opts[o.key]));
  if (outDir) form.append("outDir", outDir);
  setStatus("Working…");
  setProgress(0.35);
  return api(`/api/${ENDPOINT[tool.id]}`, { method: "POST", body: form });
}

function showResult(res) {
  lastDir = res.dir;
  $("resultNote").textContent = res.note || "";
  const rows = res.files.slice(0, 50).map((path) => el("li", {},
    el("span", { class: "resname", title: path, text: baseOf(path) }),
    el("button", {
      type: "button", class: "link", text: "Show",
      onclick: () => api(`/api/open?select=1&path=${encodeURIComponent(path)}`).catch(() => {}),
    })));
  if (res.files.length > 50) rows.push(el("li", { class: "more", text: `…and ${res.files.length - 50} more` }));
  $("resultFiles").replaceChildren(...rows);
  $("result").hidden = false;
}

function openFolder() {
  api(`/api/open?path=${encodeURIComponent(lastDir)}`).catch((err) => setStatus(err.message, true));
}

function convertMore() {
  files = [];
  $("result").hidden = true;
  setStatus("");
  renderFiles();
  $("main").scrollTo({ top: 0, behavior: "smooth" });
  $("drop").focus({ preventScroll: true });
}

async function changeFolder() {
  try {
    const reply = await api("/api/choose-folder");
    if (reply.dir) {
      outDir = reply.dir;
      showDir(outDir);
    }
  } catch (err) {
    setStatus(err.message, true);
  }
}

// ---------------------------------------------------------------------------------------------
// Client-side converters

async function openPdf(file) {
  let task = null;
  try {
    const pdfjs = await pdfReady;
    pdfWorker ||= new pdfjs.PDFWorker();
    const data = new Uint8Array(await file.arrayBuffer());
    task = pdfjs.getDocument({ data, worker: pdfWorker, isEvalSupported: false, ...PDF_DATA });
    return await task.promise;
  } catch (err) {
    if (task) task.destroy().catch(() => {});
    if (err && err.name === "PasswordException") throw new Error(`"${file.name}" is password-protected.`);
    throw new Error(`"${file.name}" doesn't look like a valid PDF.`);
  }
}

async function renderPage(page, n, scale, type) {
  const viewport = page.getViewport({ scale });
  const canvas = document.createElement("canvas");
  canvas.width = Math.max(1, Math.floor(viewport.width));
  canvas.height = Math.max(1, Math.floor(viewport.height));
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error(`Page ${n} is too large to render.`);
  try {
    ctx.fillStyle = "#ffffff";
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    await page.render({ canvasContext: ctx, viewport }).promise;
    return await new Promise((resolve) => canvas.toBlob(resolve, type, 0.92));
  } finally {
    canvas.width = 0;
    canvas.height = 0;
  }
}

async function runPdfToImages() {
  const format = opts.format === "jpeg" ? { type: "image/jpeg", ext: "jpg" } : { type: "image/png", ext: "png" };
  const dpi = Number(opts.dpi);
  const wanted = (Number.isFinite(dpi) && dpi > 0 ? dpi : 150) / 72;
  const out = { files: [], dir: "", note: "" };
  let total = 0;
  let reduced = 0;
  for (let i = 0; i < files.length; i++) {
    const file = files[i];
    const doc = await openPdf(file);
    let job = null;
    try {
      const pages = parsePages(opts.pages, doc.numPages);
      job = await startJob(`${stem(file.name)} - images`, opts.zip === true);
      for (let k = 0; k < pages.length; k++) {
        const n = pages[k];
        setStatus(`${file.name}: page ${n} of ${doc.numPages}…`);
        setProgress((i + k / pages.length) / files.length);
        const page = await doc.getPage(n);
        let blob;
        try {
          const base = page.getViewport({ scale: 1 });
          const scale = Math.min(wanted, MAX_SIDE / base.width, MAX_SIDE / base.height,
            Math.sqrt(MAX_PIXELS / (base.width * base.height)));
          if (scale < wanted - 0.000001) reduced++;
          blob = await renderPage(page, n, scale, format.type);
        } finally {
          page.cleanup();
        }
        if (!blob || blob.size === 0) throw new Error(`Couldn't create an image for page ${n}.`);
        await addToJob(job, pageImageName(file.name, n, doc.numPages, format.ext), blob);
      }
      setStatus(`${file.name}: saving…`);
      const res = await finishJob(job);
      job = null;
      out.files.push(...res.files);
      out.dir = res.dir;
      total += pages.length;
    } catch (err) {
      abortJob(job);
      throw err;
    } finally {
      await doc.destroy();
    }
  }
  out.note = `${total} image(s) created`;
  if (reduced > 0) out.note += ` · ${reduced} very large page(s) were rendered at a lower resolution`;
  return out;
}

async function runPdfToText() {
  const out = { files: [], dir: "", note: "" };
  let withoutText = 0;
  const report = progressReporter();
  try {
    for (let i = 0; i < files.length; i++) {
      const file = files[i];
      const texts = await readText(file, (done, count) => {
        report(`${file.name}: reading page ${Math.min(done + 1, count)} of ${count}…`,
          (i + done / count) / files.length, done === 0);
      });
      let chars = 0;
      for (const text of texts) chars += text.trim().length;
      if (chars === 0) withoutText++;
      const blob = new Blob([textFileContent(texts, opts.breaks === true)], { type: "text/plain" });
      let job = null;
      try {
        job = await startJob("", false);
        await addToJob(job, `${stem(file.name)}.txt`, blob);
        const res = await finishJob(job);
        job = null;
        out.files.push(...res.files);
        out.dir = res.dir;
      } catch (err) {
        abortJob(job);
        throw err;
      }
    }
  } finally {
    report.done();
  }
  out.note = withoutText > 0
    ? `${withoutText} file(s) had no text layer — they may be scanned images`
    : `${files.length} text file(s) created`;
  return out;
}

// Status line and progress bar for a run that moves on many times a second. Repainting them for
// every page costs the browser more than reading a page, so they change at most every 150 ms
// (and at once when `now` asks, for a new file), and the bar jumps instead of gliding: its glide
// would keep the page repainting for the whole run. done() gives the bar its glide back.
function progressReporter() {
  const fill = $("progressFill");
  fill.style.transition = "none";
  let last = -Infinity;
  const report = (message, fraction, now = false) => {
    const t = performance.now();
    if (!now && t - last < 150) return;
    last = t;
    setStatus(message);
    setProgress(fraction);
  };
  report.done = () => { fill.style.transition = ""; };
  return report;
}

// ---------------------------------------------------------------------------------------------
// Text workers
//
// PDF to Text reads pages in workers started from this very module. Each worker holds all of
// pdf.js, its document side and its parser, joined by a direct channel in the same thread, and
// sends a page back as finished text. So no text item is copied from thread to thread, the
// page's own thread stays free, and two workers read two pages at a time.

// Above this size a PDF is read by one worker only: every worker holds its own copy of the file,
// and PDFs this large are mostly scans, with little text to share out.
const ONE_READER_BYTES = 64 * 1024 * 1024;

const READER_STOPPED = "The PDF reader stopped unexpectedly.";

// The page's side of one text worker: each request carries an id that its reply brings back.
class TextWorker {
  constructor(onCrash) {
    this.pending = new Map();
    this.lastId = 0;
    this.stopped = false;
    this.worker = new Worker(new URL(import.meta.url), { type: "module" });
    this.worker.addEventListener("message", ({ data }) => {
      const waiting = data && this.pending.get(data.id);
      if (!waiting) return; // pdf.js's parser greets the page when it loads; nothing waits for that
      this.pending.delete(data.id);
      if (data.error) waiting.reject(Object.assign(new Error(data.error.message), { name: data.error.name }));
      else waiting.resolve(data);
    });
    // A script that didn't load, or an exception nobody caught, leaves the worker in an unknown
    // state.
    this.worker.addEventListener("error", onCrash);
  }

  ask(request) {
    return new Promise((resolve, reject) => {
      if (this.stopped) {
        reject(new Error(READER_STOPPED));
        return;
      }
      const id = ++this.lastId;
      this.pending.set(id, { resolve, reject });
      this.worker.postMessage({ ...request, id });
    });
  }

  stop() {
    this.stopped = true;
    this.worker.terminate();
    for (const { reject } of this.pending.values()) reject(new Error(READER_STOPPED));
    this.pending.clear();
  }
}

// One text worker per core, two at most, started once and kept. If one crashes, both are
// replaced on the next run.
function textWorkers() {
  if (!textReaders) {
    const count = Math.max(1, Math.min(2, navigator.hardwareConcurrency || 1));
    const readers = [];
    const crash = () => {
      if (textReaders !== readers) return;
      textReaders = null;
      for (const r of readers) r.stop();
    };
    for (let k = 0; k < count; k++) readers.push(new TextWorker(crash));
    textReaders = readers;
  }
  return textReaders;
}

// The text workers, or null where the engine can't start them.
function startTextWorkers() {
  try {
    return textWorkers();
  } catch {
    return null;
  }
}

// The text of every page of one PDF, in page order. Every worker opens the PDF; then the pages go
// out one at a time to whichever worker is free, each worker holding two so that it never waits
// for its next page. onPage(done, count) follows along. A page that fails stops the hand-out and
// fails the run with pdf.js's reason. The workers let go of the PDF either way. Where the
// workers can't be started, or stop before the PDF is open, the page reads the text itself.
async function readText(file, onPage) {
  const all = startTextWorkers();
  if (!all) return readTextInPage(file, onPage);
  const workers = file.size > ONE_READER_BYTES ? all.slice(0, 1) : all;
  try {
    let count;
    try {
      const opened = await Promise.all(workers.map((w) => w.ask({ op: "open", file })));
      count = opened[0].pages;
    } catch (err) {
      if (err && err.message === READER_STOPPED) return readTextInPage(file, onPage);
      if (err && err.name === "PasswordException") throw new Error(`"${file.name}" is password-protected.`);
      throw new Error(`"${file.name}" doesn't look like a valid PDF.`);
    }
    const texts = new Array(count);
    if (count === 0) return texts;
    let next = 1;
    let done = 0;
    let failed = false;
    onPage(0, count);
    const lane = async (w) => {
      while (!failed && next <= count) {
        const n = next++;
        texts[n - 1] = (await w.ask({ op: "page", n })).text;
        onPage(++done, count);
      }
    };
    try {
      await Promise.all(workers.flatMap((w) => [lane(w), lane(w)]));
    } catch (err) {
      failed = true;
      throw err;
    }
    return texts;
  } finally {
    for (const w of workers) w.ask({ op: "close" }).catch(() => {});
  }
}

// readText on the page's own thread, one page after the other.
async function readTextInPage(file, onPage) {
  const doc = await openPdf(file);
  try {
    const texts = [];
    onPage(0, doc.numPages);
    for (let n = 1; n <= doc.numPages; n++) {
      const page = await doc.getPage(n);
      try {
        texts.push(pageText((await page.getTextContent()).items));
      } finally {
        page.cleanup();
      }
      onPage(n, doc.numPages);
    }
    return texts;
  } finally {
    await doc.destroy();
  }
}

// A pair of message ports for pdf.js's two halves in one thread. A message is handed over as it
// is, not cloned as it would be between threads, except that pdf.js reuses the text-content
// object it sends (after each send it swaps in fresh item and style lists), so a stream chunk is
// copied one level deep.
function directPorts() {
  const port = () => ({
    peer: null,
    listeners: new Set(),
    postMessage(message) {
      const data = message && message.chunk ? { ...message, chunk: { ...message.chunk } } : message;
      const peer = this.peer;
      queueMicrotask(() => {
        for (const listener of peer.listeners) listener.call(peer, { data });
      });
    },
    addEventListener(type, listener, options) {
      if (type !== "message") return;
      this.listeners.add(listener);
      options?.signal?.addEventListener("abort", () => this.listeners.delete(listener));
    },
    removeEventListener(type, listener) {
      this.listeners.delete(listener);
    },
    terminate() {},
  });
  const a = port();
  const b = port();
  a.peer = b;
  b.peer = a;
  return [a, b];
}

// Inside a text worker: one PDF at a time, requests answered in the order they came. pdf.js logs
// errors only: its warnings, about fonts it repairs and the like, come by the thousand for some
// PDFs and slow the reading down.
function serveText() {
  const reader = Promise.all([import("./vendor/pdf.min.mjs"), import("./vendor/pdf.worker.min.mjs")])
    .then(([pdfjs, parser]) => {
      const [near, far] = directPorts();
      parser.WorkerMessageHandler.initializeFromPort(far);
      const verbosity = pdfjs.VerbosityLevel.ERRORS;
      return { pdfjs, verbosity, worker: new pdfjs.PDFWorker({ port: near, verbosity }) };
    });
  let doc = null;
  const close = async () => {
    const open = doc;
    doc = null;
    if (open) await open.destroy();
  };
  const handle = async (request) => {
    if (request.op === "open") {
      await close();
      const { pdfjs, verbosity, worker } = await reader;
      const data = new Uint8Array(await request.file.arrayBuffer());
      const task = pdfjs.getDocument({ data, worker, verbosity, isEvalSupported: false, ...PDF_DATA });
      try {
        doc = await task.promise;
      } catch (err) {
        task.destroy().catch(() => {});
        throw err;
      }
      return { pages: doc.numPages };
    }
    if (request.op === "page") {
      const page = await doc.getPage(request.n);
      try {
        return { text: pageText((await page.getTextContent()).items) };
      } finally {
        page.cleanup();
      }
    }
    await close();
    return {};
  };
  let queue = Promise.resolve();
  self.addEventListener("message", ({ data: request }) => {
    if (!request || !request.op) return; // meant for pdf.js's parser, which listens here too
    queue = queue.then(() => handle(request)).then(
      (reply) => self.postMessage({ ...reply, id: request.id }),
      (err) => self.postMessage({ id: request.id, error: { name: err?.name || "Error", message: err?.message || String(err) } }));
  });
}

// ---------------------------------------------------------------------------------------------
// Dialogs

const openDialogs = new Map(); // overlay → the element that had focus before it opened

function openDialog(overlay, focusTarget) {
  openDialogs.set(overlay, document.activeElement);
  overlay.hidden = false;
  if (focusTarget) focusTarget.focus();
}

function closeDialog(overlay) {
  if (!openDialogs.has(overlay)) return;
  const back = openDialogs.get(overlay);
  openDialogs.delete(overlay);
  overlay.hidden = true;
  if (back && typeof back.focus === "function") back.focus({ preventScroll: true });
}

function closeDialogs() {
  for (const overlay of [...openDialogs.keys()]) closeDialog(overlay);
}

function openDone(ok, title, note, buttons) {
  const overlay = $("doneOverlay");
  $("doneIcon").className = ok ? "doneicon ok" : "doneicon fail";
  $("doneIcon").replaceChildren(icon(ok ? "ok" : "fail"));
  $("doneTitle").textContent = title;
  $("doneNote").textContent = note;
  const nodes = buttons.map((b) => el("button", {
    type: "button",
    class: b.primary ? "primary" : "secondary",
    text: b.label,
    onclick: () => {
      closeDialog(overlay);
      b.action();
    },
  }));
  $("doneBtns").replaceChildren(...nodes);
  openDialog(overlay, nodes.find((n) => n.classList.contains("primary")) || nodes[0]);
}

// ---------------------------------------------------------------------------------------------
// Start-up

function wire() {
  const input = $("fileInput");
  const drop = $("drop");
  input.addEventListener("change", () => {
    addFiles([...input.files]);
    input.value = "";
  });
  drop.addEventListener("keydown", (e) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      input.click();
    }
  });

  // Dropped files are ours wherever they land; the engine must never open them itself.
  const hasFiles = (e) => e.dataTransfer && [...e.dataTransfer.types].includes("Files");
  window.addEventListener("dragover", (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "copy";
  });
  window.addEventListener("drop", (e) => {
    drop.classList.remove("over");
    if (!hasFiles(e)) return;
    e.preventDefault();
    if (e.dataTransfer.files.length) addFiles([...e.dataTransfer.files]);
  });
  drop.addEventListener("dragenter", (e) => { if (hasFiles(e)) drop.classList.add("over"); });
  drop.addEventListener("dragover", (e) => { if (hasFiles(e)) drop.classList.add("over"); });
  drop.addEventListener("dragleave", (e) => {
    if (!drop.contains(e.relatedTarget)) drop.classList.remove("over");
  });

  $("goTop").addEventListener("click", go);
  $("goSide").addEventListener("click", go);
  $("clearAll").addEventListener("click", () => {
    if (busy) return;
    files = [];
    setStatus("");
    renderFiles();
  });
  $("change").addEventListener("click", changeFolder);
  $("openFolder").addEventListener("click", openFolder);
  $("more").addEventListener("click", convertMore);
  $("allTools").addEventListener("click", () => {
    if (busy) return;
    openDialog($("toolsOverlay"), $("toolGrid").querySelector(".toolcard.on"));
  });

  for (const overlay of document.querySelectorAll(".overlay")) {
    overlay.addEventListener("click", (e) => { if (e.target === overlay) closeDialog(overlay); });
    overlay.querySelector(".close").addEventListener("click", () => closeDialog(overlay));
  }
  document.addEventListener("keydown", (e) => { if (e.key === "Escape") closeDialogs(); });

  const main = $("main");
  main.addEventListener("scroll", () => $("toolHead").classList.toggle("stuck", main.scrollTop > 4), { passive: true });
}

async function start() {
  const worker = new URL("vendor/pdf.worker.min.mjs", import.meta.url).href;
  pdfReady = import("./vendor/pdf.min.mjs").then((lib) => {
    lib.GlobalWorkerOptions.workerSrc = worker;
    // Started now, the worker is ready by the time the first PDF is chosen.
    pdfWorker ||= new lib.PDFWorker();
    return lib;
  });
  TOKEN = new URLSearchParams(location.search).get("t") || "";
  $("saveTo").textContent = /Win/.test(navigator.platform) ? "Documents\\Verdok" : "Documents/Verdok";
  wire();
  api("/api/info").then((info) => { if (!outDir && info.outDir) showDir(info.outDir); }, () => {});
  selectTool(TOOLS[0].id);
}

if (typeof document !== "undefined") start();
else if (typeof WorkerGlobalScope !== "undefined" && self instanceof WorkerGlobalScope) serveText();
