// Says it is ready; its native component is started by the host before the frame.
window.addEventListener("message", (event) => {
  if (event.data?.type !== "vexa:init") return;
  document.getElementById("status").textContent = "已连接";
});
parent.postMessage({ type: "vexa:ready" }, "*");
