// The codec: the filter and its client library in WebAssembly (host/web/codec.cpp), for the
// page's worker and for Node. Every call is synchronous once opened and answers a bad file
// with { ok: false, kind, message }, the client library's kind and words.

const FILE_NAME = "file";

// A module of one function returning a v128 constant: valid only where the engine has SIMD.
const SIMD_PROBE = new Uint8Array([
  0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, // header
  0x01, 0x05, 0x01, 0x60, 0x00, 0x01, 0x7b, // type: () -> v128
  0x03, 0x02, 0x01, 0x00, // one function of that type
  0x0a, 0x16, 0x01, 0x14, 0x00, 0xfd, 0x0c, // its body: v128.const ...
  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0b, // ... 0, end
]);

export function simdSupported() {
  try {
    return WebAssembly.validate(SIMD_PROBE);
  } catch {
    return false;
  }
}

const isNode = typeof process === "object" && typeof process.versions?.node === "string";

// Emscripten's ES module output finds its .wasm in Node through CommonJS's require and
// __dirname, which an ES module has not: they are set for it, pointing at base.
async function prepareNode(base) {
  const { createRequire } = await import("node:module");
  const { fileURLToPath } = await import("node:url");
  const path = await import("node:path");
  const folder = fileURLToPath(base);
  globalThis.require ??= createRequire(new URL("./", base));
  globalThis.__dirname = path.resolve(folder);
}

function baseUrl(base) {
  const given = base ?? new URL("./", import.meta.url);
  const url = new URL(given, import.meta.url);
  return url.href.endsWith("/") ? url : new URL(url.href + "/");
}

export async function openCodec({ vector = "auto", base } = {}) {
  const chosen = vector === "auto" ? (simdSupported() ? "simd" : "portable") : vector;
  if (chosen !== "simd" && chosen !== "portable") {
    throw new Error(`vector is "auto", "simd" or "portable", not "${vector}"`);
  }
  const folder = baseUrl(base);
  if (isNode) {
    await prepareNode(folder);
  }
  const { default: create } = await import(new URL(`pcxfilter-${chosen}.js`, folder).href);
  const module = await create({
    locateFile: (file) => (isNode ? new URL(file, folder).pathname : new URL(file, folder).href),
  });
  return new Codec(module, chosen);
}

function bytesOf(bytes) {
  return bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
}

// Where the module reads the file a call is handed (host/web/codec.cpp), and removes it from.
const INPUT = "/input";

class Codec {
  #module;
  constructor(module, vector) {
    this.#module = module;
    this.vector = vector;
    this.defaultPixelLimit = module.defaultPixelLimit();
  }

  // The file as the module's input, its bytes taken as they are: the memory file system only
  // reads them, and the module removes the file before the call returns.
  #input(bytes) {
    this.#module.FS.writeFile(INPUT, bytesOf(bytes), { canOwn: true });
  }

  // As pcxtool --max-pixels: the most pixels a page or image may have, 0 for no limit.
  setPixelLimit(n) {
    this.#module.setPixelLimit(Number(n));
  }

  describe(bytes, name = FILE_NAME) {
    this.#input(bytes);
    return this.#module.describe(name);
  }

  decode(bytes, page, name = FILE_NAME) {
    this.#input(bytes);
    return this.#module.decode(page | 0, name);
  }

  pagePcx(bytes, page, name = FILE_NAME) {
    this.#input(bytes);
    return this.#module.pagePcx(page | 0, name);
  }

  // background: a colour as pcxtool's --background takes it, to flatten transparent parts
  // over; without one an image with transparent parts is refused.
  encode(images, { bits = 0, dcx = false, background = null, name = FILE_NAME } = {}) {
    return this.#module.encode(images, bits | 0, Boolean(dcx), background, name);
  }

  rebuild(bytes, steps, name = FILE_NAME) {
    this.#input(bytes);
    return this.#module.rebuild(steps, name);
  }
}
