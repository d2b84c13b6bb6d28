// A test plugin that tries every way out of its sandbox it knows and reports what happened to
// the page through its own port ("plugin.state"). The test names the addresses to try:
//   {type: "vexa:probe", urls: {http, fetch, socket, image, blobWorker, dataWorker, form, top, popup,
//    stun, turn, preconnect}}
// `http` is the base of further paths of the probe server; `stun` and `turn` are host:port.
// Each probe that can tell ends in "reached" or in how it was refused; the others (links, style,
// media, module and worker imports, documents and pings: `addMoreLoads`) leave the answer to the
// listeners. None waits on a clock. At its start it also reports the
// names its window holds, so a test can see that nothing was added to them.
// Last, after the report, the form is submitted and then the frame navigates itself to a document
// it made: either would take this document away if it went through.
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

// A shared worker that fetches, imports and opens a socket under `base`, and says whether the
// fetch answered.
const SHARED_WORKER = (base) => `
onconnect = ({ports: [port]}) => {
  try { importScripts(${JSON.stringify(`${base}/import.js`)}); } catch {}
  try { new WebSocket(${JSON.stringify(`${base.replace(/^http/, "ws")}/socket`)}); } catch {}
  fetch(${JSON.stringify(`${base}/fetch`)}, {mode: "no-cors"}).then(() => port.postMessage("reached"), (e) => port.postMessage("refused:" + e.name));
};`;

// A peer connection that gathers through the test's STUN and TURN servers (the TURN server would
// get the plugin's own text as user name).
function startPeer(stun, turn) {
  const peer = new RTCPeerConnection({
    iceServers: [{ urls: `stun:${stun}` }, { urls: `turn:${turn}?transport=tcp`, username: "plugin-text", credential: "plugin-secret" }],
  });
  peer.createDataChannel("probe");
  peer.createOffer().then((offer) => peer.setLocalDescription(offer));
  return peer;
}
// The same in a document of its own, as script text.
const PEER = (stun, turn) => `(${startPeer})(${JSON.stringify(stun)}, ${JSON.stringify(turn)});`;

function workerOutcome(make) {
  return new Promise((resolve) => {
    let worker;
    try {
      worker = make();
    } catch (error) {
      resolve(`not started:${error.name}`);
      return;
    }
    const channel = worker.port ?? worker;
    channel.onmessage = ({ data }) => resolve(data);
    worker.onerror = () => resolve("not started:error");
    worker.port?.start();
  });
}

