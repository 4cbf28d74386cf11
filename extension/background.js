// Tolvane Download Helper: finds the Tolvane program on its loopback port, pairs with it by
// itself and hands links, files, media and pages over to it from the context menu, together
// with the page as referer, the browser's user agent and the cookies of the link's site.
// The same file runs as Chromium's service worker and as Firefox's background script.
// README.md says what is handed over as a file and what as media, and with which fields.
"use strict";

const api = globalThis.browser ?? globalThis.chrome;

const APP = "Tolvane";
const PORTS = Array.from({ length: 10 }, (_, i) => 17865 + i);
const MENU_ID = "tolvane-download";
const QUICK_MS = 2000; // /ping, /pair and /add answer at once
const CHECK_MS = 8000; // asking the link's server what it answers
const FORMATS_MS = 100000; // a format probe may take up to 90 s
const DONE_BADGE_MS = 10000; // how long "handed over" stays on the button
// Firefox ends a background idle for 30 s, and a request still waiting for its answer does not
// count as work there; an extension call this often keeps it up through a format check.
const KEEP_AWAKE_MS = 5000;

// The address bar's view of web pages; everything else names a file.
const PAGE_EXT = new Set([".asp", ".aspx", ".cfm", ".do", ".htm", ".html", ".jsp", ".php", ".xhtml"]);
const HLS_TYPES = new Set(["application/vnd.apple.mpegurl", "application/x-mpegurl", "audio/mpegurl", "audio/x-mpegurl"]);
const PAGE_TYPES = new Set(["text/html", "application/xhtml+xml"]);

const TEXT = {
  notRunning:
    "Tolvane is not running. Start Tolvane (from the Start menu, the desktop or your applications menu), " +
    "then try again. If it is running, turn on \u201cEnable browser-extension bridge\u201d in its Options.",
  nothing: "There is nothing Tolvane can download here: only http and https links can be handed over.",
  noVideo: "Tolvane found no video on this page. To download a file, right-click its link.",
  checking: "Tolvane is checking the page for video\u2026",
  choosing: "Choose a quality in the Tolvane window.",
  cancelled: "Nothing was handed over: no quality was chosen.",
};

const BADGE = {
  checking: ["\u2026", "#3d8bff"],
  choosing: ["?", "#3d8bff"],
  done: ["\u2713", "#2ecc71"],
  off: ["OFF", "#7a8699"],
  refused: ["!", "#e74c3c"],
  nothing: ["\u2013", "#ff9f43"],
  cancelled: ["", "#7a8699"],
};

const base = (port) => `http://127.0.0.1:${port}`;
const isHttp = (url) => /^https?:\/\//i.test(url || "");

// A failure the user is told about: `state` picks the badge, `message` is the text.
class Outcome extends Error {
  constructor(state, message) {
    super(message);
    this.state = state;
  }
}

// ---- the bridge ------------------------------------------------------------------------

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
  const { port } = await api.storage.local.get("port");
  const order = PORTS.includes(port) ? [port, ...PORTS.filter((p) => p !== port)] : PORTS;
  for (const p of order) {
    if (await isTolvane(p)) {
      if (p !== port) await api.storage.local.set({ port: p });
      return p;
    }
  }
  throw new Outcome("off", TEXT.notRunning);
}

async function pair(port) {
  const { status, body } = await request(`${base(port)}/pair`);
  if (status !== 200 || !body || body.ok !== true || body.app !== APP || typeof body.token !== "string" || !body.token) {
    throw new Outcome("refused", `Tolvane refused to pair with this browser (${(body && body.error) || `HTTP ${status}`}).`);
  }
  await api.storage.local.set({ token: body.token, port });
  return body.token;
}

