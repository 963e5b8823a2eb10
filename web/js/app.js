// The page: open PCX and DCX files, show their pages, edit and download them. Every decode
// and encode is the worker's (client.js); this module only draws and keeps the lists.
import { CodecClient, TIME_LIMIT_SECONDS } from "./client.js";
import { zipStored } from "./zip.js";

const $ = (id) => document.getElementById(id);
const workerUrl = new URL("./worker.js", import.meta.url);
const vectorChosen = new URLSearchParams(location.search).get("vector");
if (vectorChosen) workerUrl.searchParams.set("vector", vectorChosen);
const client = new CodecClient({ url: workerUrl });

// Zoom factors offered by + and -; from 1 up, whole numbers, so that every pixel of the page
// is the same number of screen pixels.
const ZOOMS = [0.0625, 0.125, 0.25, 0.33, 0.5, 0.67, 0.75, 1, 2, 3, 4, 6, 8, 12, 16, 24, 32];

// What the page says for each way a file can fail, before the codec's own words.
const FAILURE_WORDS = {
  empty: "The file is empty",
  "not-pcx": "Not a PCX or DCX file",
  "too-large": "Too large to show",
  damaged: "Damaged",
  "no-memory": "Not enough memory",
  timeout: `Took too long (over ${TIME_LIMIT_SECONDS} seconds)`,
  "not-image": "Not an image",
  "not-encodable": "Cannot be made a page",
  other: "Could not be read",
};

function failureText(result) {
  const words = FAILURE_WORDS[result.kind] || FAILURE_WORDS.other;
  const text = result.message ? `${words}: ${result.message}` : words;
  return result.hint ? `${text}. ${result.hint}` : text;
}

// What the page says after the codec's refusal of an image with transparent parts: the
// refusal names pcxtool's option, and here the choice is the page's own control.
const TRANSPARENT_HINT =
  'To put it in, choose "Over white" or "Over black" under "Transparent parts" and add it again.';

function hasTransparentParts(image) {
  const { rgba } = image;
  for (let i = 3; i < rgba.length; i += 4) if (rgba[i] !== 255) return true;
  return false;
}

// A document is an open file, or a new DCX, as a list of pages. A page is a page of a file
// the worker holds ({ fileId, page, facts }); a page made from an image also keeps the image
// and its depth, which is what a rebuild encodes, and shows the PCX it encodes to.
const state = {
  documents: [],
  current: null,
  index: 0, // the page shown, in current.pages
  zoom: "fit", // "fit" or a factor
  shown: null, // { width, height } of the page on the canvas
};
let nextFileId = 1;
let nextDocumentId = 1;
let viewToken = 0;

function addFile(bytes, name) {
  const fileId = nextFileId++;
  client.addFile(fileId, bytes, name);
  return fileId;
}

function setStatus(text) {
  $("status").textContent = text;
}

function showError(text) {
  const box = $("error");
  box.hidden = !text;
  box.textContent = text || "";
}

function baseName(name) {
  return name.replace(/\.[^.]*$/, "") || "page";
}

