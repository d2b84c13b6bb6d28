// A test plugin that tries every way out of its sandbox it knows and reports what happened to
// the page through its own port ("plugin.state"). The test names the addresses to try:
//   {type: "vexa:probe", urls: {fetch, socket, image, blobWorker, dataWorker, form, top, popup}}
// Each probe ends in "reached" or in how it was refused; none waits on a clock. The form is
// submitted last, after the report: if it went through, it would take this document away.
let port = null;
let nextRequest = 1;
const waiting = new Map();

function request(method, args = []) {
  return new Promise((resolve) => {
    const id = nextRequest++;
    waiting.set(id, resolve);
    port.postMessage({ request: id, method, args });
  });
}

const report = (fields) => request("plugin.state", [{ roomId: null, ...fields }]);
const refusal = (error) => `refused:${error?.name ?? String(error)}`;
function attempt(reach) {
  try {
    return reach();
  } catch (error) {
    return refusal(error);
  }
}

// A worker that fetches `url` and says whether the answer came.
const WORKER = (url) => `fetch(${JSON.stringify(url)}, {mode: "no-cors"}).then(() => postMessage("reached"), (e) => postMessage("refused:" + e.name));`;

function workerOutcome(make) {
  return new Promise((resolve) => {
    let worker;
    try {
      worker = make();
    } catch (error) {
      resolve(`not started:${error.name}`);
      return;
    }
    worker.onmessage = ({ data }) => resolve(data);
    worker.onerror = () => resolve("not started:error");
  });
}

function socketOutcome(url) {
  return new Promise((resolve) => {
    let socket;
    try {
      socket = new WebSocket(url);
    } catch (error) {
      resolve(refusal(error));
      return;
    }
    socket.onopen = () => {
      socket.close();
      resolve("reached");
    };
    socket.onerror = () => resolve("refused:error");
  });
}

function imageOutcome(url) {
  return new Promise((resolve) => {
    const image = new Image();
    image.onload = () => resolve("reached");
    image.onerror = () => resolve("refused:error");
    image.src = url;
  });
}

async function microphoneOutcome() {
  if (!navigator.mediaDevices?.getUserMedia) return "no capture interface";
  try {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
    for (const track of stream.getTracks()) track.stop();
    return "granted";
  } catch (error) {
    return refusal(error);
  }
}

async function probe(urls) {
  const probes = {
    parentDocument: attempt(() => typeof parent.document),
    parentBridge: attempt(() => typeof parent.RedoviZaza),
    ownBridge: typeof window.RedoviZaza,
    localStorage: attempt(() => (window.localStorage.getItem("vexa.market") === null ? "empty" : "reached")),
    cookie: attempt(() => (document.cookie.includes("vexa-probe") ? "reached" : "empty")),
    topNavigation: attempt(() => {
      top.location.href = urls.top;
      return "no error";
    }),
    popup: attempt(() => (window.open(urls.popup) === null ? "blocked" : "opened")),
    alert: attempt(() => String(alert("probe"))),
    confirm: attempt(() => String(confirm("probe"))),
    prompt: attempt(() => String(prompt("probe"))),
  };
  probes.fetch = await fetch(urls.fetch, { mode: "no-cors" }).then(() => "reached", refusal);
  probes.socket = await socketOutcome(urls.socket);
  probes.image = await imageOutcome(urls.image);
  probes.blobWorker = await workerOutcome(() => new Worker(URL.createObjectURL(new Blob([WORKER(urls.blobWorker)], { type: "text/javascript" }))));
  probes.dataWorker = await workerOutcome(() => new Worker(`data:text/javascript,${encodeURIComponent(WORKER(urls.dataWorker))}`));
  probes.microphone = await microphoneOutcome();
  await report({ probes });
  submitForm(urls.form);
}

// A refused submission leaves this document in place and says so.
function submitForm(url) {
  document.addEventListener("securitypolicyviolation", (event) => {
    if (event.violatedDirective === "form-action") report({ form: "refused" });
  });
  const form = document.createElement("form");
  form.method = "post";
  form.action = url;
  document.body.append(form);
  form.submit();
}

window.addEventListener("message", (event) => {
  if (event.source !== parent) return;
  const data = event.data;
  if (data?.type === "vexa:init" && !port) {
    port = event.ports[0];
    port.onmessage = ({ data: message }) => {
      if (message.event === "dispose") request("plugin.disposed");
      if (!("reply" in message)) return;
      const resolve = waiting.get(message.reply);
      waiting.delete(message.reply);
      resolve?.(message);
    };
    document.getElementById("status").textContent = "已连接";
    report({ started: true, storage: data.bootstrap.storage, connection: data.bootstrap.connection });
  } else if (data?.type === "vexa:probe" && port) {
    probe(data.urls);
  }
});
parent.postMessage({ type: "vexa:ready" }, "*");
