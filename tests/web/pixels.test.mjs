// The page shows what pcxtool decodes: every layout, every peer's files, DCX thumbnails, a
// damaged page's notice, and the page view on screen.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import {
  browserForThisFile,
  canvasDigest,
  chooseDocument,
  documents,
  manifest,
  openFiles,
  SITE,
  waitShown,
} from "./browser.mjs";

const session = browserForThisFile();

// Each open file's name, to its id in the page.
async function documentIds(page) {
  const ids = new Map();
  for (const { id, label } of await documents(page))
    ids.set(label.replace(/ \(\d+ pages?\)$/, ""), id);
  return ids;
}

async function pixelsOfEveryFile(page) {
  await openFiles(
    page,
    manifest.pixels.map((file) => file.path),
  );
  await page.waitForFunction(
    (n) => document.querySelectorAll("#documents option").length === n,
    {},
    manifest.pixels.length,
  );
  const ids = await documentIds(page);
  const wrong = [];
  for (const file of manifest.pixels) {
    const name = path.basename(file.path);
    const id = ids.get(name);
    assert.ok(id, `${name} was not opened`);
    await chooseDocument(page, id);
    for (const [index, want] of file.pages.entries()) {
      if (index > 0) {
        await page.keyboard.press("ArrowRight"); // the keyboard's way to the next page
        await waitShown(page, `${id}:${index + 1}`);
      }
      const got = await canvasDigest(page);
      const expected = { width: want.width, height: want.height, sha: want.sha, opaque: true };
      if (JSON.stringify(got) !== JSON.stringify(expected))
        wrong.push({ name, page: index + 1, got, expected });
    }
  }
  assert.deepEqual(wrong, []);
}

test("every layout and every peer's file shows as pcxtool decodes it, in each build", async () => {
  const { page } = session;
  await page.waitForFunction(() => document.documentElement.dataset.vector);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.vector), "simd");
  await pixelsOfEveryFile(page);
  const portable = await session.browser.newPage();
  try {
    portable.on("pageerror", (error) => session.errors.push(String(error)));
    await portable.goto(new URL("?vector=portable", SITE).href, { waitUntil: "load" });
    await portable.waitForFunction(() => document.documentElement.dataset.vector);
    assert.equal(
      await portable.evaluate(() => document.documentElement.dataset.vector),
      "portable",
    );
    assert.match(await portable.$eval("#build", (e) => e.textContent), /portable build/);
    await pixelsOfEveryFile(portable);
  } finally {
    await portable.close();
  }
});

test("a DCX has a thumbnail for every page, each drawn", async () => {
  const { page } = session;
  await openFiles(page, [manifest.dcx.path]);
  await waitShown(page, `\\d+:1`);
  const count = manifest.dcx.pages.length;
  await page.waitForFunction(
    (n) =>
      [...document.querySelectorAll("#thumbnails canvas")].filter((c) => c.dataset.drawn).length ===
      n,
    {},
    count,
  );
  assert.equal(await page.$$eval("#thumbnails .thumb", (items) => items.length), count);
});

test("the thumbnails of a long DCX are made as they come into sight", async () => {
  const { page } = session;
  await openFiles(page, [manifest.fax]);
  await page.waitForFunction(
    () =>
      document.querySelector("#documents option:checked")?.textContent ===
      "fax-100.dcx (100 pages)",
  );
  const drawn = () =>
    page.$$eval("#thumbnails canvas", (all) => all.map((c) => Boolean(c.dataset.drawn)));
  await page.waitForFunction(() => document.querySelector("#thumbnails canvas")?.dataset.drawn);
  const first = await drawn();
  assert.equal(first.length, 100);
  assert.equal(first.at(-1), false, "the last thumbnail was made before it was in sight");
  await page.$eval("#thumbnails .thumb:last-child", (item) => item.scrollIntoView());
  await page.waitForFunction(
    () => document.querySelector("#thumbnails .thumb:last-child canvas").dataset.drawn,
  );
  assert.ok((await drawn()).filter(Boolean).length < 100, "every thumbnail was made");
});

test("a damaged page is shown with a notice of the rows read, as pcxtool salvages it", async () => {
  const { page } = session;
  for (const { path: file, pages } of manifest.damaged) {
    await openFiles(page, [file]);
    const name = path.basename(file);
    await page.waitForFunction(
      (n) =>
        [...document.querySelectorAll("#documents option")].some(
          (o) => o.selected && o.textContent.startsWith(n),
        ),
      {},
      name,
    );
    let shown = await waitShown(page);
    if (name.endsWith(".dcx")) {
      assert.equal(await page.$eval("#damage", (e) => e.hidden), true, `${name}: page 1 is whole`);
      await page.keyboard.press("ArrowRight");
      shown = await waitShown(page, `\\d+:2`);
    }
    const notice = await page.$eval("#damage", (e) => (e.hidden ? null : e.textContent));
    assert.match(
      notice ?? "",
      /damaged: .*ends at row 4 of 8.*Rows read: 3 of 8/s,
      `${name} (${shown})`,
    );
    const want = pages.at(-1);
    assert.deepEqual(await canvasDigest(page), {
      width: want.width,
      height: want.height,
      sha: want.sha,
      opaque: true,
    });
  }
});

