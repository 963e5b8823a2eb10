// A benchmark, not a test: from the drop of a 100-page fax DCX to its first page on screen
// (drawn, and the frame after it begun), cold (a new page: the worker and module start) and
// warm (the same page again), in milliseconds. Run through run.py; ROUNDS rounds of each.
import { readFileSync } from "node:fs";
import { launch, manifest, waitShown } from "./browser.mjs";

const ROUNDS = Number(process.argv[2] || 7);
const bytes = readFileSync(manifest.fax).toString("base64");

async function dropFax(page) {
  return page.evaluate(async (base64) => {
    const data = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const transfer = new DataTransfer();
    transfer.items.add(new File([data], "fax.dcx"));
    const view = document.getElementById("view");
    const count = document.querySelectorAll("#documents option").length;
    const shown = new Promise((resolve) => {
      const watch = new MutationObserver(() => {
        const id = document.querySelectorAll("#documents option")[count]?.value;
        if (id && view.dataset.shown === `${id}:1`) {
          watch.disconnect();
          requestAnimationFrame(() => resolve(performance.now()));
        }
      });
      watch.observe(view, { attributes: true, attributeFilter: ["data-shown"] });
    });
    const start = performance.now();
    document.body.dispatchEvent(
      new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }),
    );
    return (await shown) - start;
  }, bytes);
}

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return `median ${sorted[sorted.length >> 1].toFixed(0)} ms (${sorted[0].toFixed(0)} to ${sorted.at(-1).toFixed(0)})`;
}

const cold = [];
const warm = [];
const session = await launch();
try {
  for (let round = 0; round < ROUNDS; round++) {
    await session.page.reload({ waitUntil: "load" });
    cold.push(await dropFax(session.page));
    warm.push(await dropFax(session.page));
  }
  await waitShown(session.page);
  const facts = await session.page.$$eval("#facts dt", (terms) =>
    terms.map((term) => `${term.textContent} ${term.nextElementSibling.textContent}`).join(", "),
  );
  console.log(`fax DCX, ${facts}`);
  console.log(`first page on screen after the drop, cold: ${summary(cold)}`);
  console.log(`first page on screen after the drop, warm: ${summary(warm)}`);
} finally {
  await session.close();
}
