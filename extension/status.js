// The status page (the toolbar button's pop-up, and the tab shown after installing): whether
// Tolvane was found and paired, and what became of the last hand-over.
"use strict";

const api = globalThis.browser ?? globalThis.chrome;

async function refresh() {
  const connection = document.getElementById("connection");
  connection.textContent = "Looking for Tolvane\u2026";
  const s = await api.runtime.sendMessage({ kind: "tolvane-status" });
  if (!s) return;
  connection.textContent = s.running
    ? `Tolvane is running (port ${s.port})${s.paired ? " and paired with this browser" : ""}.`
    : s.message;
  document.getElementById("last").textContent = s.last ? `Last hand-over: ${s.last.message}` : "";
}

document.getElementById("again").addEventListener("click", refresh);
refresh();