function download(blob, name) {
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

// ---- opening

async function fileBytes(file) {
  return new Uint8Array(await file.arrayBuffer());
}

// An image the browser decodes, as a page of the chosen depth, flattened over the chosen
// background (none: refused if it has transparent parts): { page } or { failure }.
async function imagePage(file, { bits, background }) {
  const decoded = await client.call("image", { blob: file });
  if (!decoded.ok) return { failure: decoded };
  const encoded = await client.call("encode", {
    images: [decoded.image],
    bits,
    dcx: false,
    background,
    name: file.name,
  });
  if (!encoded.ok) {
    if (encoded.kind !== "other") return { failure: encoded };
    const hint = !background && hasTransparentParts(decoded.image) ? TRANSPARENT_HINT : null;
    return { failure: { ...encoded, kind: "not-encodable", hint } };
  }
  const fileId = addFile(encoded.bytes, file.name);
  const described = await client.call("describe", { fileId });
  if (!described.ok) return { failure: described };
  const facts = described.pages[0];
  return { page: { fileId, page: 1, facts, image: decoded.image, bits, background } };
}

// The depth and background chosen for new pages; "" in the background control is none.
function newPageChoice() {
  return { bits: Number($("bits").value), background: $("background").value || null };
}

async function openFiles(files) {
  if (!files.length) return;
  showError("");
  const problems = [];
  const images = [];
  let opened = null;
  for (const [at, file] of files.entries()) {
    setStatus(`Opening ${file.name} (${at + 1} of ${files.length})…`);
    const fileId = addFile(await fileBytes(file), file.name);
    const described = await client.call("describe", { fileId });
    if (described.ok) {
      opened = addDocument(
        file.name,
        fileId,
        described.pages.map((facts) => ({ fileId, page: facts.page, facts })),
      );
      opened.dcx = described.dcx;
      continue;
    }
    client.removeFile(fileId);
    if (described.kind === "not-pcx") {
      const made = await imagePage(file, newPageChoice());
      if (made.page) {
        images.push(made.page);
        continue;
      }
    }
    problems.push(`${file.name}: ${failureText(described)}`);
  }
  if (images.length) opened = addDocument("new.dcx", null, images);
  setStatus("");
  if (problems.length) showError(problems.join("\n"));
  if (opened) select(opened, 0);
}

function addDocument(name, fileId, pages) {
  const doc = { id: nextDocumentId++, name, fileId, pages, edited: fileId === null };
  state.documents.push(doc);
  renderDocumentList();
  return doc;
}

// Images as pages at index `at` of the file shown (by default after the page shown); other
// files are opened as files of their own.
async function insertFiles(files, at = state.index + 1) {
  const doc = state.current;
  if (!doc) return openFiles(files);
  showError("");
  const problems = [];
  const others = [];
  at = Math.max(0, Math.min(at, doc.pages.length));
  const first = at;
  for (const file of files) {
    setStatus(`Adding ${file.name}…`);
    const made = await imagePage(file, newPageChoice());
    if (made.page) {
      doc.pages.splice(at++, 0, made.page);
      doc.edited = true;
    } else if (made.failure.kind === "not-image") {
      others.push(file); // a PCX or DCX file: opened as a file of its own
    } else {
      problems.push(`${file.name}: ${failureText(made.failure)}`);
    }
  }
  setStatus("");
  if (problems.length) showError(problems.join("\n"));
  if (at > first) select(doc, first);
  if (others.length) await openFiles(others);
}

// ---- the list of files and the strip of pages

function renderDocumentList() {
  const list = $("documents");
  list.replaceChildren(
    ...state.documents.map((doc) => {
      const option = document.createElement("option");
      option.value = doc.id;
      option.textContent = `${doc.name} (${doc.pages.length} ${doc.pages.length === 1 ? "page" : "pages"})`;
      option.selected = doc === state.current;
      return option;
    }),
  );
  $("close-file").disabled = !state.current;
  $("workspace").hidden = !state.current;
  $("welcome").hidden = Boolean(state.current);
}

const thumbnailObserver = new IntersectionObserver(
  (entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      thumbnailObserver.unobserve(entry.target);
      drawThumbnail(entry.target);
    }
  },
  { root: null, rootMargin: "200px" },
);

const thumbnails = new WeakMap(); // page -> ImageData or { failure }

async function drawThumbnail(canvas) {
  const page = canvas.pageRef;
  let picture = thumbnails.get(page);
  if (!picture) {
    const result = await client.call("thumbnail", { fileId: page.fileId, page: page.page });
    picture = result.ok
      ? { image: new ImageData(result.rgba, result.width, result.height), damaged: result.damaged }
      : { failure: result };
    thumbnails.set(page, picture);
  }
  paintThumbnail(canvas, picture);
}

function paintThumbnail(canvas, picture) {
  const label = canvas.parentElement.querySelector(".state");
  if (picture.failure) {
    label.textContent = FAILURE_WORDS[picture.failure.kind] || FAILURE_WORDS.other;
    label.classList.add("bad");
  } else {
    canvas.width = picture.image.width;
    canvas.height = picture.image.height;
    canvas.getContext("2d").putImageData(picture.image, 0, 0);
    label.textContent = picture.damaged ? "damaged" : "";
    label.classList.toggle("bad", picture.damaged);
  }
  canvas.dataset.drawn = "true";
}

function button(text, label, action) {
  const element = document.createElement("button");
  element.type = "button";
  element.textContent = text;
  if (label) element.setAttribute("aria-label", label);
  element.addEventListener("click", action);
  return element;
}

