// The page's edits and downloads against pcxtool's: each DCX the page downloads holds, page
// for page, the bytes that pcxtool's own edit of the same file holds.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import {
  browserForThisFile,
  canvasDigest,
  downloads,
  manifest,
  openFiles,
  pcxtool,
  scratch,
  waitShown,
} from "./browser.mjs";

const session = browserForThisFile();
let catcher;
async function download(action) {
  catcher ??= await downloads(session.browser);
  return catcher(action);
}

let copies = 0;
function copyOf(file) {
  const folder = mkdtempSync(path.join(scratch, "edit-"));
  const copy = path.join(folder, `copy${++copies}${path.extname(file)}`);
  copyFileSync(file, copy);
  return copy;
}

// Each page of a DCX alone, as pcxtool split writes it.
function pages(file) {
  const folder = mkdtempSync(path.join(scratch, "split-"));
  pcxtool("split", file, "-o", path.join(folder, "%03d.pcx"));
  return readdirSync(folder)
    .sort()
    .map((name) => readFileSync(path.join(folder, name)));
}

function assertSamePages(got, want, what) {
  const ours = pages(got);
  const theirs = pages(want);
  assert.equal(ours.length, theirs.length, `${what}: pages`);
  ours.forEach((page, index) =>
    assert.ok(page.equals(theirs[index]), `${what}: page ${index + 1} differs`),
  );
}

async function openMixed() {
  const { page } = session;
  const count = await page.$$eval("#documents option", (o) => o.length);
  await openFiles(page, [manifest.dcx.path]);
  await page.waitForFunction(
    (n) => document.querySelectorAll("#documents option").length === n,
    {},
    count + 1,
  );
  const id = Number(await page.$eval("#documents", (s) => s.value));
  await waitShown(page, `${id}:1`);
  return id;
}

async function showPage(id, number) {
  await session.page.click(`#thumbnails .thumb:nth-child(${number}) .show`);
  await waitShown(session.page, `${id}:${number}`);
}

async function downloadDcx() {
  return download(() => session.page.click("#download-dcx"));
}

const PAGE_COUNT = manifest.dcx.pages.length;

test("a deleted page is gone from the DCX as pcxtool delete removes it", async () => {
  const id = await openMixed();
  await showPage(id, 2);
  await session.page.click('[aria-label="Delete page 2"]');
  await waitShown(session.page, `${id}:2`);
  assert.equal(await session.page.$$eval("#thumbnails .thumb", (t) => t.length), PAGE_COUNT - 1);
  const got = await downloadDcx();
  assert.equal(got.name, "mixed.dcx");
  const want = copyOf(manifest.dcx.path);
  pcxtool("delete", want, "2");
  assertSamePages(got.file, want, "delete");
});

test("pages reordered by dragging and by the move buttons are the pages encoded in that order", async () => {
  const id = await openMixed();
  const { page } = session;
  // Page 3 dragged in front of page 1.
  await page.evaluate(() => {
    const items = document.querySelectorAll("#thumbnails .thumb");
    const transfer = new DataTransfer();
    const fire = (target, type) =>
      target.dispatchEvent(
        new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }),
      );
    fire(items[2], "dragstart");
    fire(items[0], "dragover");
    fire(items[0], "drop");
    fire(items[2], "dragend");
  });
  await waitShown(page, `${id}:1`);
  // The last page two earlier, by keyboard: its button focused and pressed twice, the focus
  // staying with the page as it moves.
  await page.focus('[aria-label="Move page 5 earlier"]');
  await page.keyboard.press("Enter");
  await waitShown(page, `${id}:4`);
  await page.keyboard.press("Enter");
  await waitShown(page, `${id}:3`);
  const got = await downloadDcx();
  const folder = mkdtempSync(path.join(scratch, "order-"));
  pcxtool("split", manifest.dcx.path, "-o", path.join(folder, "%d.pcx"));
  const want = path.join(folder, "reordered.dcx");
  pcxtool("encode", ...[3, 1, 5, 2, 4].map((n) => path.join(folder, `${n}.pcx`)), "-o", want);
  assertSamePages(got.file, want, "reorder");
});