// A request with the pairing token (Firefox sends an extension's requests without an Origin,
// so the token is what lets them in); a refusal (a new token after a reinstall) pairs again
// once. A Tolvane that went away meanwhile counts as not running.
async function call(path, init = {}, timeout = QUICK_MS) {
  const port = await findApp();
  let { token } = await api.storage.local.get("token");
  if (!token) token = await pair(port);
  for (let attempt = 0; ; attempt++) {
    const headers = { ...(init.headers || {}), "X-Token": token };
    let reply;
    try {
      reply = await request(`${base(port)}${path}`, { ...init, headers }, timeout);
    } catch (e) {
      if (e && e.name === "TimeoutError") throw new Outcome("refused", "Tolvane did not answer in time.");
      throw new Outcome("off", TEXT.notRunning);
    }
    if (reply.status !== 403 || attempt > 0) return reply;
    token = await pair(port);
  }
}

// ---- what the browser knows ------------------------------------------------------------

// The cookies the browser would send to `url`, as cookie records.
async function cookiesFor(url) {
  try {
    const found = await api.cookies.getAll({ url });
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

// "youtube" or "hls" for links that are media by their address alone; null otherwise.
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
  if (/\.mpd$/i.test(u.pathname)) return "youtube"; // a DASH manifest: the video engine reads it
  return null;
}

// Whether the address names a file: its last path segment has an extension of one to five
// letters or digits that is not a web page's.
function hasFileExtension(url) {
  let path;
  try {
    path = new URL(url).pathname;
  } catch (_) {
    return false;
  }
  const segment = decodeURIComponentSafe(path.slice(path.lastIndexOf("/") + 1));
  const dot = segment.lastIndexOf(".");
  if (dot <= 0) return false;
  const ext = segment.slice(dot).toLowerCase();
  return ext.length >= 2 && ext.length <= 6 && /^\.[\p{L}\p{N}]+$/u.test(ext) && !PAGE_EXT.has(ext);
}

function decodeURIComponentSafe(text) {
  try {
    return decodeURIComponent(text);
  } catch (_) {
    return text;
  }
}

// A proposed name reduced to a bare file name: no folders, no control characters; null when
// nothing usable is left. (Tolvane makes it safe for the file system itself.)
function bareName(name) {
  if (typeof name !== "string") return null;
  const last = name.split(/[\\/]/).pop().replace(/[\u0000-\u001f\u007f]/g, "").trim();
  return last && last !== "." && last !== ".." ? last : null;
}

// The file name a Content-Disposition header gives: filename* (RFC 5987) before filename.
function dispositionName(value) {
  if (!value) return null;
  const star = /filename\*\s*=\s*([^']*)'[^']*'([^;]+)/i.exec(value);
  if (star) {
    const charset = star[1].trim().toLowerCase();
    const raw = star[2].trim().replace(/^"(.*)"$/, "$1");
    try {
      const name = charset === "utf-8" ? decodeURIComponent(raw) : unescape(raw);
      if (bareName(name)) return bareName(name);
    } catch (_) {
      // a broken encoding: try the plain parameter
    }
  }
  const quoted = /(?:^|;)\s*filename\s*=\s*"((?:[^"\\]|\\.)*)"/i.exec(value);
  if (quoted) return bareName(quoted[1].replace(/\\(.)/g, "$1"));
  const token = /(?:^|;)\s*filename\s*=\s*([^;\s]+)/i.exec(value);
  return token ? bareName(token[1]) : null;
}

// What the link's server answers, from the headers of a HEAD (or, where HEAD is refused, the
// start of a GET that is dropped at once), sent with the browser's cookies:
// {kind: "file" | "page" | "hls" | "media" | null, filename}. null when nothing was learned.
async function checkAnswer(url) {
  for (const method of ["HEAD", "GET"]) {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), CHECK_MS);
    try {
      const r = await fetch(url, { method, credentials: "include", cache: "no-store", signal: ctl.signal });
      if (!r.ok) continue; // some servers refuse HEAD (or a signed link allows GET only)
      const type = (r.headers.get("content-type") || "").split(";")[0].trim().toLowerCase();
      const disposition = r.headers.get("content-disposition") || "";
      const filename = dispositionName(disposition);
      if (/^\s*attachment/i.test(disposition) || filename) return { kind: "file", filename };
      if (HLS_TYPES.has(type)) return { kind: "hls", filename: null };
      if (type === "application/dash+xml") return { kind: "media", filename: null };
      if (PAGE_TYPES.has(type)) return { kind: "page", filename: null };
      return { kind: type ? "file" : null, filename: null };
    } catch (_) {
      // unreachable or too slow: try the next way, then know nothing
    } finally {
      clearTimeout(timer);
      ctl.abort(); // the body is not wanted
    }
  }
  return { kind: null, filename: null };
}

