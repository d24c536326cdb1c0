// Starts the real binary in serve-only mode and Debian's chromium, and offers the few page
// actions the tests share (adding files, dropping files, running a tool).
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const BINARY = process.env.VERDOK_BINARY || path.join(REPO, "build/verdok");
export const CORPUS = process.env.VERDOK_CORPUS || path.resolve(REPO, "../shared/corpus");
export const ARTIFACTS = path.join(REPO, "tests/artifacts");

export const corpus = (rel) => path.join(CORPUS, rel);

const CHROMIUM_ARGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

// Runs build/verdok with its own output and temporary folders; resolves once it serves.
export async function startVerdok() {
  const root = mkdtempSync(path.join(os.tmpdir(), "verdok-e2e-"));
  const outDir = path.join(root, "out");
  const tmpDir = path.join(root, "tmp");
  mkdirSync(outDir);
  mkdirSync(tmpDir);
  const env = { ...process.env, VERDOK_SERVE_ONLY: "1", VERDOK_OUT_DIR: outDir, TMPDIR: tmpDir };
  delete env.DISPLAY; // "Open folder" must never reach a real desktop from a test
  delete env.WAYLAND_DISPLAY;
  const proc = spawn(BINARY, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  proc.stderr.on("data", (d) => { stderr += d; });

  const url = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`${BINARY} printed no address; stderr: ${stderr}`)), 15000);
    proc.once("error", (e) => { clearTimeout(timer); reject(e); });
    proc.once("exit", (code) => { clearTimeout(timer); reject(new Error(`${BINARY} exited with ${code}: ${stderr}`)); });
    proc.stdout.on("data", (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(out.slice(0, nl).trim());
      }
    });
  });
  proc.removeAllListeners("exit");
  const parsed = new URL(url);
  return {
    url,
    origin: parsed.origin,
    token: parsed.searchParams.get("t"),
    outDir,
    tmpDir,
    stderr: () => stderr,
    async stop() {
      if (proc.exitCode === null) {
        const gone = new Promise((r) => proc.once("exit", r));
        proc.kill("SIGTERM");
        await gone;
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// Chromium with a fresh profile; every request any page makes is recorded in `requests`.
export async function launchBrowser() {
  const profile = mkdtempSync(path.join(os.tmpdir(), "verdok-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1180, height: 780 },
    reducedMotion: "reduce", // dialogs appear at once, so their boxes can be measured
  });
  const requests = [];
  context.on("request", (r) => requests.push(r.url()));
  return {
    context,
    requests,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// One server and one browser for a test file.
export async function setup() {
  const app = await startVerdok();
  let browser;
  try {
    browser = await launchBrowser();
  } catch (e) {
    await app.stop();
    throw e;
  }
  return {
    app,
    browser,
    // A fresh page on the start address, with the catalog drawn.
    async open({ url = app.url, width = 1180, height = 780 } = {}) {
      const page = await browser.context.newPage();
      await page.setViewportSize({ width, height });
      await page.goto(url);
      await page.waitForSelector("#tabs .tab");
      return page;
    },
    // Empties the output folder so a test sees only what it made.
    clearOut() {
      for (const entry of readdirSync(app.outDir)) rmSync(path.join(app.outDir, entry), { recursive: true, force: true });
    },
    async close() {
      await browser.close();
      await app.stop();
    },
  };
}

// Asks the server whether a route exists yet: an unknown path falls through to the file server.
export async function routeMissing(app, route) {
  const res = await fetch(`${app.origin}/api/${route}`, { method: "POST", headers: { "X-Token": app.token } });
  const body = await res.text();
  return res.status === 404 && body.startsWith("404 page not found");
}

export async function selectTool(page, name) {
  const tab = page.locator("#tabs .tab", { hasText: name });
  if (await tab.count()) {
    await tab.first().click();
  } else {
    await page.click("#allTools");
    await page.locator(".toolcard", { hasText: name }).click();
  }
  await page.waitForFunction((n) => document.getElementById("title").textContent === n, name);
}

export async function addFiles(page, paths) {
  await page.setInputFiles("#fileInput", paths);
}

// Drops files the way a file manager would: a DataTransfer holding File objects, delivered
// as dragenter, dragover and drop on the target.
export async function dropFiles(page, files, target = "#drop") {
  const payload = files.map((f) => ({
    name: f.name ?? path.basename(f.path),
    type: f.type ?? "",
    data: (f.data ?? readFileSync(f.path)).toString("base64"),
  }));
  const transfer = await page.evaluateHandle((items) => {
    const dt = new DataTransfer();
    for (const it of items) {
      const bytes = Uint8Array.from(atob(it.data), (c) => c.charCodeAt(0));
      dt.items.add(new File([bytes], it.name, { type: it.type }));
    }
    return dt;
  }, payload);
  for (const type of ["dragenter", "dragover", "drop"]) {
    await page.dispatchEvent(target, type, { dataTransfer: transfer });
  }
}

// Presses the start button and waits for the completion or error dialog.
export async function run(page, { timeout = 120000 } = {}) {
  await page.click("#goSide");
  await page.waitForSelector("#doneOverlay:not([hidden])", { timeout });
  const dialog = {
    title: await page.textContent("#doneTitle"),
    note: await page.textContent("#doneNote"),
    status: await page.textContent("#status"),
    ok: await page.locator("#doneIcon.ok").count() === 1,
  };
  await page.keyboard.press("Escape");
  return dialog;
}

// The full paths listed in the result card (each row's tooltip).
export async function resultPaths(page) {
  return page.locator("#resultFiles .resname").evaluateAll((els) => els.map((e) => e.title));
}

// Every file below a folder, as paths relative to it, sorted.
export function listTree(dir) {
  const out = [];
  const walk = (d, rel) => {
    for (const e of readdirSync(d)) {
      const full = path.join(d, e);
      if (statSync(full).isDirectory()) walk(full, path.join(rel, e));
      else out.push(path.join(rel, e));
    }
  };
  walk(dir, "");
  return out.sort();
}

// The parts of a multipart body, in order: { name, filename, value }.
export function parseMultipart(body, contentType) {
  const boundary = /boundary=(?:"([^"]+)"|([^;]+))/.exec(contentType);
  if (!boundary) throw new Error(`no boundary in ${contentType}`);
  const text = body.toString("latin1");
  const parts = [];
  for (const chunk of text.split(`--${boundary[1] || boundary[2]}`).slice(1)) {
    if (chunk.startsWith("--")) break;
    const headEnd = chunk.indexOf("\r\n\r\n");
    const head = chunk.slice(0, headEnd);
    const name = /name="([^"]*)"/.exec(head)?.[1];
    const filename = /filename="([^"]*)"/.exec(head)?.[1];
    const value = Buffer.from(chunk.slice(headEnd + 4, -2), "latin1").toString("utf8");
    parts.push({ name, filename, value });
  }
  return parts;
}

// Fails unless every request went to the server under test.
export function assertLocalOnly(requests, origin) {
  const strangers = requests.filter((u) => !u.startsWith(`${origin}/`) && !u.startsWith("blob:") && !u.startsWith("data:"));
  if (strangers.length) throw new Error(`requests left ${origin}: ${strangers.join(", ")}`);
  if (!requests.length) throw new Error("no request was recorded at all");
}