function renderStrip() {
  const doc = state.current;
  const list = $("thumbnails");
  const count = doc.pages.length;
  list.replaceChildren(
    ...doc.pages.map((page, index) => {
      const item = document.createElement("li");
      item.className = "thumb";
      item.draggable = true;
      item.dataset.index = index;
      if (index === state.index) item.setAttribute("aria-current", "page");

      const show = document.createElement("button");
      show.type = "button";
      show.className = "show";
      show.setAttribute("aria-label", `Show page ${index + 1} of ${count}`);
      const canvas = document.createElement("canvas");
      const { width, height } = page.facts;
      const scale = Math.min(1, 160 / Math.max(width, height));
      canvas.width = Math.max(1, Math.round(width * scale));
      canvas.height = Math.max(1, Math.round(height * scale));
      canvas.pageRef = page;
      const label = document.createElement("span");
      label.className = "label";
      label.innerHTML = `Page ${index + 1} <span class="state"></span>`;
      show.append(canvas, label);
      show.addEventListener("click", () => select(doc, index));

      const edit = document.createElement("div");
      edit.className = "edit";
      const earlier = button("↑", `Move page ${index + 1} earlier`, () =>
        movePage(index, index - 1, "earlier"),
      );
      earlier.disabled = index === 0;
      const later = button("↓", `Move page ${index + 1} later`, () =>
        movePage(index, index + 1, "later"),
      );
      later.disabled = index === count - 1;
      edit.append(
        earlier,
        later,
        button("✕", `Delete page ${index + 1}`, () => deletePage(index)),
      );
      item.append(show, edit);

      const picture = thumbnails.get(page);
      if (picture) paintThumbnail(canvas, picture);
      else thumbnailObserver.observe(canvas);
      return item;
    }),
  );
}

// ---- edits

// The strip is drawn anew after an edit; the focus goes to the control named, else to the
// page's own button, so that a keyboard user can go on where they were.
function focusInStrip(index, label) {
  const item = $("thumbnails").children[index];
  const control = label && item?.querySelector(`[aria-label="${label}"]`);
  (control && !control.disabled ? control : item?.querySelector(".show"))?.focus();
}

// way: "earlier" or "later" when moved by those buttons, which keep the focus.
function movePage(from, to, way) {
  const doc = state.current;
  if (to < 0 || to >= doc.pages.length || from === to) return;
  const [page] = doc.pages.splice(from, 1);
  doc.pages.splice(to, 0, page);
  doc.edited = true;
  state.index = to;
  renderStrip();
  renderDocumentList();
  showPage();
  setStatus(`Page ${from + 1} moved to ${to + 1}.`);
  focusInStrip(to, way && `Move page ${to + 1} ${way}`);
}

function deletePage(index) {
  const doc = state.current;
  doc.pages.splice(index, 1);
  doc.edited = true;
  if (index < state.index) state.index--;
  state.index = Math.max(0, Math.min(state.index, doc.pages.length - 1));
  setStatus(`Page ${index + 1} deleted; ${doc.pages.length} left.`);
  renderDocumentList();
  renderStrip();
  showPage();
  focusInStrip(
    Math.min(index, doc.pages.length - 1),
    `Delete page ${Math.min(index, doc.pages.length - 1) + 1}`,
  );
}

// Drag and drop within the strip reorders; files dropped on it are added as pages.
function wireStrip() {
  const list = $("thumbnails");
  let dragged = null;
  list.addEventListener("dragstart", (event) => {
    const item = event.target.closest(".thumb");
    if (!item) return;
    dragged = Number(item.dataset.index);
    event.dataTransfer.effectAllowed = "move";
    event.dataTransfer.setData("text/plain", `page ${dragged + 1}`);
  });
  list.addEventListener("dragend", () => {
    dragged = null;
    for (const item of list.children) item.classList.remove("drop-before");
  });
  list.addEventListener("dragover", (event) => {
    const item = event.target.closest(".thumb");
    if (dragged === null && !event.dataTransfer.types.includes("Files")) return;
    event.preventDefault();
    for (const other of list.children) other.classList.toggle("drop-before", other === item);
  });
  list.addEventListener("drop", (event) => {
    event.preventDefault();
    event.stopPropagation();
    document.body.classList.remove("dragging");
    const item = event.target.closest(".thumb");
    if (dragged !== null) {
      const target = item ? Number(item.dataset.index) : state.current.pages.length - 1;
      movePage(dragged, target);
      dragged = null;
    } else if (event.dataTransfer.files.length) {
      const files = [...event.dataTransfer.files];
      insertFiles(files, item ? Number(item.dataset.index) : state.current.pages.length);
    }
  });
}

// ---- the page view

function select(doc, index) {
  state.current = doc;
  state.index = Math.max(0, Math.min(index, doc.pages.length - 1));
  renderDocumentList();
  renderStrip();
  showPage();
}