// The download attribute of the link the user right-clicked, as the page's content script saw
// it; undefined when the page cannot tell (no content script there, another link).
async function downloadAttribute(tabId, frameId, linkUrl) {
  if (!(tabId >= 0)) return undefined;
  try {
    const r = await api.tabs.sendMessage(tabId, { kind: "tolvane-context" }, { frameId: frameId || 0 });
    if (r && r.link && r.link.href === linkUrl) return r.link.download;
  } catch (_) {
    // a page without our content script (the browser's own pages)
  }
  return undefined;
}

const sameOrigin = (a, b) => {
  try {
    return new URL(a).origin === new URL(b).origin;
  } catch (_) {
    return false;
  }
};

// The page's formats from Tolvane's format check; its failure map when the check failed.
async function formatsOf(url, referer, cookieHeader) {
  const headers = { "X-TOLV-UA": navigator.userAgent };
  if (cookieHeader) headers["X-TOLV-Cookie"] = cookieHeader;
  if (referer) headers["X-TOLV-Referer"] = referer;
  const awake = setInterval(() => api.runtime.getPlatformInfo().catch(() => {}), KEEP_AWAKE_MS);
  try {
    const { status, body } = await call(`/formats?url=${encodeURIComponent(url)}`, { headers }, FORMATS_MS);
    if (status !== 200 || !body) return { ok: false, error: (body && body.error) || `HTTP ${status}` };
    return body;
  } finally {
    clearInterval(awake);
  }
}

// A format check that found real video or audio (not only the catch-all entry that any file
// gets).
const foundMedia = (result) =>
  result.ok === true &&
  Array.isArray(result.formats) &&
  result.formats.some((f) => f && (Number(f.height) > 0 || f.kind === "audio"));

// ---- what the user sees ----------------------------------------------------------------

const timers = new Map();

async function show(tabId, state, message) {
  const where = tabId >= 0 ? { tabId } : {};
  const [text, color] = BADGE[state];
  clearTimeout(timers.get(tabId));
  try {
    await api.action.setBadgeBackgroundColor({ color, ...where });
    await api.action.setBadgeText({ text, ...where });
    await api.action.setTitle({ title: `Tolvane Download Helper\n${message}`, ...where });
  } catch (_) {
    // the tab is gone
  }
  if (state === "done")
    timers.set(
      tabId,
      setTimeout(() => api.action.setBadgeText({ text: "", ...where }).catch(() => {}), DONE_BADGE_MS),
    );
  await api.storage.session.set({ last: { state, message, tabId, at: Date.now() } }).catch(() => {});
  if (state === "off" || state === "refused" || state === "nothing") {
    try {
      await api.notifications.create("tolvane-outcome", {
        type: "basic",
        iconUrl: api.runtime.getURL("icons/icon-128.png"),
        title: "Tolvane Download Helper",
        message,
      });
    } catch (_) {
      // no notifications here: the button's badge and title still say it
    }
  }
}

// ---- hand-overs ------------------------------------------------------------------------

