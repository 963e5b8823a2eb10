// The decode benchmark: a 4096 x 4096 24-bit page decoded by each build of the module, in ms
// per decode, beside pcxtool's in-process time for the same page (make bench's fltLoad case).
// Used by bench.html in the browser and by bench/web_bench.mjs under Node.
import { openCodec } from "./codec.js";

export const SIDE = 4096;

// A photo-like 24-bit page made with encode: smooth gradients, with noise in the low bits on
// one band so that runs and literals both occur.
export function makePage(codec, side = SIDE) {
  const rgba = new Uint8ClampedArray(side * side * 4);
  let seed = 12345;
  for (let y = 0; y < side; ++y) {
    for (let x = 0; x < side; ++x) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      const noise = y < side / 2 ? (seed >>> 24) & 7 : 0;
      const i = 4 * (y * side + x);
      rgba[i] = ((x * 255) / side + noise) | 0;
      rgba[i + 1] = ((y * 255) / side + noise) | 0;
      rgba[i + 2] = (((x + y) * 127) / side + noise) | 0;
      rgba[i + 3] = 255;
    }
  }
  const made = codec.encode([{ width: side, height: side, rgba }], { bits: 24 });
  if (!made.ok) {
    throw new Error(made.message);
  }
  return made.bytes;
}

// ms of each of `repeats` decodes of page 1, after one decode to warm up.
export function timeDecodes(codec, bytes, repeats, now = () => performance.now()) {
  const first = codec.decode(bytes, 1);
  if (!first.ok) {
    throw new Error(first.message);
  }
  const times = [];
  for (let i = 0; i < repeats; ++i) {
    const start = now();
    const got = codec.decode(bytes, 1);
    times.push(now() - start);
    if (!got.ok) {
      throw new Error(got.message);
    }
  }
  return times;
}

export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// Each build in turn, `rounds` times, so that both meet the same load on a shared machine.
export async function benchBuilds(bytes, { rounds = 3, repeats = 5, base, vectors } = {}) {
  const codecs = [];
  for (const vector of vectors ?? ["simd", "portable"]) {
    codecs.push(await openCodec({ vector, base }));
  }
  const times = Object.fromEntries(codecs.map((codec) => [codec.vector, []]));
  for (let round = 0; round < rounds; ++round) {
    for (const codec of codecs) {
      times[codec.vector].push(...timeDecodes(codec, bytes, repeats));
    }
  }
  return times;
}

async function runPage() {
  const out = document.querySelector("#results");
  const say = (text) => {
    out.textContent += text + "\n";
  };
  const params = new URLSearchParams(location.search);
  const native = Number(params.get("native") || 0);
  say("making the page ...");
  const codec = await openCodec({ vector: "portable" });
  let bytes;
  const file = params.get("page");
  if (file) {
    bytes = new Uint8Array(await (await fetch(file)).arrayBuffer());
  } else {
    bytes = makePage(codec);
  }
  say(`${bytes.length} bytes; decoding ...`);
  const times = await benchBuilds(bytes, { rounds: Number(params.get("rounds") || 3) });
  for (const [vector, ms] of Object.entries(times)) {
    const m = median(ms);
    say(
      `${vector}: ${m.toFixed(1)} ms per decode` +
        (native > 0 ? `, ${(m / native).toFixed(2)} x pcxtool's ${native} ms` : ""),
    );
  }
}

if (typeof document !== "undefined") {
  runPage().catch((error) => {
    document.querySelector("#results").textContent += `failed: ${error.message}\n`;
  });
}
