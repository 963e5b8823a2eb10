// What every browser test shares: one headless Chromium, the page, and the ways of asking it
// what it shows. run.py sets the environment: the site's address, the manifest of files and
// what pcxtool makes of them, the browser, a scratch folder.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before } from "node:test";
import puppeteer from "puppeteer-core";

export const SITE = process.env.PCX_SITE_URL;
export const manifest = JSON.parse(readFileSync(process.env.PCX_MANIFEST, "utf8"));
export const scratch = process.env.PCX_SCRATCH;

// A hang guard only: nothing the page does should come near it.
export const HANG_MS = 60_000;

export async function launch({ width = 1200, height = 800 } = {}) {
  const profile = mkdtempSync(path.join(tmpdir(), "pcxweb-profile-"));
  const args = [
    "--headless",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    `--user-data-dir=${profile}`,
    `--window-size=${width},${height}`,
  ];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({
    executablePath: process.env.PCX_CHROMIUM,
    headless: true,
    args,
    ignoreDefaultArgs: ["--enable-automation"],
    defaultViewport: { width, height, deviceScaleFactor: 1 },
    protocolTimeout: HANG_MS,
  });
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(message.text());
  });
  await page.goto(SITE, { waitUntil: "load" });
  const close = async () => {
    await browser.close();
    rmSync(profile, { recursive: true, force: true });
  };
  return { browser, page, errors, close };
}

// The browser of one test file, started before its first test and closed after its last,
// when the page must have logged no errors. Its fields are launch()'s, once started.
export function browserForThisFile(options) {
  const session = {};
  before(async () => Object.assign(session, await launch(options)));
  after(async () => {
    assert.deepEqual(session.errors, [], "the page logged errors");
    await session.close();
  });
  return session;
}

// Files in through the picker, several at once.
export async function openFiles(page, paths) {
  const input = await page.$("#open-files");
  await input.uploadFile(...paths);
}

// The view's marker: "<document>:<page>" once a page is drawn, "failed <document>:<page>"
// when it cannot be, "" while it decodes. Waits for one that matches `pattern` in whole.
export async function waitShown(page, pattern = ".+") {
  const handle = await page.waitForFunction(
    (source) => {
      const value = document.getElementById("view").dataset.shown ?? "";
      return new RegExp(`^(?:${source})$`).test(value) ? value : false;
    },
    { timeout: HANG_MS },
    pattern,
  );
  return handle.jsonValue();
}

// The documents open, as the file list gives them: [{ id, label }].
export async function documents(page) {
  return page.$$eval("#documents option", (options) =>
    options.map((o) => ({ id: Number(o.value), label: o.textContent })),
  );
}

export async function chooseDocument(page, id) {
  await page.select("#documents", String(id));
  return waitShown(page, `(failed )?${id}:\\d+`);
}

// The canvas as { width, height, sha, opaque }: the SHA-256 of its RGB bytes, as
// fixtures.py takes pcxtool's, and whether every alpha is 255.
export async function canvasDigest(page) {
  return page.evaluate(async () => {
    const canvas = document.getElementById("page-canvas");
    const { width, height } = canvas;
    const rgba = canvas.getContext("2d").getImageData(0, 0, width, height).data;
    const rgb = new Uint8Array(width * height * 3);
    let opaque = true;
    for (let i = 0, j = 0; i < rgba.length; i += 4, j += 3) {
      rgb[j] = rgba[i];
      rgb[j + 1] = rgba[i + 1];
      rgb[j + 2] = rgba[i + 2];
      if (rgba[i + 3] !== 255) opaque = false;
    }
    const hash = new Uint8Array(await crypto.subtle.digest("SHA-256", rgb));
    const sha = [...hash].map((b) => b.toString(16).padStart(2, "0")).join("");
    return { width, height, sha, opaque };
  });
}

// Downloads land in a folder of their own, named by the browser's id for them.
export async function downloads(browser) {
  const folder = mkdtempSync(path.join(scratch, "downloads-"));
  const session = await browser.target().createCDPSession();
  await session.send("Browser.setDownloadBehavior", {
    behavior: "allowAndName",
    downloadPath: folder,
    eventsEnabled: true,
  });
  const names = new Map();
  const waiting = new Map();
  session.on("Browser.downloadWillBegin", (event) =>
    names.set(event.guid, event.suggestedFilename),
  );
  session.on("Browser.downloadProgress", (event) => {
    if (event.state !== "completed" && event.state !== "canceled") return;
    const done = waiting.get("next");
    if (!done) return;
    waiting.delete("next");
    done({ state: event.state, name: names.get(event.guid), file: path.join(folder, event.guid) });
  });
  // The download that `action` starts: { name, bytes }.
  return async (action) => {
    const finished = new Promise((resolve) => waiting.set("next", resolve));
    await action();
    const result = await finished;
    if (result.state !== "completed") throw new Error(`download ${result.name} ${result.state}`);
    return { name: result.name, file: result.file, bytes: readFileSync(result.file) };
  };
}

// pcxtool, for the edits the page's are compared with.
export function pcxtool(...args) {
  return execFileSync(manifest.tool, args, { stdio: ["ignore", "pipe", "pipe"] });
}