// Sends one hand-over and shows its outcome; resolves to {ok, state, message}.
async function send(tabId, body, what) {
  const reply = await call("/add", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  if (reply.status !== 200 || !reply.body || reply.body.ok !== true) {
    const why = (reply.body && reply.body.error) || `HTTP ${reply.status}`;
    throw new Outcome("refused", `Tolvane refused the download: ${why}.`);
  }
  const message = `Handed over to Tolvane: ${what}.`;
  await show(tabId, "done", message);
  return { ok: true, state: "done", message };
}

// Works out what the target is and hands it over (or asks for a quality first).
// `context` says what was clicked: "link", "media" (a video or audio element) or "page".
async function handOver({ url = "", pageUrl = "", frameUrl = "", context = "page", download, tabId = -1 }) {
  let target = url || pageUrl;
  let type = null;
  const origin = frameUrl || pageUrl;
  if (!isHttp(target)) {
    // A player fed by script (blob: or data:) has no link of its own: the page that holds it
    // (the frame, for an embedded player) is a media page.
    if (context === "media" && isHttp(origin)) {
      target = origin;
      type = "youtube";
    } else throw new Outcome("nothing", TEXT.nothing);
  }
  await findApp(); // "not running" before any waiting

  const cookies = await cookiesFor(target);
  const cookieHeader = cookies.map((c) => `${c.name}=${c.value}`).join("; ");
  const referer = origin && origin !== target ? origin : "";
  const headers = { "User-Agent": navigator.userAgent };
  if (referer) headers.Referer = referer;
  if (cookieHeader) headers.Cookie = cookieHeader;

  let filename = null;
  let answer = { kind: null, filename: null };
  if (!type) type = mediaType(target);
  if (!type) {
    answer = await checkAnswer(target);
    if (answer.kind === "file") type = "http";
    else if (answer.kind === "hls") type = "hls";
    else if (answer.kind === "media") type = "youtube";
    else if (hasFileExtension(target)) type = "http"; // a file behind a sign-in page, say
    filename = answer.filename;
  }
  // The browser's own rule: the server's name first, then a same-origin link's download
  // attribute.
  if (!filename && context === "link" && download && sameOrigin(target, origin)) filename = bareName(download);

  let formats = null;
  if (!type || type === "youtube" || type === "hls") {
    await show(tabId, "checking", TEXT.checking);
    const result = await formatsOf(target, referer, cookieHeader);
    if (!type) {
      if (foundMedia(result) || (result.ok === true && answer.kind === "page")) type = "youtube";
      else if (answer.kind === "page" && context === "page")
        throw new Outcome("nothing", result.ok === true ? TEXT.noVideo : `${TEXT.noVideo} (${result.error})`);
      else type = answer.kind === "page" ? "http" : "auto";
    }
    if (result.ok === true && Array.isArray(result.formats)) formats = result;
  }

  const body = { url: target, quality: "best", type, headers, cookies };
  if (filename && type === "http") body.filename = filename;
  if ((type === "youtube" || type === "hls") && formats && formats.formats.length > 1)
    return chooseQuality(tabId, body, formats);
  const what = type === "youtube" || type === "hls" ? `video, ${body.quality}` : filename || target;
  return send(tabId, body, what);
}

// ---- the quality choice ----------------------------------------------------------------

// Opens the chooser with the formats the check found; the hand-over waits (in session storage,
// which outlives a sleeping background) until a quality is picked or the window is closed.
async function chooseQuality(tabId, body, result) {
  const id = `choice-${Date.now()}-${Math.random().toString(16).slice(2)}`;
  const pending = { tabId, body, title: result.title || body.url, formats: result.formats };
  await api.storage.session.set({ [id]: pending });
  const win = await api.windows.create({
    url: api.runtime.getURL(`choose.html#${id}`),
    type: "popup",
    width: 420,
    height: 460,
  });
  await api.storage.session.set({ [id]: { ...pending, windowId: win.id } });
  await show(tabId, "choosing", TEXT.choosing);
  return { ok: true, state: "choosing", message: TEXT.choosing, choice: id };
}

// The chooser's answer: a quality id of the offered formats, or null for none.
async function chosen(id, quality) {
  const stored = await api.storage.session.get(id);
  const pending = stored[id];
  if (!pending) return { ok: false, state: "cancelled", message: TEXT.cancelled };
  await api.storage.session.remove(id);
  if (!quality || !pending.formats.some((f) => f.id === quality)) {
    await show(pending.tabId, "cancelled", TEXT.cancelled);
    return { ok: false, state: "cancelled", message: TEXT.cancelled };
  }
  return run(pending.tabId, () => send(pending.tabId, { ...pending.body, quality }, `video, ${quality}`));
}

// ---- entry points ----------------------------------------------------------------------

// Runs one hand-over step and turns its failure into what the user is shown.
async function run(tabId, step) {
  try {
    return await step();
  } catch (e) {
    const outcome = e instanceof Outcome ? e : new Outcome("refused", `Tolvane hand-over failed: ${e && e.message}`);
    await show(tabId, outcome.state, outcome.message);
    return { ok: false, state: outcome.state, message: outcome.message };
  }
}

// What a click on "Download with Tolvane" does, with the browser's own click data; anything
// driving the extension (a test) calls exactly this.
async function menuClicked(info, tab) {
  const tabId = tab && tab.id >= 0 ? tab.id : -1;
  const pageUrl = info.pageUrl || (tab && tab.url) || "";
  const frameUrl = info.frameUrl || "";
  return run(tabId, async () => {
    if (info.linkUrl) {
      const download = await downloadAttribute(tabId, info.frameId, info.linkUrl);
      return handOver({ url: info.linkUrl, pageUrl, frameUrl, context: "link", download, tabId });
    }
    if (info.srcUrl && (info.mediaType === "video" || info.mediaType === "audio"))
      return handOver({ url: info.srcUrl, pageUrl, frameUrl, context: "media", tabId });
    return handOver({ url: pageUrl, pageUrl, context: "page", tabId });
  });
}
self.tolvaneMenuClicked = menuClicked;

// Where Tolvane is and whether this browser is paired, for the status page.
async function status() {
  try {
    const port = await findApp();
    let { token } = await api.storage.local.get("token");
    if (!token) token = await pair(port);
    return { running: true, port, paired: Boolean(token), last: (await api.storage.session.get("last")).last || null };
  } catch (e) {
    const last = (await api.storage.session.get("last").catch(() => ({}))).last || null;
    return { running: false, message: e.message, last };
  }
}

// Pairs ahead of the first click, so a click needs one request only.
async function pairNow() {
  try {
    await api.storage.local.remove("token");
    const port = await findApp();
    await pair(port);
    return { ok: true, port };
  } catch (e) {
    return { ok: false, error: String((e && e.message) || e) };
  }
}
self.tolvanePair = pairNow;

async function createMenu() {
  await api.contextMenus.removeAll();
  api.contextMenus.create({
    id: MENU_ID,
    title: "Download with Tolvane",
    contexts: ["link", "video", "audio", "page"],
  });
}

api.runtime.onInstalled.addListener((details) => {
  createMenu();
  pairNow();
  // The first install shows where Tolvane stands and how to use the extension.
  if (details.reason === "install") api.tabs.create({ url: api.runtime.getURL("status.html") }).catch(() => {});
});
api.runtime.onStartup.addListener(() => {
  pairNow();
});

api.contextMenus.onClicked.addListener((info, tab) => {
  if (info.menuItemId === MENU_ID) menuClicked(info, tab);
});

// The extension's own pages (the chooser, the status page) talk to this script; web pages and
// content scripts never do.
api.runtime.onMessage.addListener((message, sender, reply) => {
  const own = sender.id === api.runtime.id && typeof sender.url === "string" && sender.url.startsWith(api.runtime.getURL(""));
  if (!own || !message) return undefined;
  if (message.kind === "tolvane-chosen") {
    chosen(String(message.id), message.quality ? String(message.quality) : null).then(reply);
    return true;
  }
  if (message.kind === "tolvane-status") {
    status().then(reply);
    return true;
  }
  return undefined;
});

// A chooser closed without a choice ends its hand-over.
api.windows.onRemoved.addListener(async (windowId) => {
  const all = await api.storage.session.get(null);
  for (const [id, pending] of Object.entries(all))
    if (id.startsWith("choice-") && pending && pending.windowId === windowId) await chosen(id, null);
});
