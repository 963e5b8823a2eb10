// Hostile files never hang the page: each ends as a page shown or a failure in words, and a
// click is answered while they decode. A worker that hangs or breaks is replaced.
import assert from "node:assert/strict";
import { test } from "node:test";
import { browserForThisFile, manifest, openFiles, SITE, waitShown } from "./browser.mjs";

const session = browserForThisFile();

// The page's words for a file it cannot open or a page it cannot show.
const REFUSALS = [
  "The file is empty",
  "Not a PCX or DCX file",
  "Too large to show",
  "Damaged",
  "Could not be read",
];

// A responsiveness check, not a timing: only a main thread blocked by a decode misses it.
const ANSWERED_MS = 200;

// From the browser's taking the click in to the page's handler running, in milliseconds: the
// page's own delay, not the test's round trip to the browser.
async function clickAnswered(page) {
  const before = await page.evaluate(() => window.clicksSeen.length);
  await page.mouse.click(5, 5);
  const seen = await page.evaluate(() => window.clicksSeen);
  assert.equal(seen.length, before + 1, "the click reached the page");
  return seen.at(-1);
}

test("hostile files end shown or refused in words, and clicks are answered meanwhile", async () => {
  const { page } = session;
  await page.evaluate(() => {
    window.clicksSeen = [];
    document.addEventListener(
      "click",
      (event) => window.clicksSeen.push(performance.now() - event.timeStamp),
      true,
    );
  });
  const files = manifest.hostile;
  await openFiles(page, files);
  const slow = [];
  // Every page of every file that opened: the view settles on each.
  let settled = false;
  const settle = (async () => {
    // The file list grows as files are described; the status empties at the end.
    await page.waitForFunction(
      () =>
        document.getElementById("status").textContent === "" &&
        document.querySelectorAll("#documents option").length > 0,
      { timeout: 60_000 },
    );
    const docs = await page.$$eval("#documents option", (o) =>
      o.map((x) => ({ id: x.value, label: x.textContent })),
    );
    const outcomes = [];
    for (const doc of docs) {
      await page.select("#documents", doc.id);
      const count = await page.$$eval("#thumbnails .thumb", (t) => t.length);
      // The first pages and the last: a table of a thousand pages is not read through.
      const numbers = [...new Set([1, 2, 3, count])].filter((n) => n <= count);
      for (const [at, number] of numbers.entries()) {
        if (at > 0)
          await page.keyboard.press(number === numbers[at - 1] + 1 ? "ArrowRight" : "End");
        const shown = await waitShown(page, `(failed )?${doc.id}:${number}`);
        const notice = await page.$eval("#damage", (e) => (e.hidden ? "" : e.textContent));
        outcomes.push({ doc: doc.label, number, shown, notice });
      }
    }
    return { docs, outcomes };
  })();
  settle
    .catch(() => {})
    .finally(() => {
      settled = true;
    });
  while (!settled) {
    const took = await clickAnswered(page);
    if (took > ANSWERED_MS) slow.push(took);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  const { docs, outcomes } = await settle;
  assert.deepEqual(slow, [], "clicks answered late");
  const refused = (await page.$eval("#error", (e) => e.textContent)).split("\n").filter(Boolean);
  assert.equal(docs.length + refused.length, files.length, "every file opened or refused");
  const refusal = new RegExp(`: (${REFUSALS.join("|")}): \\S`);
  for (const line of refused) assert.match(line, refusal, line);
  for (const outcome of outcomes) {
    if (outcome.shown.startsWith("failed"))
      assert.match(outcome.notice, /cannot be shown\. \S+.*: \S/, JSON.stringify(outcome));
    else if (outcome.notice)
      assert.match(
        outcome.notice,
        /This page is damaged.*Rows read: \d+ of \d+/,
        JSON.stringify(outcome),
      );
  }
  assert.ok(outcomes.length > 0);
  const headline = (text) =>
    text.match(new RegExp(`(${[...REFUSALS, "This page is damaged"].join("|")})`))?.[1];
  const seen = new Set(
    [...refused, ...outcomes.map((o) => o.notice).filter(Boolean)].map(headline),
  );
  // The words the page has for each way a file is bad, each met among them.
  for (const words of [
    "Not a PCX or DCX file",
    "Too large to show",
    "Damaged",
    "This page is damaged",
  ]) {
    assert.ok(seen.has(words), `no file was said to be: ${words}`);
  }
  console.log(
    `# ${files.length} hostile files: ${docs.length} opened (${outcomes.length} pages), ${refused.length} refused`,
  );
});

test("a worker that runs past its time limit or breaks is replaced, and the requests behind it are answered", async () => {
  const { page } = session;
  const result = await page.evaluate(async (site) => {
    const { CodecClient } = await import(new URL("js/client.js", site).href);
    const client = new CodecClient({
      url: new URL("test/stand-in-worker.js", site),
      timeLimitSeconds: 0.5,
    });
    client.addFile(1, new Uint8Array([1]), "one.pcx");
    const first = await client.call("echo", { fileId: 1 });
    const [hung, behind] = await Promise.all([
      client.call("hang"),
      client.call("echo", { fileId: 1 }),
    ]);
    const [broke, after] = await Promise.all([
      client.call("break"),
      client.call("echo", { fileId: 1 }),
    ]);
    return { first, hung, behind, broke, after };
  }, SITE);
  assert.equal(result.first.name, "one.pcx");
  assert.equal(result.hung.kind, "timeout");
  assert.match(result.hung.message, /took longer than 0\.5 seconds/);
  // The new worker was given the file again.
  assert.equal(result.behind.name, "one.pcx");
  assert.notEqual(result.behind.worker, result.first.worker);
  assert.equal(result.broke.ok, false);
  assert.equal(result.broke.broken, undefined);
  assert.equal(result.after.name, "one.pcx");
  assert.notEqual(result.after.worker, result.behind.worker);
});
