// The quality chooser: lists the formats Tolvane's check found for a media page and hands the
// page over with the one the user picks.
"use strict";

const api = globalThis.browser ?? globalThis.chrome;
const id = decodeURIComponent(location.hash.slice(1));

function size(bytes) {
  if (!(bytes > 0)) return "";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(unit ? 1 : 0)} ${units[unit]}`;
}

async function answer(quality) {
  document.querySelectorAll("button").forEach((b) => (b.disabled = true));
  await api.runtime.sendMessage({ kind: "tolvane-chosen", id, quality });
  window.close();
}

async function main() {
  const pending = (await api.storage.session.get(id))[id];
  if (!pending) {
    window.close();
    return;
  }
  document.getElementById("title").textContent = pending.title;
  const list = document.getElementById("formats");
  pending.formats.forEach((f, i) => {
    const b = document.createElement("button");
    b.dataset.quality = f.id;
    if (i === 0) b.className = "primary";
    b.textContent = f.label || f.id;
    const s = document.createElement("span");
    s.className = "size";
    s.textContent = size(Number(f.filesize));
    b.append(s);
    b.addEventListener("click", () => answer(f.id));
    list.append(b);
  });
  document.getElementById("cancel").addEventListener("click", () => answer(null));
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape") answer(null);
  });
  list.querySelector("button")?.focus();
}

main();