test("files dropped on the page and pasted into it open", async () => {
  const { page } = session;
  for (const how of ["drop", "paste"]) {
    const bytes = readFileSync(manifest.dcx.path).toString("base64");
    const before = (await documents(page)).length;
    await page.evaluate(
      (how, base64) => {
        const data = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
        const transfer = new DataTransfer();
        transfer.items.add(new File([data], `${how}.dcx`));
        if (how === "drop") {
          document
            .querySelector(".welcome, main")
            .dispatchEvent(
              new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }),
            );
        } else {
          document.dispatchEvent(
            new ClipboardEvent("paste", {
              clipboardData: transfer,
              bubbles: true,
              cancelable: true,
            }),
          );
        }
      },
      how,
      bytes,
    );
    await page.waitForFunction(
      (n) => document.querySelectorAll("#documents option").length === n,
      {},
      before + 1,
    );
    const docs = await documents(page);
    assert.match(
      docs.at(-1).label,
      new RegExp(`^${how}\\.dcx \\(${manifest.dcx.pages.length} pages\\)$`),
    );
  }
});

test("the page view on screen is the page's pixels, at 100% and zoomed", async () => {
  const { page } = session;
  const [want] = manifest.screen.pages;
  await openFiles(page, [manifest.screen.path]);
  await page.waitForFunction(() =>
    document.querySelector("#documents option:checked")?.textContent.startsWith("screen.pcx"),
  );
  await waitShown(page);
  await page.focus("#view");
  for (const keys of [["1"], ["+"]]) {
    for (const key of keys) await page.keyboard.press(key);
    // The centre of the page at the centre of the view.
    const layout = await page.evaluate(() => {
      const view = document.getElementById("view");
      view.scrollLeft = (view.scrollWidth - view.clientWidth) / 2;
      view.scrollTop = (view.scrollHeight - view.clientHeight) / 2;
      const box = view.getBoundingClientRect();
      const canvas = document.getElementById("page-canvas").getBoundingClientRect();
      return {
        clip: {
          x: box.left + view.clientLeft,
          y: box.top + view.clientTop,
          width: view.clientWidth,
          height: view.clientHeight,
        },
        canvas: { x: canvas.left, y: canvas.top, width: canvas.width },
      };
    });
    const shot = await page.screenshot({ clip: layout.clip, encoding: "base64" });
    const result = await page.evaluate(
      async (shot, layout, pageWidth) => {
        const image = await createImageBitmap(
          await (await fetch(`data:image/png;base64,${shot}`)).blob(),
        );
        const surface = new OffscreenCanvas(image.width, image.height);
        const context = surface.getContext("2d");
        context.drawImage(image, 0, 0);
        const screen = context.getImageData(0, 0, image.width, image.height).data;
        const canvas = document.getElementById("page-canvas");
        const pixels = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
        const zoom = layout.canvas.width / pageWidth;
        let compared = 0;
        const centre = [
          Math.floor((layout.clip.x + layout.clip.width / 2 - layout.canvas.x) / zoom),
          Math.floor((layout.clip.y + layout.clip.height / 2 - layout.canvas.y) / zoom),
        ];
        for (let y = 0; y < image.height; y++) {
          for (let x = 0; x < image.width; x++) {
            const px = Math.floor((layout.clip.x + x - layout.canvas.x) / zoom);
            const py = Math.floor((layout.clip.y + y - layout.canvas.y) / zoom);
            if (px < 0 || py < 0 || px >= canvas.width || py >= canvas.height) continue;
            const s = (y * image.width + x) * 4;
            const p = (py * canvas.width + px) * 4;
            for (let c = 0; c < 3; c++) {
              if (screen[s + c] !== pixels[p + c]) return { differs: [x, y, px, py], zoom };
            }
            compared++;
          }
        }
        return { compared, zoom, centre };
      },
      shot,
      layout,
      want.width,
    );
    assert.equal(result.differs, undefined, JSON.stringify(result));
    // The view's centre is the page's, to the pixel that the scroll offset rounds to.
    const off = [result.centre[0] - want.width / 2, result.centre[1] - want.height / 2];
    assert.ok(
      off.every((d) => Math.abs(d) <= 1),
      JSON.stringify(result),
    );
    assert.ok(
      result.compared >= (layout.clip.width * layout.clip.height) / 2,
      JSON.stringify(result),
    );
  }
});

test("every control is named in words, and a phone-sized window needs no sideways scrolling", async () => {
  const { page } = session;
  const unnamed = await page.$$eval("button, select, input", (controls) =>
    controls
      .filter((control) => {
        const label = control.id && document.querySelector(`label[for="${control.id}"]`);
        const name =
          control.getAttribute("aria-label") ||
          (control.tagName === "BUTTON" && control.textContent) ||
          label?.textContent ||
          "";
        // Words, not a symbol alone.
        return !/[A-Za-z]{3}/.test(name);
      })
      .map((control) => control.outerHTML.slice(0, 80)),
  );
  assert.deepEqual(unnamed, []);
  for (const name of [
    "Delete page 1",
    "Move page 1 later",
    "Download DCX",
    "Download PNG",
    "Download PCX",
    "Zoom in",
    "Next page",
  ]) {
    assert.ok(await page.$(`[aria-label="${name}"], button ::-p-text(${name})`), name);
  }
  await page.setViewport({ width: 375, height: 740, deviceScaleFactor: 1 });
  try {
    const overflow = await page.evaluate(
      () => document.documentElement.scrollWidth - document.documentElement.clientWidth,
    );
    assert.equal(overflow, 0);
  } finally {
    await page.setViewport({ width: 1200, height: 800, deviceScaleFactor: 1 });
  }
});
