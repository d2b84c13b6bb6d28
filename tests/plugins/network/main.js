// Says it is ready; the "network" permission is what this plugin is for.
window.addEventListener("message", (event) => {
  if (event.data?.type !== "vexa:init") return;
  document.getElementById("status").textContent = "已连接";
});
parent.postMessage({ type: "vexa:ready" }, "*");