async function addImages(files, bits) {
  await session.page.select("#bits", String(bits));
  const input = await session.page.$("#insert-images");
  await input.uploadFile(...files);
}

// A PNG (base64) dropped on the first thumbnail, as a file of that name.
async function dropOnFirstPage(name, base64) {
  await session.page.evaluate(
    (name, base64) => {
      const data = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const transfer = new DataTransfer();
      transfer.items.add(new File([data], name, { type: "image/png" }));
      const target = document.querySelector("#thumbnails .thumb");
      target.dispatchEvent(
        new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }),
      );
    },
    name,
    base64,
  );
}

test("images inserted at each depth are the pages pcxtool encode --insert puts there", async () => {
  const id = await openMixed();
  const want = copyOf(manifest.dcx.path);
  let at = 1; // the page the next image goes after
  for (const image of manifest.images) {
    await showPage(id, at);
    await addImages([image.path], image.bits);
    await waitShown(session.page, `${id}:${at + 1}`);
    pcxtool(
      "encode",
      image.path,
      "--bits",
      String(image.bits),
      "--insert",
      String(at + 1),
      "-o",
      want,
    );
    at += 2;
  }
  // An image dropped on a thumbnail goes in front of that page.
  const [first] = manifest.images;
  await session.page.select("#bits", String(first.bits));
  await dropOnFirstPage("dropped.png", readFileSync(first.path).toString("base64"));
  await waitShown(session.page, `${id}:1`);
  pcxtool("encode", first.path, "--bits", String(first.bits), "--insert", "1", "-o", want);
  const got = await downloadDcx();
  assertSamePages(got.file, want, "insert");
});

test("images opened together make a new DCX, as pcxtool encode makes it", async () => {
  const { page } = session;
  await page.select("#bits", "8");
  const count = await page.$$eval("#documents option", (o) => o.length);
  const eight = manifest.images.filter((image) => image.bits === 8).map((image) => image.path);
  await openFiles(page, [...eight, ...eight]);
  await page.waitForFunction(
    (n) => document.querySelectorAll("#documents option").length === n,
    {},
    count + 1,
  );
  assert.match(
    await page.$eval("#documents option:checked", (o) => o.textContent),
    new RegExp(`^new\\.dcx \\(${2 * eight.length} pages\\)$`),
  );
  await waitShown(page);
  const got = await downloadDcx();
  const want = path.join(mkdtempSync(path.join(scratch, "new-")), "new.dcx");
  pcxtool("encode", ...eight, ...eight, "--bits", "8", "-o", want);
  assertSamePages(got.file, want, "new DCX");
});

test("a page downloads as PNG and as PCX, and all pages as a ZIP of PNGs", async () => {
  const id = await openMixed();
  const { page } = session;
  await showPage(id, 3);
  const shown = await canvasDigest(page);
  assert.equal(shown.sha, manifest.dcx.pages[2].sha);

  const png = await download(() => page.click("#download-png"));
  assert.equal(png.name, "mixed-page003.png");
  // The PNG read back by the browser is the page.
  const back = await page.evaluate(async (base64) => {
    const data = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const image = await createImageBitmap(new Blob([data]), { colorSpaceConversion: "none" });
    const surface = new OffscreenCanvas(image.width, image.height);
    const context = surface.getContext("2d");
    context.drawImage(image, 0, 0);
    const rgba = context.getImageData(0, 0, image.width, image.height).data;
    const rgb = rgba.filter((_, i) => i % 4 !== 3);
    const hash = new Uint8Array(await crypto.subtle.digest("SHA-256", rgb));
    return [...hash].map((b) => b.toString(16).padStart(2, "0")).join("");
  }, png.bytes.toString("base64"));
  assert.equal(back, shown.sha);

  const pcx = await download(() => page.click("#download-pcx"));
  assert.equal(pcx.name, "mixed-page003.pcx");
  assert.ok(
    pcx.bytes.equals(pages(manifest.dcx.path)[2]),
    "the PCX is the page as pcxtool split writes it",
  );

  const zip = await download(() => page.click("#download-zip"));
  assert.equal(zip.name, "mixed-pages.zip");
  // Python's zipfile checks every entry's CRC-32 and lists the names.
  execFileSync("/usr/bin/python3", ["-m", "zipfile", "-t", zip.file]);
  const listing = execFileSync("/usr/bin/python3", ["-m", "zipfile", "-l", zip.file]).toString();
  const names = [...listing.matchAll(/mixed-page\d{3}\.png/g)].map((m) => m[0]);
  assert.deepEqual(
    names,
    Array.from({ length: PAGE_COUNT }, (_, i) => `mixed-page${String(i + 1).padStart(3, "0")}.png`),
  );
});