function factRows(facts, index, count) {
  const dpi = facts.xDpi === facts.yDpi ? `${facts.xDpi} dpi` : `${facts.xDpi} × ${facts.yDpi} dpi`;
  return [
    ["Page", `${index + 1} of ${count}`],
    ["Size", `${facts.width} × ${facts.height} pixels`],
    ["Depth", `${facts.depth} ${facts.depth === 1 ? "bit" : "bits"} per pixel`],
    [
      "Planes",
      `${facts.planes} of ${facts.bitsPerPixel} ${facts.bitsPerPixel === 1 ? "bit" : "bits"}`,
    ],
    ["Resolution", dpi],
    ["Compression", facts.compression],
  ];
}

function renderFacts(rows) {
  $("facts").replaceChildren(
    ...rows.flatMap(([name, value]) => {
      const term = document.createElement("dt");
      term.textContent = name;
      const detail = document.createElement("dd");
      detail.textContent = value;
      return [term, detail];
    }),
  );
}

async function showPage() {
  const doc = state.current;
  const canvas = $("page-canvas");
  const view = $("view");
  const damage = $("damage");
  const token = ++viewToken;
  const count = doc ? doc.pages.length : 0;
  for (const id of ["download-png", "download-pcx", "download-zip", "download-dcx"]) {
    $(id).disabled = count === 0;
  }
  $("previous-page").disabled = state.index <= 0;
  $("next-page").disabled = state.index >= count - 1;
  if (!count) {
    $("page-number").textContent = "No pages";
    renderFacts([]);
    damage.hidden = true;
    canvas.width = canvas.height = 1;
    state.shown = null;
    view.dataset.shown = "none";
    return;
  }
  const page = doc.pages[state.index];
  $("page-number").textContent = `Page ${state.index + 1} of ${count}`;
  renderFacts(factRows(page.facts, state.index, count));
  view.dataset.shown = "";
  view.setAttribute("aria-busy", "true");
  const result = await client.call("decode", { fileId: page.fileId, page: page.page });
  if (token !== viewToken) return;
  view.removeAttribute("aria-busy");
  if (!result.ok) {
    canvas.width = canvas.height = 1;
    state.shown = null;
    damage.hidden = false;
    damage.textContent = `Page ${state.index + 1} cannot be shown. ${failureText(result)}.`;
    $("download-png").disabled = true;
    view.dataset.shown = `failed ${doc.id}:${state.index + 1}`;
    return;
  }
  canvas.width = result.width;
  canvas.height = result.height;
  canvas
    .getContext("2d")
    .putImageData(new ImageData(result.rgba, result.width, result.height), 0, 0);
  state.shown = { width: result.width, height: result.height };
  canvas.setAttribute(
    "aria-label",
    `Page ${state.index + 1} of ${count}, ${result.width} × ${result.height} pixels`,
  );
  damage.hidden = !result.damaged;
  if (result.damaged) {
    damage.textContent =
      `This page is damaged${result.message ? ": " + result.message : ""}. ` +
      `Rows read: ${result.rowsRead} of ${result.height}; the rows after them are left blank.`;
  }
  applyZoom();
  view.dataset.shown = `${doc.id}:${state.index + 1}`;
}

function fitZoom() {
  const view = $("view");
  const { width, height } = state.shown;
  const ratio = window.devicePixelRatio || 1;
  const fit = Math.min((view.clientWidth - 8) / width, (view.clientHeight - 8) / height) * ratio;
  // Above 1, a whole number: pixel-exact.
  return fit >= 1 ? Math.min(Math.floor(fit), ZOOMS.at(-1)) : Math.max(fit, ZOOMS[0]);
}

function currentZoom() {
  return state.zoom === "fit" ? fitZoom() : state.zoom;
}

function applyZoom() {
  if (!state.shown) return;
  const canvas = $("page-canvas");
  const zoom = currentZoom();
  const ratio = window.devicePixelRatio || 1;
  // One page pixel is `zoom` device pixels.
  canvas.style.width = `${(state.shown.width * zoom) / ratio}px`;
  canvas.style.height = `${(state.shown.height * zoom) / ratio}px`;
  canvas.classList.toggle("pixelated", zoom >= 1);
  $("zoom-level").textContent =
    `${Math.round(zoom * 100)}%` + (state.zoom === "fit" ? " (fit)" : "");
}

