// The web codec's decode time under Node, for bench/web_compare:
//   node --no-experimental-fetch bench/web_bench.mjs SITE PAGE.pcx VECTOR [REPEATS]
// prints the median ms per decode of page 1 by that build of the module.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [site, page, vector, repeats = "5"] = process.argv.slice(2);
const bench = await import(pathToFileURL(join(site, "js", "bench.js")).href);
const { openCodec } = await import(pathToFileURL(join(site, "js", "codec.js")).href);
const codec = await openCodec({ vector });
const times = bench.timeDecodes(codec, new Uint8Array(readFileSync(page)), Number(repeats));
console.log(bench.median(times).toFixed(2));