test("an unedited DCX downloads as the file itself", async () => {
  await openMixed();
  const got = await downloadDcx();
  assert.ok(got.bytes.equals(readFileSync(manifest.dcx.path)));
});

test("an image with transparent parts is refused in words, the file left as it was", async () => {
  const id = await openMixed();
  const { page } = session;
  await page.select("#bits", "24");
  await page.evaluate(async () => {
    const surface = new OffscreenCanvas(4, 3);
    const context = surface.getContext("2d");
    context.fillStyle = "rgba(200, 40, 10, 0.5)";
    context.fillRect(0, 0, 4, 3);
    const blob = await surface.convertToBlob({ type: "image/png" });
    const transfer = new DataTransfer();
    transfer.items.add(new File([blob], "clear.png", { type: "image/png" }));
    const target = document.querySelector("#thumbnails .thumb");
    target.dispatchEvent(
      new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }),
    );
  });
  await page.waitForFunction(() => !document.getElementById("error").hidden);
  assert.match(
    await page.$eval("#error", (e) => e.textContent),
    /^clear\.png: Cannot be made a page: .*transparen/,
  );
  assert.equal(await page.$$eval("#thumbnails .thumb", (t) => t.length), PAGE_COUNT);
  await waitShown(page, `${id}:1`);
  const got = await downloadDcx();
  assert.ok(got.bytes.equals(readFileSync(manifest.dcx.path)));
});

test("an image with transparent parts chosen over white is the page pcxtool encode --background white inserts", async () => {
  const id = await openMixed();
  const { page } = session;
  await page.select("#bits", "24");
  // The same picture as the refused one, and a column of it clear, kept as a PNG for pcxtool.
  const png = await page.evaluate(async () => {
    const surface = new OffscreenCanvas(4, 3);
    const context = surface.getContext("2d");
    context.fillStyle = "rgba(200, 40, 10, 0.5)";
    context.fillRect(0, 0, 4, 3);
    context.clearRect(0, 0, 1, 3);
    const blob = await surface.convertToBlob({ type: "image/png" });
    return btoa(String.fromCharCode(...new Uint8Array(await blob.arrayBuffer())));
  });
  const drop = () => dropOnFirstPage("clear.png", png);
  // Refused while the control says so, the notice pointing at the control.
  await drop();
  await page.waitForFunction(() => !document.getElementById("error").hidden);
  assert.match(
    await page.$eval("#error", (e) => e.textContent),
    /^clear\.png: Cannot be made a page: .*transparen.*"Over white".*"Transparent parts"/,
  );
  await page.select("#background", "white");
  try {
    await drop();
    await page.waitForFunction(
      (n) => document.querySelectorAll("#thumbnails .thumb").length === n,
      {},
      PAGE_COUNT + 1,
    );
    await waitShown(page, `${id}:1`);
    assert.ok(await page.$eval("#error", (e) => e.hidden), "no refusal");
    const folder = mkdtempSync(path.join(scratch, "clear-"));
    const source = path.join(folder, "clear.png");
    writeFileSync(source, Buffer.from(png, "base64"));
    const want = copyOf(manifest.dcx.path);
    pcxtool("encode", source, "--bits", "24", "--background", "white", "--insert", "1", "-o", want);
    const got = await downloadDcx();
    assertSamePages(got.file, want, "over white");
  } finally {
    await page.select("#background", "");
  }
});
