// A worker that answers as the page's worker does, for the client's tests: "hang" never
// answers, "break" answers as a worker whose module failed, anything else answers with this
// worker's own number and the file it was given.
const me = Math.random();
const files = new Map();
self.onmessage = ({ data }) => {
  if (data.op === "load") {
    files.set(data.fileId, data.name);
    return;
  }
  if (data.op === "hang") for (;;);
  if (data.op === "break") {
    self.postMessage({
      id: data.id,
      ok: false,
      kind: "other",
      message: "module failed",
      broken: true,
    });
    return;
  }
  self.postMessage({ id: data.id, ok: true, worker: me, name: files.get(data.fileId) ?? null });
};
