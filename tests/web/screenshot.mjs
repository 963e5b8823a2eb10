// The README's picture of the page: a three-page DCX open, its first page fitted to the
// view. Run through run.py with the PNG to write.
import { launch, manifest, openFiles, waitShown } from "./browser.mjs";

const out = process.argv[2];
const session = await launch({ width: 1280, height: 720 });
try {
  await openFiles(session.page, [manifest.demo]);
  await waitShown(session.page, "\\d+:1");
  await session.page.waitForFunction(() =>
    [...document.querySelectorAll("#thumbnails canvas")].every((c) => c.dataset.drawn),
  );
  await session.page.screenshot({ path: out });
  console.log(`wrote ${out}`);
} finally {
  await session.close();
}
