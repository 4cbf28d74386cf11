// Tolvane Download Helper: finds the Tolvane program on its loopback port, pairs with it by
// itself and hands links, media and pages over to it from the context menu, together with
// the page as referer, the browser's user agent and the cookies of the link's site.
"use strict";

const APP = "Tolvane";
const PORTS = Array.from({ length: 10 }, (_, i) => 17865 + i);
const MENU_ID = "tolvane-download";
const QUICK_MS = 2000; // /ping, /pair and /add answer at once
const FORMATS_MS = 100000; // a format probe may take up to 90 s

const base = (port) => `http://127.0.0.1:${port}`;

async function request(url, init = {}, timeout = QUICK_MS) {
  const r = await fetch(url, { ...init, cache: "no-store", signal: AbortSignal.timeout(timeout) });
  let body = null;
  try {
    body = await r.json();
  } catch (_) {
    // not JSON: the status alone speaks
  }
  return { status: r.status, body };
}

async function isTolvane(port) {
  try {
    const { status, body } = await request(`${base(port)}/ping`);
    return status === 200 && body !== null && body.ok === true && body.app === APP;
  } catch (_) {
    return false;
  }
}

// The port Tolvane answers on: the one found last time first, then the range in order.
async function findApp() {
  const { port } = await chrome.storage.local.get("port");
  const order = PORTS.includes(port) ? [port, ...PORTS.filter((p) => p !== port)] : PORTS;
  for (const p of order) {
    if (await isTolvane(p)) {
      if (p !== port) await chrome.storage.local.set({ port: p });
      return p;
    }
  }
  throw new Error("Tolvane is not running");
}

async function pair(port) {
  const { status, body } = await request(`${base(port)}/pair`);
  if (status !== 200 || !body || body.ok !== true || body.app !== APP || typeof body.token !== "string" || !body.token) {
    throw new Error("Tolvane refused to pair");
  }
  await chrome.storage.local.set({ token: body.token, port });
  return body.token;
}

// A request with the pairing token; a refusal (a new token after a reinstall) pairs again once.
async function call(path, init = {}, timeout = QUICK_MS) {
  const port = await findApp();
  let { token } = await chrome.storage.local.get("token");
  if (!token) token = await pair(port);
  for (let attempt = 0; ; attempt++) {
    const headers = { ...(init.headers || {}), "X-Token": token };
    const reply = await request(`${base(port)}${path}`, { ...init, headers }, timeout);
    if (reply.status !== 403 || attempt > 0) return reply;
    token = await pair(port);
  }
}

// The cookies the browser would send to `url`, as cookie records.
async function cookiesFor(url) {
  try {
    const found = await chrome.cookies.getAll({ url });
    return found.map((c) => ({
      name: c.name,
      value: c.value,
      domain: c.domain,
      path: c.path,
      secure: c.secure,
      expires: c.session ? 0 : c.expirationDate || 0,
    }));
  } catch (_) {
    return [];
  }
}

// "youtube" or "hls" for links the program hands to its video engine; null otherwise.
function mediaType(url) {
  let u;
  try {
    u = new URL(url);
  } catch (_) {
    return null;
  }
  const host = u.hostname.replace(/^(www|m|music)\./, "");
  if (host === "youtu.be") return "youtube";
  if (host === "youtube.com" && (u.pathname === "/watch" || /^\/(shorts|live|embed)\//.test(u.pathname))) return "youtube";
  if (/\.m3u8$/i.test(u.pathname)) return "hls";
  return null;
}

// The first (best) quality a media page offers, or null when it offers none.
async function chooseQuality(url, pageUrl, cookieHeader) {
  try {
    const headers = { "X-TOLV-UA": navigator.userAgent };
    if (cookieHeader) headers["X-TOLV-Cookie"] = cookieHeader;
    if (pageUrl) headers["X-TOLV-Referer"] = pageUrl;
    const { status, body } = await call(`/formats?url=${encodeURIComponent(url)}`, { headers }, FORMATS_MS);
    if (status === 200 && body && body.ok === true && Array.isArray(body.formats) && body.formats.length) {
      return String(body.formats[0].id || "best");
    }
  } catch (_) {
    // no menu: the program takes the best
  }
  return null;
}

// Hands one download over. `type` says what was clicked: "link", "media" (a video or audio
// element) or "page"; a job type ("auto", "http", "youtube", "hls") is passed on as it is.
// Resolves to the program's reply to POST /add, or {ok: false, error} when it was not reached.
async function handOver({ url, pageUrl = "", type = "link" } = {}) {
  let target = url || pageUrl;
  // A player fed by script (blob: or data:) has no link of its own: the page is the download.
  if (!/^https?:/i.test(target) && /^https?:/i.test(pageUrl)) target = pageUrl;
  if (!/^https?:/i.test(target)) throw new Error("nothing to download here");

  let jobType = ["auto", "http", "youtube", "hls"].includes(type) ? type : mediaType(target) || "auto";
  const cookies = await cookiesFor(target);
  const cookieHeader = cookies.map((c) => `${c.name}=${c.value}`).join("; ");
  const headers = { "User-Agent": navigator.userAgent };
  if (pageUrl) headers.Referer = pageUrl;
  if (cookieHeader) headers.Cookie = cookieHeader;

  let quality = "best";
  const mediaPage = jobType === "youtube" || jobType === "hls" || type === "page" || type === "media";
  if (mediaPage) {
    const chosen = await chooseQuality(target, pageUrl, cookieHeader);
    if (chosen) {
      quality = chosen;
      if (jobType === "auto" && type === "page") jobType = "youtube";
    }
  }
  const body = { url: target, quality, type: jobType, headers, cookies };
  const reply = await call("/add", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  return reply.body || { ok: false, error: `HTTP ${reply.status}` };
}

// The one entry point of a hand-over: the context menu calls it, and so can anything driving
// the extension (a test calls exactly what a click does).
self.tolvaneHandOver = async (args) => {
  try {
    return await handOver(args);
  } catch (e) {
    console.warn("Tolvane hand-over failed:", e);
    return { ok: false, error: String((e && e.message) || e) };
  }
};

// Pairs ahead of the first click, so a click needs one request only.
self.tolvanePair = async () => {
  try {
    await chrome.storage.local.remove("token");
    const port = await findApp();
    await pair(port);
    return { ok: true, port };
  } catch (e) {
    return { ok: false, error: String((e && e.message) || e) };
  }
};

function createMenu() {
  chrome.contextMenus.removeAll(() => {
    chrome.contextMenus.create({
      id: MENU_ID,
      title: "Download with Tolvane",
      contexts: ["link", "video", "audio", "page"],
    });
  });
}

chrome.runtime.onInstalled.addListener(() => {
  createMenu();
  self.tolvanePair();
});
chrome.runtime.onStartup.addListener(() => {
  self.tolvanePair();
});

chrome.contextMenus.onClicked.addListener((info, tab) => {
  if (info.menuItemId !== MENU_ID) return;
  const pageUrl = info.pageUrl || (tab && tab.url) || "";
  if (info.linkUrl) self.tolvaneHandOver({ url: info.linkUrl, pageUrl, type: "link" });
  else if (info.srcUrl && (info.mediaType === "video" || info.mediaType === "audio"))
    self.tolvaneHandOver({ url: info.srcUrl, pageUrl, type: "media" });
  else self.tolvaneHandOver({ url: pageUrl, pageUrl, type: "page" });
});