function zoomBy(step) {
  if (!state.shown) return;
  const zoom = currentZoom();
  const next =
    step > 0
      ? ZOOMS.find((z) => z > zoom + 1e-9)
      : [...ZOOMS].reverse().find((z) => z < zoom - 1e-9);
  if (next === undefined) return;
  const view = $("view");
  // Keep the point at the centre of the view where it is.
  const cx = (view.scrollLeft + view.clientWidth / 2) / zoom;
  const cy = (view.scrollTop + view.clientHeight / 2) / zoom;
  state.zoom = next;
  applyZoom();
  view.scrollLeft = cx * next - view.clientWidth / 2;
  view.scrollTop = cy * next - view.clientHeight / 2;
}

function setZoom(zoom) {
  state.zoom = zoom;
  applyZoom();
}

function goTo(index) {
  const doc = state.current;
  if (!doc || index < 0 || index >= doc.pages.length || index === state.index) return;
  state.index = index;
  for (const item of $("thumbnails").children) {
    if (Number(item.dataset.index) === index) {
      item.setAttribute("aria-current", "page");
      item.scrollIntoView({ block: "nearest", inline: "nearest" });
    } else {
      item.removeAttribute("aria-current");
    }
  }
  showPage();
}

function wireView() {
  const view = $("view");
  $("previous-page").addEventListener("click", () => goTo(state.index - 1));
  $("next-page").addEventListener("click", () => goTo(state.index + 1));
  $("zoom-in").addEventListener("click", () => zoomBy(1));
  $("zoom-out").addEventListener("click", () => zoomBy(-1));
  $("zoom-fit").addEventListener("click", () => setZoom("fit"));
  $("zoom-actual").addEventListener("click", () => setZoom(1));
  window.addEventListener("resize", () => state.zoom === "fit" && applyZoom());

  let pan = null;
  view.addEventListener("pointerdown", (event) => {
    if (event.button !== 0) return;
    pan = { x: event.clientX, y: event.clientY, left: view.scrollLeft, top: view.scrollTop };
    view.setPointerCapture(event.pointerId);
    view.classList.add("panning");
  });
  view.addEventListener("pointermove", (event) => {
    if (!pan) return;
    view.scrollLeft = pan.left - (event.clientX - pan.x);
    view.scrollTop = pan.top - (event.clientY - pan.y);
  });
  const endPan = () => {
    pan = null;
    view.classList.remove("panning");
  };
  view.addEventListener("pointerup", endPan);
  view.addEventListener("pointercancel", endPan);
  view.addEventListener(
    "wheel",
    (event) => {
      if (!event.ctrlKey) return;
      event.preventDefault();
      zoomBy(event.deltaY < 0 ? 1 : -1);
    },
    { passive: false },
  );
  view.addEventListener("dblclick", () => setZoom(state.zoom === "fit" ? 1 : "fit"));

  document.addEventListener("keydown", (event) => {
    if (!state.current || event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.target.closest("input, select, textarea")) return;
    const pages = {
      ArrowRight: 1,
      ArrowDown: 1,
      PageDown: 1,
      ArrowLeft: -1,
      ArrowUp: -1,
      PageUp: -1,
    };
    if (event.shiftKey && event.key.startsWith("Arrow")) {
      const step = 48;
      const [dx, dy] = {
        ArrowLeft: [-step, 0],
        ArrowRight: [step, 0],
        ArrowUp: [0, -step],
        ArrowDown: [0, step],
      }[event.key];
      view.scrollBy(dx, dy);
    } else if (event.key in pages) {
      goTo(state.index + pages[event.key]);
    } else if (event.key === "Home") {
      goTo(0);
    } else if (event.key === "End") {
      goTo(state.current.pages.length - 1);
    } else if (event.key === "+" || event.key === "=") {
      zoomBy(1);
    } else if (event.key === "-" || event.key === "_") {
      zoomBy(-1);
    } else if (event.key === "0") {
      setZoom("fit");
    } else if (event.key === "1") {
      setZoom(1);
    } else {
      return;
    }
    event.preventDefault();
  });
}

// ---- downloads

function fail(result) {
  showError(failureText(result));
}

function pageName(doc, index, extension) {
  return `${baseName(doc.name)}-page${String(index + 1).padStart(3, "0")}.${extension}`;
}

async function downloadPng() {
  const doc = state.current;
  const index = state.index;
  $("page-canvas").toBlob((blob) => download(blob, pageName(doc, index, "png")), "image/png");
}

async function downloadPcx() {
  const doc = state.current;
  const page = doc.pages[state.index];
  const result = await client.call("pagePcx", { fileId: page.fileId, page: page.page });
  if (!result.ok) return fail(result);
  download(new Blob([result.bytes], { type: "image/x-pcx" }), pageName(doc, state.index, "pcx"));
}

