// Entry module of the page.
const status = document.getElementById("status");
if (status) status.textContent = "维克萨房间";
