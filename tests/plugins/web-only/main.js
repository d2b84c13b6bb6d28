// Says it is ready and shows that the host answered.
const status = document.getElementById("status");
window.addEventListener("message", (event) => {
  if (event.data?.type !== "vexa:init") return;
  status.textContent = "已连接";
});
parent.postMessage({ type: "vexa:ready" }, "*");