async function downloadZip() {
  const doc = state.current;
  const entries = [];
  for (const [index, page] of doc.pages.entries()) {
    setStatus(`Making PNG ${index + 1} of ${doc.pages.length}…`);
    const result = await client.call("png", { fileId: page.fileId, page: page.page });
    if (!result.ok) {
      setStatus("");
      return fail({ ...result, message: `page ${index + 1}: ${result.message}` });
    }
    entries.push({ name: pageName(doc, index, "png"), bytes: result.bytes, crc: result.crc });
  }
  setStatus("");
  download(zipStored(entries), `${baseName(doc.name)}-pages.zip`);
}

// The document as one DCX: the file itself while it is an unedited DCX, else a rebuild of
// its pages.
async function dcxBytes(doc) {
  const step = (page) =>
    page.image
      ? { image: page.image, bits: page.bits, background: page.background }
      : { page: page.page };
  if (doc.fileId !== null && !doc.edited && doc.dcx) {
    return { ok: true, bytes: client.files.get(doc.fileId).bytes };
  }
  if (doc.fileId !== null) {
    return client.call("rebuild", { fileId: doc.fileId, steps: doc.pages.map(step) });
  }
  // A new DCX: its first image alone as a DCX, then the rest added to it.
  const [first, ...rest] = doc.pages;
  const start = await client.call("encode", {
    images: [first.image],
    bits: first.bits,
    dcx: true,
    background: first.background,
    name: doc.name,
  });
  if (!start.ok) return start;
  const fileId = addFile(start.bytes, doc.name);
  const result = await client.call("rebuild", { fileId, steps: [{ page: 1 }, ...rest.map(step)] });
  client.removeFile(fileId);
  return result;
}

async function downloadDcx() {
  const doc = state.current;
  setStatus("Making the DCX file…");
  const result = await dcxBytes(doc);
  setStatus("");
  if (!result.ok) return fail(result);
  const name = doc.name.toLowerCase().endsWith(".dcx") ? doc.name : `${baseName(doc.name)}.dcx`;
  download(new Blob([result.bytes], { type: "image/x-dcx" }), name);
}

// ---- files in: picker, drop, paste

function wireInputs() {
  $("open-files").addEventListener("change", (event) => {
    openFiles([...event.target.files]);
    event.target.value = "";
  });
  $("insert-images").addEventListener("change", (event) => {
    insertFiles([...event.target.files]);
    event.target.value = "";
  });
  $("documents").addEventListener("change", (event) => {
    const doc = state.documents.find((d) => d.id === Number(event.target.value));
    if (doc) select(doc, 0);
  });
  $("close-file").addEventListener("click", () => {
    const doc = state.current;
    state.documents = state.documents.filter((d) => d !== doc);
    for (const fileId of new Set([doc.fileId, ...doc.pages.map((p) => p.fileId)])) {
      if (fileId !== null) client.removeFile(fileId);
    }
    state.current = null;
    if (state.documents.length) select(state.documents[0], 0);
    else renderDocumentList();
  });
  document.addEventListener("dragover", (event) => {
    if (!event.dataTransfer.types.includes("Files")) return;
    event.preventDefault();
    document.body.classList.add("dragging");
  });
  document.addEventListener("dragleave", (event) => {
    if (event.relatedTarget === null) document.body.classList.remove("dragging");
  });
  document.addEventListener("drop", (event) => {
    event.preventDefault();
    document.body.classList.remove("dragging");
    openFiles([...event.dataTransfer.files]);
  });
  document.addEventListener("paste", (event) => {
    const files = [...(event.clipboardData?.files || [])];
    if (!files.length) return;
    event.preventDefault();
    openFiles(files);
  });
  $("download-png").addEventListener("click", downloadPng);
  $("download-pcx").addEventListener("click", downloadPcx);
  $("download-zip").addEventListener("click", downloadZip);
  $("download-dcx").addEventListener("click", downloadDcx);
}

async function sayBuild() {
  const answer = await client.call("about");
  $("build").textContent = answer.ok
    ? `Decoder: the filter in WebAssembly, ${answer.vector === "simd" ? "SIMD" : "portable"} build.`
    : `The decoder could not start: ${answer.message}`;
  document.documentElement.dataset.vector = answer.vector ?? "none";
}

wireInputs();
wireStrip();
wireView();
renderDocumentList();
sayBuild();
