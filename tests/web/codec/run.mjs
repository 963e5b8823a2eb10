// Runs a batch of codec calls for codec_test.py: node --no-experimental-fetch run.mjs SITE
// VECTOR BATCH, BATCH a folder holding calls.json. Each call's answer goes into answers.json
// in the same order, its bytes (rgba, bytes) into files of the folder named in their place.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [site, vector, batch] = process.argv.slice(2);
const { openCodec } = await import(pathToFileURL(join(site, "js", "codec.js")).href);
const codec = await openCodec({ vector });
if (codec.vector !== vector) {
  throw new Error(`asked for the ${vector} module, got ${codec.vector}`);
}

const read = (name) => new Uint8Array(readFileSync(join(batch, name)));
// An image given as a file of raw red, green, blue, alpha bytes.
const image = (given) => ({ width: given.width, height: given.height, rgba: read(given.rgba) });

const calls = JSON.parse(readFileSync(join(batch, "calls.json"), "utf8"));
const answers = calls.map((call, i) => {
  codec.setPixelLimit(call.limit ?? codec.defaultPixelLimit);
  let got;
  switch (call.op) {
    case "describe":
      got = codec.describe(read(call.file));
      break;
    case "decode":
      got = codec.decode(read(call.file), call.page);
      break;
    case "pagePcx":
      got = codec.pagePcx(read(call.file), call.page);
      break;
    case "encode":
      got = codec.encode(call.images.map(image), {
        bits: call.bits,
        dcx: call.dcx,
        background: call.background,
      });
      break;
    case "rebuild":
      got = codec.rebuild(
        read(call.file),
        call.steps.map((step) => (step.image ? { ...step, image: image(step.image) } : step)),
      );
      break;
    default:
      throw new Error(`no call ${call.op}`);
  }
  for (const field of ["rgba", "bytes"]) {
    if (got[field] !== undefined) {
      const name = `answer-${i}.${field}`;
      writeFileSync(join(batch, name), got[field]);
      got[field] = name;
    }
  }
  return got;
});
writeFileSync(join(batch, "answers.json"), JSON.stringify(answers));
