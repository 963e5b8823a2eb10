// The page's one worker: every decode and encode runs here, so that the page stays responsive
// however long a file takes. Requests are { id, op, ... }; every answer is { id, ok, ... },
// with { ok: false, kind, message } for a failure, as the codec gives them.
import { openCodec } from "./codec.js";
import { crc32 } from "./zip.js";

const THUMBNAIL_SIDE = 160;

// The build of the module: the page's choice (its address's ?vector=simd or portable), else
// the one this browser runs best.
const vector = new URL(self.location.href).searchParams.get("vector") || "auto";
const opening = openCodec({ vector });
// Files by the page's id for them, sent once per worker: { bytes, name }, the name being the
// one the codec's messages give.
const files = new Map();

function file(fileId) {
  const held = files.get(fileId);
  if (!held) throw new Error("the worker was not given file " + fileId);
  return held;
}

// A smaller copy, each pixel the one at the centre of its cell: thumbnails only.
function shrink(width, height, rgba) {
  const scale = Math.min(1, THUMBNAIL_SIDE / Math.max(width, height));
  if (scale === 1) return { width, height, rgba };
  const w = Math.max(1, Math.round(width * scale));
  const h = Math.max(1, Math.round(height * scale));
  const out = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; y++) {
    const sy = Math.min(height - 1, Math.floor(((y + 0.5) * height) / h));
    for (let x = 0; x < w; x++) {
      const sx = Math.min(width - 1, Math.floor(((x + 0.5) * width) / w));
      const from = (sy * width + sx) * 4;
      const to = (y * w + x) * 4;
      out[to] = rgba[from];
      out[to + 1] = rgba[from + 1];
      out[to + 2] = rgba[from + 2];
      out[to + 3] = rgba[from + 3];
    }
  }
  return { width: w, height: h, rgba: out };
}

async function pngOf(width, height, rgba) {
  const canvas = new OffscreenCanvas(width, height);
  canvas.getContext("2d").putImageData(new ImageData(rgba, width, height), 0, 0);
  const blob = await canvas.convertToBlob({ type: "image/png" });
  return new Uint8Array(await blob.arrayBuffer());
}

// What the browser decodes (PNG, JPEG, GIF, WebP, ...) as RGBA, its colours as stored; an
// image over the codec's pixel limit is refused before its pixels are drawn out.
async function imageOf(codec, blob) {
  let bitmap;
  try {
    bitmap = await createImageBitmap(blob, {
      colorSpaceConversion: "none",
      premultiplyAlpha: "none",
    });
  } catch {
    return { ok: false, kind: "not-image", message: "not an image this browser can read" };
  }
  const { width, height } = bitmap;
  // The page leaves the codec at its default limit.
  const limit = codec.defaultPixelLimit;
  if (limit > 0 && width * height > limit) {
    bitmap.close();
    return { ok: false, kind: "too-large", message: `${width} x ${height} pixels` };
  }
  const canvas = new OffscreenCanvas(width, height);
  const context = canvas.getContext("2d");
  context.drawImage(bitmap, 0, 0);
  bitmap.close();
  const rgba = context.getImageData(0, 0, width, height).data;
  return { ok: true, image: { width, height, rgba } };
}

const operations = {
  about(codec) {
    return { ok: true, vector: codec.vector };
  },
  load(codec, { fileId, bytes, name }) {
    files.set(fileId, { bytes, name });
    return { ok: true };
  },
  forget(codec, { fileId }) {
    files.delete(fileId);
    return { ok: true };
  },
  describe(codec, { fileId }) {
    return codec.describe(file(fileId).bytes, file(fileId).name);
  },
  decode(codec, { fileId, page }) {
    return codec.decode(file(fileId).bytes, page, file(fileId).name);
  },
  thumbnail(codec, { fileId, page }) {
    const result = codec.decode(file(fileId).bytes, page, file(fileId).name);
    if (!result.ok) return result;
    return { ...result, ...shrink(result.width, result.height, result.rgba) };
  },
  async png(codec, { fileId, page }) {
    const result = codec.decode(file(fileId).bytes, page, file(fileId).name);
    if (!result.ok) return result;
    const bytes = await pngOf(result.width, result.height, result.rgba);
    return { ok: true, bytes, crc: crc32(bytes) };
  },
  pagePcx(codec, { fileId, page }) {
    return codec.pagePcx(file(fileId).bytes, page, file(fileId).name);
  },
  image(codec, { blob }) {
    return imageOf(codec, blob);
  },
  encode(codec, { images, bits, dcx, background, name }) {
    return codec.encode(images, { bits, dcx, background, name });
  },
  rebuild(codec, { fileId, steps }) {
    return codec.rebuild(file(fileId).bytes, steps, file(fileId).name);
  },
};

// Large results go back as transfers, not copies.
function transfers(result) {
  const list = [];
  for (const value of [result.rgba, result.bytes]) {
    // Only a buffer of its own: a view into the module's memory is copied instead.
    if (value && value.byteLength === value.buffer.byteLength) list.push(value.buffer);
  }
  return list;
}

async function handle(data) {
  const { id, op } = data;
  let result;
  try {
    const codec = await opening;
    const operation = operations[op];
    result = operation
      ? await operation(codec, data)
      : { ok: false, kind: "other", message: "unknown request " + op };
  } catch (error) {
    // Not a bad file (the codec answers those) but the module itself failed: its state can
    // no longer be trusted, and the page starts a new worker.
    const message = String(error && error.message ? error.message : error);
    result = { ok: false, kind: "other", message, broken: true };
  }
  if (op === "load" || op === "forget") return;
  self.postMessage({ id, ...result }, transfers(result));
}

// One request at a time, in the order sent, even where one waits on the browser (a PNG, an
// image): the page holds its clock to the request in front.
let queue = Promise.resolve();
self.onmessage = ({ data }) => {
  queue = queue.then(() => handle(data));
};
