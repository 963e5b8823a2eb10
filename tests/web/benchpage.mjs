// web/bench.html in headless Chromium, on a page file given: each module build's median
// decode time and, given pcxtool's in-process time for the same file, the ratio to it.
// Through run.py:  run.py BUILD SITE benchpage.mjs FILE NATIVE_MS [ROUNDS]
import { copyFileSync } from "node:fs";
import path from "node:path";
import { launch, scratch, SITE } from "./browser.mjs";

const [file, native = "0", rounds = "3"] = process.argv.slice(2);
copyFileSync(file, path.join(scratch, path.basename(file)));
const session = await launch();
try {
  const query = new URLSearchParams({ page: `/scratch/${path.basename(file)}`, native, rounds });
  await session.page.goto(new URL(`bench.html?${query}`, SITE).href, { waitUntil: "load" });
  await session.page.waitForFunction(
    () => /portable: |failed/.test(document.getElementById("results").textContent),
    {
      timeout: 600_000,
      polling: 500,
    },
  );
  console.log(await session.page.$eval("#results", (e) => e.textContent.trim()));
} finally {
  await session.close();
}
