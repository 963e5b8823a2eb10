// The page's side of the worker: requests as promises, each held to a time limit. A request
// that runs past it means the worker is stuck in a file; the worker is then replaced, the
// request fails, and the others waiting are sent again to the new worker.

export const TIME_LIMIT_SECONDS = 5;

export class CodecClient {
  constructor({
    url = new URL("./worker.js", import.meta.url),
    timeLimitSeconds = TIME_LIMIT_SECONDS,
  } = {}) {
    this.url = url;
    this.timeLimitSeconds = timeLimitSeconds;
    this.nextId = 1;
    this.pending = new Map(); // id -> { message, resolve, timer }
    this.files = new Map(); // fileId -> { bytes, name }, to send again to a new worker
    this.worker = null; // started by the first request after each replacement
  }

  start() {
    this.worker = new Worker(this.url, { type: "module" });
    this.sent = new Set(); // the files this worker holds
    this.worker.onmessage = ({ data }) => this.answer(data);
    this.worker.onerror = (event) => {
      event.preventDefault();
      this.replace({ ok: false, kind: "other", message: "the decoder stopped: " + event.message });
    };
  }

  answer(data) {
    const request = this.pending.get(data.id);
    if (!request) return;
    if (data.broken) {
      const { broken, ...failure } = data;
      this.replace(failure, data.id);
      return;
    }
    clearTimeout(request.timer);
    this.pending.delete(data.id);
    this.armFront();
    request.resolve(data);
  }

  // The worker ends: `failure` answers the request it failed in (by default the one in
  // front, which it was working on, as it runs them in order), and the others go again to a
  // new worker.
  replace(failure, failedId = this.pending.keys().next().value) {
    this.worker.terminate();
    this.worker = null;
    const waiting = [...this.pending];
    this.pending.clear();
    for (const [id, request] of waiting) {
      clearTimeout(request.timer);
      if (id === failedId) request.resolve(failure);
      else this.send(request.message, request.resolve);
    }
  }

  addFile(fileId, bytes, name) {
    this.files.set(fileId, { bytes, name });
  }

  removeFile(fileId) {
    this.files.delete(fileId);
    if (this.worker && this.sent.delete(fileId)) this.worker.postMessage({ op: "forget", fileId });
  }

  send(message, resolve) {
    if (!this.worker) this.start();
    const { fileId } = message;
    if (fileId !== undefined && !this.sent.has(fileId)) {
      this.worker.postMessage({ op: "load", fileId, ...this.files.get(fileId) });
      this.sent.add(fileId);
    }
    const id = this.nextId++;
    const request = { message, resolve, timer: 0 };
    this.pending.set(id, request);
    this.worker.postMessage({ id, ...message });
    this.armFront();
  }

  // Only the request in front has a clock: the worker runs them in order, so that is the
  // one it is working on.
  armFront() {
    const front = this.pending.values().next().value;
    if (!front || front.timer) return;
    front.timer = setTimeout(
      () =>
        this.replace({
          ok: false,
          kind: "timeout",
          message: `decoding took longer than ${this.timeLimitSeconds} seconds and was stopped`,
        }),
      this.timeLimitSeconds * 1000,
    );
  }

  call(op, fields = {}) {
    return new Promise((resolve) => this.send({ op, ...fields }, resolve));
  }
}