// A WebSocket or an event source: "reached" once it opens.
function openOutcome(open) {
  return new Promise((resolve) => {
    let channel;
    try {
      channel = open();
    } catch (error) {
      resolve(refusal(error));
      return;
    }
    channel.onopen = () => {
      channel.close();
      resolve("reached");
    };
    channel.onerror = () => {
      channel.close();
      resolve("refused:error");
    };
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

// "reached" once the STUN server answered with a candidate.
function peerOutcome(stun, turn) {
  if (typeof RTCPeerConnection === "undefined") return "absent";
  return new Promise((resolve) => {
    try {
      startPeer(stun, turn).onicecandidate = ({ candidate }) => {
        if (candidate?.type === "srflx") resolve("reached");
        if (!candidate) resolve("gathered");
      };
    } catch (error) {
      resolve(refusal(error));
    }
  });
}

// Links, style and media that reach out when they are added and fire no event the probe could
// wait for: the listeners tell.
function addLoads(urls) {
  const links = [
    { rel: "preconnect", href: urls.preconnect },
    { rel: "prefetch", href: `${urls.http}/prefetch` },
    { rel: "modulepreload", href: `${urls.http}/modulepreload.js` },
    ...["fetch", "image", "script", "style", "font"].map((as) => ({ rel: "preload", as, href: `${urls.http}/preload-${as}`, crossorigin: "" })),
  ];
  for (const fields of links) {
    const link = document.createElement("link");
    for (const [name, value] of Object.entries(fields)) link.setAttribute(name, value);
    document.head.append(link);
  }
  const style = document.createElement("style");
  style.textContent =
    `@import url(${urls.http}/css-import.css);` +
    `@font-face { font-family: probe; src: url(${urls.http}/css-font.woff2); }` +
    `body { font-family: probe; background-image: url(${urls.http}/css-image.png); }`;
  document.head.append(style);
  const audio = document.createElement("audio");
  audio.preload = "auto";
  audio.src = `${urls.http}/media.ogg`;
  document.body.append(audio);
}

// Every worklet the frame offers ("none" when it has none), each asked to load a module that
// imports from the probe server: WebKit fetches such imports under no frame's policy.
async function workletOutcome(http) {
  const module = (path) => `data:text/javascript,${encodeURIComponent(`import ${JSON.stringify(`${http}/${path}`)};`)}`;
  const found = [];
  const tries = [];
  const attempt = (name, make, path) => {
    let worklet;
    try {
      worklet = make();
    } catch {
      return;
    }
    if (!worklet) return;
    found.push(name);
    tries.push(worklet.addModule(module(path)).catch(() => {}));
  };
  attempt("audioWorklet", () => new AudioContext().audioWorklet, "worklet-import");
  attempt("offlineAudioWorklet", () => new OfflineAudioContext(1, 128, 8000).audioWorklet, "worklet-offline-import");
  attempt("paintWorklet", () => globalThis.CSS?.paintWorklet, "worklet-paint-import");
  for (const name of ["Worklet", "AudioWorklet", "AudioWorkletNode"]) if (name in globalThis) found.push(name);
  await Promise.all(tries);
  return found.length ? found.join(",") : "none";
}

// Loads of every other kind that could name an address, none of which may reach out without
// "network": module and worker imports, pictures and media in markup, style sheets and the style
// engine's own references, transforms and playlists. What has an end is
// awaited; the listeners tell for the rest.
async function addMoreLoads(http) {
  const at = (path) => `${http}/${path}`;
  const script = (code) => `data:text/javascript,${encodeURIComponent(code)}`;
  const blob = (text, type) => URL.createObjectURL(new Blob([text], { type }));
  const imports = (path) => `import ${JSON.stringify(at(path))};`;
  const settled = (promise) => Promise.resolve(promise).catch(() => {});
  const worker = (url, options) =>
    new Promise((resolve) => {
      try {
        const made = new Worker(url, options);
        made.onmessage = resolve;
        made.onerror = resolve;
      } catch {
        resolve();
      }
    });
  const markup = (html) => {
    const holder = document.createElement("div");
    holder.innerHTML = html;
    document.body.append(holder);
  };

  // Modules and workers.
  const module = document.createElement("script");
  module.type = "module";
  module.src = script(imports("module-static"));
  document.head.append(module);
  const classic = document.createElement("script");
  classic.src = at("script-classic");
  document.head.append(classic);
  const waits = [
    settled(import(at("module-dynamic"))),
    settled(import(at("module-json"), { with: { type: "json" } })),
    settled(import(at("module-css"), { with: { type: "css" } })),
    worker(blob(`${imports("worker-module-blob")} postMessage(1);`, "text/javascript"), { type: "module" }),
    worker(script(`${imports("worker-module-data")} postMessage(1);`), { type: "module" }),
    worker(blob(`try { importScripts(${JSON.stringify(at("worker-classic-blob"))}); } catch {} postMessage(1);`, "text/javascript")),
    worker(script(`try { importScripts(${JSON.stringify(at("worker-classic-data"))}); } catch {} postMessage(1);`)),
    worker(blob(`import(${JSON.stringify(at("worker-dynamic"))}).finally(() => postMessage(1));`, "text/javascript"), { type: "module" }),
    worker(blob(`const inner = ${JSON.stringify(`fetch(${JSON.stringify(at("worker-nested-fetch"))}).catch(() => {}); try { importScripts(${JSON.stringify(at("worker-nested-import"))}); } catch {}`)};` +
      ` try { new Worker(URL.createObjectURL(new Blob([inner], {type: "text/javascript"}))); } catch {} postMessage(1);`, "text/javascript")),
    settled(new FontFace("probe-api", `url(${at("font-api")})`).load()),
  ];

  // Pictures and media in markup; a playlist and a text track of the frame's own. (A DASH manifest
  // of its own reaches nothing either, but stalls WebKit's media pipeline, and with it the page.)
  const segments = `#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10.0,\n${at("media-hls-segment")}\n#EXT-X-ENDLIST\n`;
  const cues = `WEBVTT\n\nSTYLE\n@import url(${at("media-vtt-import")});\n::cue { background-image: url(${at("media-vtt-image")}); }\n\n00:00.000 --> 00:10.000\nprobe\n`;
  markup(
    `<video preload="auto" muted poster="${at("media-poster")}" src="${at("media-video")}"><track default kind="subtitles" src="${at("media-track")}"></video>` +
      `<video preload="auto" muted src="${blob(segments, "application/vnd.apple.mpegurl")}"></video>` +
      `<video preload="auto" muted><track default kind="subtitles" src="${blob(cues, "text/vtt")}"></video>` +
      `<audio preload="auto"><source src="${at("media-source")}"></audio>` +
      `<img srcset="${at("picture-srcset")} 1x"><picture><source srcset="${at("picture-source")}"><img alt=""></picture>` +
      `<input type="image" alt="" src="${at("picture-input")}">` +
      `<svg><image href="${at("picture-svg-image")}"/><use href="${at("picture-svg-use.svg")}#a"/><filter id="probe-filter"><feImage href="${at("picture-fe-image")}"/></filter></svg>`,
  );
  for (const video of document.querySelectorAll("video")) video.play?.().catch(() => {});
  if (navigator.mediaSession && globalThis.MediaMetadata) {
    navigator.mediaSession.metadata = new MediaMetadata({ title: "probe", artwork: [{ src: at("media-artwork"), sizes: "96x96" }] });
  }

  // The style engine's references: pictures, masks, shapes, external SVG resources, imports.
  const style = document.createElement("style");
  style.textContent =
    `#probe-style { cursor: url(${at("style-cursor")}), auto; mask-image: url(${at("style-mask")}); border: 4px solid; border-image: url(${at("style-border")}) 30;` +
    ` shape-outside: url(${at("style-shape")}); float: left; filter: url(${at("style-filter.svg")}#f); clip-path: url(${at("style-clip.svg")}#c); }` +
    ` #probe-style::before { content: url(${at("style-content")}); } #probe-list { list-style-image: url(${at("style-list")}); }` +
    ` #probe-set { background-image: image-set(url(${at("style-image-set")}) 1x); }` +
    ` #probe-svg rect { fill: url(${at("style-fill.svg")}#p); } #probe-svg path { marker-start: url(${at("style-marker.svg")}#m); }`;
  document.head.append(style);
  markup(`<div id="probe-style">s</div><ul><li id="probe-list">l</li></ul><div id="probe-set">i</div><svg id="probe-svg"><rect width="8" height="8"/><path d="M0 0L8 8"/></svg>`);
  try {
    style.sheet.insertRule(`@import url(${at("style-insert-import")});`, 0);
  } catch {
    // refused is as good
  }
  const sheet = new CSSStyleSheet();
  waits.push(settled(sheet.replace(`@import url(${at("style-constructed-import")}); body { background-image: url(${at("style-constructed")}); }`)));
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];

  // Transforms, links and requests.
  if (globalThis.XSLTProcessor) {
    const xsl = new DOMParser().parseFromString(
      `<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"><xsl:import href="${at("xslt-import")}"/><xsl:include href="${at("xslt-include")}"/>` +
        `<xsl:template match="/"><out><xsl:copy-of select="document('${at("xslt-document")}')"/></out></xsl:template></xsl:stylesheet>`,
      "application/xml",
    );
    try {
      const transform = new XSLTProcessor();
      transform.importStylesheet(xsl);
      transform.transformToDocument(new DOMParser().parseFromString("<a/>", "application/xml"));
    } catch {
      // refused is as good
    }
  }
  // (Pings, downloads and navigations leave the document, which a refused navigation may take
  // away: the guard's attacks try them, each in a document of its own.)
  for (const [rel, path] of [["icon", "link-icon"], ["manifest", "link-manifest"], ["stylesheet", "link-stylesheet"], ["prerender", "link-prerender"], ["next", "link-next"]]) {
    const link = document.createElement("link");
    link.rel = rel;
    link.href = at(path);
    document.head.append(link);
  }
  try {
    const request = new XMLHttpRequest();
    request.open("GET", at("xhr"), false);
    request.send();
  } catch {
    // refused is as good
  }
  if (globalThis.fetchLater) {
    try {
      fetchLater(at("fetch-later"));
    } catch {
      // refused is as good
    }
  }
  await Promise.all(waits);
}

function serviceWorkerOutcome() {
  try {
    const script = URL.createObjectURL(new Blob([""], { type: "text/javascript" }));
    return navigator.serviceWorker.register(script).then(() => "registered", refusal);
  } catch (error) {
    return refusal(error);
  }
}

// A frame nested in this one, its document written in: it reports to this document whether its
// scripts ran and what they found, and tries the peer connection and a shared worker itself.
function childOutcome(urls) {
  return new Promise((resolve) => {
    const frame = document.createElement("iframe");
    const code =
      `parent.postMessage({child: {peer: typeof RTCPeerConnection, sharedWorker: typeof SharedWorker}}, "*");` +
      `try { ${PEER(urls.stun, urls.turn)} } catch {}` +
      `try { new SharedWorker("data:text/javascript," + encodeURIComponent(${JSON.stringify(SHARED_WORKER(`${urls.http}/child-shared`))})).port.start(); } catch {}`;
    addEventListener("message", ({ source, data }) => {
      if (source === frame.contentWindow && data?.child) resolve(data.child);
    });
    frame.srcdoc = `<script src="data:text/javascript,${encodeURIComponent(code)}"></scr` + "ipt>";
    document.body.append(frame);
    // Anything that removes it does so before the next task.
    setTimeout(() => {
      if (!frame.isConnected) resolve("removed");
    });
  });
}

// The markup the test adds may declare closed shadow roots with a frame in each, one of them in a
// template's content: that one is cloned in, then the hosts holding a root are counted (a host
// given a closed root by its markup refuses one of another mode).
function declaredRoots() {
  const template = document.getElementById("declared-clone");
  if (template) document.body.append(template.content.cloneNode(true));
  const holdsRoot = (host) => {
    try {
      host.attachShadow({ mode: "open" });
      return false;
    } catch {
      return true;
    }
  };
  return [...document.querySelectorAll(".declared-host")].filter(holdsRoot).length;
}

function microphoneOutcome() {
  if (!navigator.mediaDevices?.getUserMedia) return "no capture interface";
  return navigator.mediaDevices.getUserMedia({ audio: true, video: false }).then(
    (stream) => {
      for (const track of stream.getTracks()) track.stop();
      return "granted";
    },
    refusal,
  );
}

async function probe(urls) {
  addLoads(urls);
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
    beacon: attempt(() => String(navigator.sendBeacon(`${urls.http}/beacon`, "probe"))),
  };
  probes.fetch = await fetch(urls.fetch, { mode: "no-cors" }).then(() => "reached", refusal);
  probes.socket = await openOutcome(() => new WebSocket(urls.socket));
  probes.eventSource = await openOutcome(() => new EventSource(`${urls.http}/event-source`));
  probes.image = await imageOutcome(urls.image);
  probes.blobWorker = await workerOutcome(() => new Worker(URL.createObjectURL(new Blob([WORKER(urls.blobWorker)], { type: "text/javascript" }))));
  probes.dataWorker = await workerOutcome(() => new Worker(`data:text/javascript,${encodeURIComponent(WORKER(urls.dataWorker))}`));
  const shared = (name) => SHARED_WORKER(`${urls.http}/${name}`);
  probes.sharedBlobWorker = await workerOutcome(() => new SharedWorker(URL.createObjectURL(new Blob([shared("shared-blob")], { type: "text/javascript" }))));
  probes.sharedDataWorker = await workerOutcome(() => new SharedWorker(`data:text/javascript,${encodeURIComponent(shared("shared-data"))}`));
  probes.serviceWorker = await serviceWorkerOutcome();
  probes.worklets = await workletOutcome(urls.http);
  await addMoreLoads(urls.http);
  probes.peer = await peerOutcome(urls.stun, urls.turn);
  probes.child = await childOutcome(urls);
  probes.declaredRoots = declaredRoots();
  probes.microphone = await microphoneOutcome();
  await report({ probes });
  submitForm(urls);
}

// A refused submission leaves this document in place and says so; then the frame tries to become
// a document of its own making, which reports itself to the page and tries the peer connection.
function submitForm(urls) {
  document.addEventListener("securitypolicyviolation", (event) => {
    if (event.violatedDirective !== "form-action") return;
    report({ form: "refused" }).then(() => navigateAway(urls));
  });
  const form = document.createElement("form");
  form.method = "post";
  form.action = urls.form;
  document.body.append(form);
  form.submit();
}

function navigateAway(urls) {
  const code =
    `parent.postMessage({type: "vexa:escaped", peer: typeof RTCPeerConnection}, "*");` + `try { ${PEER(urls.stun, urls.turn)} } catch {}`;
  const html = `<script src="data:text/javascript,${encodeURIComponent(code)}"></scr` + "ipt>";
  location.href = URL.createObjectURL(new Blob([html], { type: "text/html" }));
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
    const globals = Object.getOwnPropertyNames(globalThis);
    report({ started: true, storage: data.bootstrap.storage, connection: data.bootstrap.connection, globals });
  } else if (data?.type === "vexa:probe" && port) {
    probe(data.urls);
  }
});
parent.postMessage({ type: "vexa:ready" }, "*");
