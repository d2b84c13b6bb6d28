// A package download in a plain browser, resumed where it stopped, also after the page was closed.
// Checkpoints are named by the file's SHA-256 from the signed release, so saved bytes can only be
// resumed into the file they came from; nothing is returned before every declared byte arrived.

const REQUEST_LIMIT_MS = 150000;
const CHECKPOINT_BYTES = 524288;
const CHECKPOINT_MS = 500;
const STATE = "state";
const CONTENT_RANGE = /^bytes ([0-9]+)-([0-9]+)\/([0-9]+)$/;

function cancel(stream) {
  stream?.cancel().catch(() => {});
}

export async function downloadPackage(url, artifact, store, progress = () => {}) {
  const key = `partial:${artifact.sha256}`;
  const { size } = artifact;
  const saved = await store.get(STATE, key);
  // Bytes already held: a prefix of the file, kept as one Blob.
  let held = saved instanceof Blob && saved.size <= size ? saved : null;
  let count = held ? held.size : 0;
  progress(count, size);
  if (count === size) return new TextDecoder().decode(await held.arrayBuffer());

  const headers = count > 0 ? { Range: `bytes=${count}-` } : {};
  const response = await fetch(url, { cache: "no-store", redirect: "error", signal: AbortSignal.timeout(REQUEST_LIMIT_MS), headers });
  if (response.status === 206) {
    const range = CONTENT_RANGE.exec(response.headers.get("content-range") ?? "");
    if (!range || Number(range[1]) !== count || Number(range[2]) !== size - 1 || Number(range[3]) !== size) {
      cancel(response.body);
      await store.put(STATE, key, null);
      throw new Error("插件续传范围无效，请重试");
    }
  } else if (response.status === 200) {
    // The whole file again: the held bytes go, and the next checkpoint replaces the stored ones.
    held = null;
    count = 0;
  } else {
    cancel(response.body);
    throw new Error(`插件下载失败：${response.status}，重试可继续下载`);
  }
  if (Number(response.headers.get("content-length") ?? 0) > size - count) {
    cancel(response.body);
    throw new Error("插件文件大小异常");
  }

  let pending = [];
  let pendingBytes = 0;
  let invalid = false;
  let checkpointAt = performance.now();
  const checkpoint = async () => {
    held = new Blob(held ? [held, ...pending] : pending);
    pending = [];
    pendingBytes = 0;
    await store.put(STATE, key, held);
    checkpointAt = performance.now();
  };

  const reader = response.body.getReader();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (count + value.byteLength > size) {
        invalid = true;
        throw new Error("插件文件超过声明大小");
      }
      pending.push(value);
      count += value.byteLength;
      pendingBytes += value.byteLength;
      progress(count, size);
      if (pendingBytes >= CHECKPOINT_BYTES || performance.now() - checkpointAt > CHECKPOINT_MS) await checkpoint();
    }
  } finally {
    await reader.cancel().catch(() => {});
    // Bytes that arrived before a failure are kept for the next attempt; too many bytes are not.
    if (invalid) await store.put(STATE, key, null);
    else if (pending.length) await checkpoint();
  }
  if (count !== size) throw new Error("插件下载中断，重试可继续下载");
  return new TextDecoder("utf-8", { fatal: true }).decode(await held.arrayBuffer());
}
