// End to end: the real Tolvane under Xvfb, a real browser (Debian's chromium through
// playwright-core, or Debian's firefox-esr through puppeteer-core over WebDriver BiDi) with the
// extension copy from Tolvane's data folder, nginx serving files only to the browser's session
// cookie, and a media page that the real yt-dlp reads. Each hand-over goes through the
// extension's own click handler, with the click data the browser would give:
//   1. the first port of the range is taken, so Tolvane moves on; the extension finds it there
//      and pairs by itself (its token is the one Tolvane stored);
//   2. a link becomes a completed job that carried the cookie, the user agent and the referer;
//   3. a right-clicked link with a download attribute is saved under that name;
//   4. a PDF tab (an address without an extension, a server-given name) becomes an HTTP job
//      with the server's name, not a video;
//   5. a player with a blob: source makes its page a video hand-over;
//   6. a media page shows the running check, offers the formats the check found, and the
//      picked one (720p) is the quality the video arrives in;
//   7. a page the check takes longer over than the browser lets a background idle, and that
//      holds no video, ends with "no video found" (the background stayed up to hear it);
//   8. a hand-over Tolvane refuses (too large) shows why; a web page gets no token and cannot
//      add; with Tolvane gone the browser says it is not running and how to start it.
// Usage: node extension_e2e.mjs chromium|firefox <tolvane> <folder with node_modules> <source root>
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

const [, , browserName, tolvane, modules, sourceRoot] = process.argv;
const require = createRequire(path.join(modules, "package.json"));

const PORTS = Array.from({ length: 10 }, (_, i) => 17865 + i);
const MENU = "tolvane-download";
const COOKIE = "s3cr3t-" + crypto.randomBytes(6).toString("hex");
const FIREFOX_UUID = "6d7e2a0c-5b1f-4c8e-9a3d-2f4b6c8d0e1a";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const step = (text) => console.log(`-- [${browserName}] ${text}`);

async function until(what, fn, timeoutMs = 20000, everyMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      if (e && e.fatal) throw e;
      last = e;
    }
    await sleep(everyMs);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last && last.stack ? last.stack : last})`);
}

// `promise`, or a failure once `ms` have passed without it settling.
function within(ms, promise, what) {
  let timer;
  const late = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`${what}: no end after ${ms} ms`)), ms)));
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

function listen(port) {
  return new Promise((resolve) => {
    const s = net.createServer((c) => c.destroy());
    s.once("error", () => resolve(null));
    s.listen({ port, host: "127.0.0.1", exclusive: true }, () => resolve(s));
  });
}

async function freePort() {
  const s = await listen(0);
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// The extension id Chromium derives from the manifest's key.
function chromiumId(manifestFile) {
  const key = JSON.parse(fs.readFileSync(manifestFile, "utf8")).key;
  const hex = crypto.createHash("sha256").update(Buffer.from(key, "base64")).digest("hex").slice(0, 32);
  return [...hex].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join("");
}

// ---- the two browsers ------------------------------------------------------------------
// Each gives: origin (the extension's pages), ext(fn, arg) to run fn(api, arg, bg) for the
// extension (api: its browser namespace, bg: its background's globals), open(url),
// findPage(prefix), userAgent, close().

async function launchChromium(ext, tmp) {
  const { chromium } = require("playwright-core");
  const args = [
    `--disable-extensions-except=${ext}`,
    `--load-extension=${ext}`,
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ];
  if (process.getuid() === 0) args.push("--no-sandbox");
  const context = await chromium.launchPersistentContext(path.join(tmp, "profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args,
  });
  const worker = context.serviceWorkers()[0] ?? (await context.waitForEvent("serviceworker", { timeout: 15000 }));
  const id = chromiumId(path.join(ext, "manifest.json"));
  assert.equal(new URL(worker.url()).host, id, "the key fixes the id");
  return {
    origin: `chrome-extension://${id}`,
    userAgent: /HeadlessChrome/,
    // An expression, not a function: the worker's policy forbids building code at run time.
    ext: (fn, arg) => worker.evaluate(`(${fn})(chrome, ${JSON.stringify(arg ?? null)}, self)`),
    open: async (url) => {
      const page = await context.newPage();
      await page.goto(url);
      return page;
    },
    findPage: (prefix) => until(`a page at ${prefix}`, async () => context.pages().find((p) => p.url().startsWith(prefix))),
    close: () => context.close(),
  };
}

async function launchFirefox(ext) {
  const puppeteer = require("puppeteer-core");
  const browser = await puppeteer.launch({
    browser: "firefox",
    executablePath: "/usr/bin/firefox-esr",
    headless: true,
    // A loaded machine can take long to start a browser; a format check takes up to 90 s.
    timeout: 120000,
    protocolTimeout: 240000,
    extraPrefsFirefox: {
      "extensions.webextensions.uuids": JSON.stringify({ "download-helper@tolvane.app": FIREFOX_UUID }),
      // Milliseconds (30 s by default): short, so that a slow format check outlasts it.
      "extensions.background.idle.timeout": 12000,
    },
  });
  const origin = `moz-extension://${FIREFOX_UUID}`;
  const id = await browser.installExtension(ext);
  assert.equal(id, "download-helper@tolvane.app");
  const href = async (p) => {
    try {
      return await p.evaluate(() => location.href);
    } catch (_) {
      return "";
    }
  };
  const findPage = (prefix) =>
    until(`a page at ${prefix}`, async () => {
      for (const p of await browser.pages()) if ((await href(p)).startsWith(prefix)) return p;
      return null;
    });
  // The page the extension opens when it is installed is where the test reaches its background.
  const status = await findPage(`${origin}/status.html`);
  return {
    origin,
    userAgent: /Firefox\/\d+/,
    ext: async (fn, arg) =>
      JSON.parse(
        await status.evaluate(
          `(async () => { const bg = await browser.runtime.getBackgroundPage();
             const value = await (${fn})(bg.browser, ${JSON.stringify(arg ?? null)}, bg);
             return JSON.stringify(value === undefined ? null : value); })()`,
        ),
      ),
    open: async (url) => {
      const page = await browser.newPage();
      await page.goto(url);
      return page;
    },
    findPage,
    close: () => browser.close(),
  };
}

// ---- the scene ---------------------------------------------------------------------------

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), `tolv-e2e-${browserName}-`));
const home = path.join(tmp, "home");
const data = path.join(home, ".local/share/Tolvane");
const dl = path.join(tmp, "dl");
const www = path.join(tmp, "www");
const procs = [];
let browser = null;

function stop(p) {
  try {
    process.kill(-p.pid, "SIGTERM");
  } catch (_) {
    // already gone
  }
}

function db(sql) {
  return execFileSync("sqlite3", ["-json", path.join(data, "downloads.db"), sql], { encoding: "utf8" }).trim();
}
const jobs = () =>
  JSON.parse(db("SELECT id, url, jtype, status, filename, output_path, error_message, options FROM jobs") || "[]");

// The job for `url` once it has reached `status`; a failed one ends the wait at once.
function jobReaching(url, status, timeoutMs = 30000) {
  return until(
    `the job for ${url} to be ${status}`,
    async () => {
      const job = jobs().find((j) => j.url === url);
      if (job && job.status === "failed" && status !== "failed")
        throw Object.assign(new Error(`download failed: ${job.error_message}`), { fatal: true });
      return job && (status === "*" || job.status === status) ? job : null;
    },
    timeoutMs,
    200,
  );
}

function makeMedia(dir) {
  fs.mkdirSync(dir, { recursive: true });
  for (const h of [720, 360]) {
    const w = Math.round((h * 16) / 9 / 2) * 2;
    execFileSync("ffmpeg", [
      ...["-loglevel", "error", "-f", "lavfi", "-i", `testsrc=size=${w}x${h}:rate=25:duration=2`],
      ...["-f", "lavfi", "-i", "sine=duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"],
      ...["-c:a", "aac", "-shortest", "-hls_time", "1", "-hls_playlist_type", "vod"],
      ...["-hls_segment_filename", path.join(dir, `v${h}_%02d.ts`), path.join(dir, `v${h}.m3u8`)],
    ]);
  }
  fs.writeFileSync(
    path.join(dir, "master.m3u8"),
    "#EXTM3U\n" +
      '#EXT-X-STREAM-INF:BANDWIDTH=1500000,RESOLUTION=1280x720,CODECS="avc1.64001f,mp4a.40.2"\nv720.m3u8\n' +
      '#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=640x360,CODECS="avc1.64001e,mp4a.40.2"\nv360.m3u8\n',
  );
  fs.writeFileSync(
    path.join(dir, "watch.html"),
    `<!doctype html><title>My Clip</title><video controls src="master.m3u8"></video>`,
  );
}

async function main() {
  for (const d of [data, dl, path.join(www, "files"), path.join(www, "doc"), path.join(www, "big")])
    fs.mkdirSync(d, { recursive: true });
  for (const d of ["nginx/logs", "nginx/tmp"]) fs.mkdirSync(path.join(tmp, d), { recursive: true });

  // Files behind the cookie, pages that hand them over or try the bridge, and a media page.
  const payload = crypto.randomBytes(3 * 1024 * 1024 + 123);
  fs.writeFileSync(path.join(www, "files/report.bin"), payload);
  const figures = crypto.randomBytes(40000);
  fs.writeFileSync(path.join(www, "files/figures.bin"), figures);
  const pdf = Buffer.concat([Buffer.from("%PDF-1.4\n"), crypto.randomBytes(200000), Buffer.from("\n%%EOF\n")]);
  fs.writeFileSync(path.join(www, "doc/report.pdf"), pdf);
  fs.writeFileSync(path.join(www, "big/file.bin"), crypto.randomBytes(1000));
  fs.writeFileSync(
    path.join(www, "page.html"),
    `<!doctype html><title>a page</title><a id="dl" href="/files/report.bin">report</a>
<a id="named" href="/files/figures.bin" download="Figures 2026.bin">figures</a>
<iframe id="sandboxed" sandbox="allow-scripts" srcdoc="<script>
  window.addEventListener('message', async (e) => {
    const out = {};
    try { const r = await fetch('http://127.0.0.1:' + e.data + '/pair'); out.status = r.status; out.text = await r.text(); }
    catch (err) { out.error = String(err); }
    parent.postMessage(out, '*');
  });
</script>"></iframe>`,
  );
  fs.writeFileSync(
    path.join(www, "blob.html"),
    `<!doctype html><title>a player</title><video id="v"></video>
<script>document.getElementById("v").src = URL.createObjectURL(new Blob([new Uint8Array(64)], { type: "video/mp4" }));</script>`,
  );
  makeMedia(path.join(www, "media"));
  fs.writeFileSync(path.join(www, "slow.html"), `<!doctype html><title>words</title><p>${"lorem ipsum ".repeat(4000)}</p>`);

  // nginx: /files/ and /doc/ need the session cookie; the log shows what each request carried.
  const nginxPort = await freePort();
  const prefix = path.join(tmp, "nginx");
  fs.writeFileSync(
    path.join(prefix, "nginx.conf"),
    `${process.getuid() === 0 ? "user root;\n" : ""}daemon off;
pid ${prefix}/nginx.pid;
error_log ${prefix}/logs/error.log warn;
events { worker_connections 64; }
http {
  log_format seen '$request_method|$request_uri|$status|$http_cookie|$http_user_agent|$http_referer';
  access_log ${prefix}/logs/access.log seen;
  default_type application/octet-stream;
  client_body_temp_path ${prefix}/tmp/body; proxy_temp_path ${prefix}/tmp/proxy;
  fastcgi_temp_path ${prefix}/tmp/fastcgi; uwsgi_temp_path ${prefix}/tmp/uwsgi; scgi_temp_path ${prefix}/tmp/scgi;
  large_client_header_buffers 4 16k;
  types { text/html html; application/vnd.apple.mpegurl m3u8; video/mp2t ts; }
  server {
    listen 127.0.0.1:${nginxPort};
    root ${www};
    location /files/ { if ($cookie_sid != "${COOKIE}") { return 403; } }
    location = /doc/view {
      if ($cookie_sid != "${COOKIE}") { return 403; }
      default_type application/pdf;
      add_header Content-Disposition 'inline; filename="Quarterly Report.pdf"';
      alias ${www}/doc/report.pdf;
    }
    location = /slow.html { limit_rate 2k; }
    location / { }
  }
}
`,
  );
  const nginx = spawn("nginx", ["-p", prefix, "-e", `${prefix}/logs/error.log`, "-c", `${prefix}/nginx.conf`], {
    detached: true,
    stdio: "ignore",
  });
  procs.push(nginx);
  const site = `http://127.0.0.1:${nginxPort}`;
  await until("nginx", async () => (await fetch(`${site}/page.html`)).status === 200, 10000);
  assert.equal((await fetch(`${site}/files/report.bin`)).status, 403, "the file needs the cookie");
  assert.equal((await fetch(`${site}/doc/view`)).status, 403, "the document needs the cookie");

  // Another program holds the first free port of the range: Tolvane has to move on.
  let held = null;
  for (const p of PORTS) {
    held = await listen(p);
    if (held) break;
  }
  assert.ok(held, "a port of the range to hold");
  const heldPort = held.address().port;

  fs.writeFileSync(
    path.join(data, "settings.json"),
    JSON.stringify({
      download_dir: dl,
      show_download_box: false,
      clipboard_monitor: false,
      categorize_into_folders: false,
      notify_on_complete: false,
      auto_resume_on_start: false,
      auto_check_updates: false,
      auto_update_ytdlp: false,
      integration_enabled: true,
      integration_port: heldPort,
      _qorm_layout_migrated: true,
    }),
  );

  step(`Tolvane under Xvfb (port ${heldPort} taken)`);
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, ".local/share") };
  delete env.QT_QPA_PLATFORM;
  const gui = spawn("xvfb-run", ["-a", "-s", "-screen 0 1280x800x24 -nolisten tcp", tolvane], {
    env,
    detached: true,
    stdio: ["ignore", "ignore", fs.openSync(path.join(tmp, "tolvane.log"), "w")],
  });
  procs.push(gui);
  const settingsFile = path.join(data, "settings.json");
  const readSettings = () => JSON.parse(fs.readFileSync(settingsFile, "utf8"));
  const appPort = await until("Tolvane's bridge", async () => {
    const s = readSettings();
    if (!s.integration_token || s.integration_port === heldPort) return null;
    const r = await fetch(`http://127.0.0.1:${s.integration_port}/ping`);
    const body = await r.json();
    return body.app === "Tolvane" ? s.integration_port : null;
  });
  assert.notEqual(appPort, heldPort);
  const token = readSettings().integration_token;
  assert.match(token, /^[0-9a-f]{32}$/);

  step(`${browserName} with the data folder's extension copy`);
  const ext = path.join(data, "extension");
  for (const f of ["manifest.json", "background.js", "content.js", "choose.js"])
    assert.equal(
      fs.readFileSync(path.join(ext, f), "utf8"),
      fs.readFileSync(path.join(sourceRoot, "extension", f), "utf8"),
      `Tolvane refreshed ${f} in its extension copy at start`,
    );
  browser = browserName === "firefox" ? await launchFirefox(ext) : await launchChromium(ext, tmp);
  const { ext: inExt } = browser;

  step("the extension pairs by itself");
  const stored = await until("pairing", async () => {
    const s = await inExt((api) => api.storage.local.get(["token", "port"]));
    return s.token ? s : null;
  });
  assert.deepEqual(stored, { token, port: appPort });

  const click = (info, tab) => inExt((api, a, bg) => bg.tolvaneMenuClicked(a.info, a.tab), { info: { menuItemId: MENU, ...info }, tab });
  const tabOf = (url) => inExt(async (api, u) => (await api.tabs.query({})).find((t) => t.url === u).id, url);
  const badge = (tabId) =>
    inExt(async (api, t) => {
      const where = t >= 0 ? { tabId: t } : {};
      return { text: await api.action.getBadgeText(where), title: await api.action.getTitle(where) };
    }, tabId);
  const setCookie = (c) =>
    inExt((api, a) => api.cookies.set(a), { url: `${site}${c.path || "/"}`, expirationDate: Date.now() / 1000 + 3600, ...c });

  step("a link becomes a completed download with the cookie, user agent and referer");
  await setCookie({ name: "sid", value: COOKIE, path: "/", httpOnly: true });
  await setCookie({ name: "theme", value: "dark", path: "/files" });
  const pageUrl = `${site}/page.html`;
  const page = await browser.open(pageUrl);
  const pageTab = await tabOf(pageUrl);
  const link = `${site}/files/report.bin`;
  const reply = await click({ linkUrl: link, pageUrl, frameId: 0 }, { id: pageTab, url: pageUrl });
  assert.equal(reply.state, "done", JSON.stringify(reply));
  const shown = await badge(pageTab);
  assert.equal(shown.text, "\u2713");
  assert.match(shown.title, /Handed over to Tolvane/);
  const done = await jobReaching(link, "completed");
  assert.equal(done.jtype, "http");
  assert.ok(fs.readFileSync(path.join(done.output_path, done.filename)).equals(payload), "the file arrived intact");
  const options = JSON.parse(done.options);
  const sid = options.cookies.find((c) => c.name === "sid");
  assert.deepEqual({ ...sid, expires: sid.expires > 0 }, { name: "sid", value: COOKIE, domain: "127.0.0.1", path: "/", secure: false, expires: true });
  assert.equal(options.headers.Referer, pageUrl);
  assert.match(options.headers["User-Agent"], browser.userAgent);
  const served = (uri) =>
    fs
      .readFileSync(path.join(prefix, "logs/access.log"), "utf8")
      .split("\n")
      .map((l) => l.split("|"))
      .filter(([method, u, status]) => u === uri && method === "GET" && /^20[06]$/.test(status));
  assert.ok(served("/files/report.bin").length >= 1, "nginx served the file");
  for (const [, , , cookie, ua, referer] of served("/files/report.bin")) {
    assert.ok(cookie.split("; ").includes(`sid=${COOKIE}`), cookie);
    assert.match(ua, browser.userAgent);
    assert.equal(referer, pageUrl);
  }

  step("a right-clicked link with a download attribute keeps that name");
  await page.click("#named", { button: "right" });
  const named = `${site}/files/figures.bin`;
  assert.equal((await click({ linkUrl: named, pageUrl, frameId: 0 }, { id: pageTab, url: pageUrl })).state, "done");
  const namedJob = await jobReaching(named, "completed");
  assert.equal(namedJob.filename, "Figures 2026.bin");
  assert.ok(fs.readFileSync(path.join(namedJob.output_path, "Figures 2026.bin")).equals(figures));

  step("a PDF tab is a file with the server's name, not a video");
  const pdfUrl = `${site}/doc/view`;
  const pdfReply = await click({ pageUrl: pdfUrl }, { id: -1, url: pdfUrl });
  assert.equal(pdfReply.state, "done", JSON.stringify(pdfReply));
  const pdfJob = await jobReaching(pdfUrl, "completed");
  assert.deepEqual([pdfJob.jtype, pdfJob.filename], ["http", "Quarterly Report.pdf"]);
  assert.equal(JSON.parse(pdfJob.options).quality, "best");
  assert.ok(fs.readFileSync(path.join(pdfJob.output_path, pdfJob.filename)).equals(pdf));

  step("a player with a blob: source makes its page a video hand-over");
  const blobUrl = `${site}/blob.html`;
  const blobPage = await browser.open(blobUrl);
  const blobSrc = await blobPage.evaluate(() => document.getElementById("v").src);
  assert.match(blobSrc, /^blob:/);
  const blobTab = await tabOf(blobUrl);
  const blobReply = await click({ srcUrl: blobSrc, mediaType: "video", pageUrl: blobUrl, frameId: 0 }, { id: blobTab, url: blobUrl });
  assert.equal(blobReply.state, "done", JSON.stringify(blobReply));
  assert.equal((await jobReaching(blobUrl, "*")).jtype, "youtube");

  step("a media page: the check is shown, its formats are offered, the picked one arrives");
  const watchUrl = `${site}/media/watch.html`;
  await browser.open(watchUrl);
  const watchTab = await tabOf(watchUrl);
  const seen = new Set();
  let clicked = null;
  const pending = click({ pageUrl: watchUrl, frameId: 0 }, { id: watchTab, url: watchUrl }).then((r) => (clicked = r));
  while (!clicked) {
    seen.add((await badge(watchTab)).text);
    await sleep(50);
  }
  await pending;
  assert.ok(seen.has("\u2026"), `the running check was shown (badges seen: ${[...seen]})`);
  assert.equal(clicked.state, "choosing", JSON.stringify(clicked));
  assert.equal((await badge(watchTab)).text, "?");
  const chooser = await browser.findPage(`${browser.origin}/choose.html`);
  await until("the chooser's formats", () => chooser.evaluate(() => document.querySelectorAll("[data-quality]").length > 0));
  const offered = await chooser.evaluate(() => [...document.querySelectorAll("[data-quality]")].map((b) => b.dataset.quality));
  assert.deepEqual(offered, ["best", "720p", "360p", "audio"]);
  await chooser.click('[data-quality="720p"]');
  await until("the handed-over badge", async () => (await badge(watchTab)).text === "\u2713");
  const video = await jobReaching(watchUrl, "completed", 60000);
  assert.equal(video.jtype, "youtube");
  assert.equal(JSON.parse(video.options).quality, "720p");
  const height = execFileSync(
    "ffprobe",
    ["-v", "error", "-select_streams", "v:0", "-show_entries", "stream=height", "-of", "csv=p=0", path.join(video.output_path, video.filename)],
    { encoding: "utf8" },
  ).trim();
  assert.equal(height, "720", "the video came in the quality picked");

  step("a page the check takes long over and finds no video in says so");
  // The probe reads this page slowly, for longer than the browser lets a background idle.
  const slowUrl = `${site}/slow.html`;
  const started = Date.now();
  // A background ended meanwhile never answers: the click would hang.
  const slow = await within(90000, click({ pageUrl: slowUrl, frameId: 0 }, { id: pageTab, url: slowUrl }), "the slow page's click");
  assert.ok(Date.now() - started > 15000, `the check took ${Date.now() - started} ms`);
  assert.equal(slow.state, "nothing", JSON.stringify(slow));
  assert.match(slow.message, /^Tolvane found no video on this page\. .*\(.+\)$/);
  assert.match((await badge(pageTab)).title, /found no video/);

  step("a hand-over Tolvane refuses shows why");
  // A site that sets as many large cookies as the browser keeps: the hand-over outgrows what
  // the bridge takes.
  for (let i = 0; i < 180; i++) await setCookie({ name: `c${i}`, value: "x".repeat(4000), path: "/big" });
  const big = `${site}/big/file.bin`;
  const before = jobs().length;
  const refused = await click({ linkUrl: big, pageUrl, frameId: 0 }, { id: pageTab, url: pageUrl });
  assert.equal(refused.state, "refused", JSON.stringify(refused).slice(0, 300));
  assert.match(refused.message, /^Tolvane refused the download: body too large\.$/);
  const refusedBadge = await badge(pageTab);
  assert.equal(refusedBadge.text, "!");
  assert.match(refusedBadge.title, /body too large/);
  assert.equal(jobs().length, before);

  step("a web page gets no token and cannot add");
  const tried = await page.evaluate(async (port) => {
    const out = {};
    const pair = await fetch(`http://127.0.0.1:${port}/pair`);
    out.pair = { status: pair.status, text: await pair.text() };
    const add = await fetch(`http://127.0.0.1:${port}/add`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ url: location.origin + "/files/evil.bin" }),
    });
    out.add = { status: add.status, text: await add.text() };
    // A form-style post needs no preflight and its answer is opaque: it must not add either.
    await fetch(`http://127.0.0.1:${port}/add`, {
      method: "POST",
      mode: "no-cors",
      headers: { "Content-Type": "text/plain" },
      body: JSON.stringify({ url: location.origin + "/files/evil2.bin" }),
    });
    out.sandboxed = await new Promise((resolve) => {
      window.addEventListener("message", (e) => resolve(e.data), { once: true });
      document.getElementById("sandboxed").contentWindow.postMessage(port, "*");
    });
    return out;
  }, appPort);
  assert.equal(tried.pair.status, 403);
  assert.ok(!tried.pair.text.includes(token));
  assert.equal(tried.add.status, 403);
  assert.equal(tried.sandboxed.status, 403, JSON.stringify(tried.sandboxed));
  assert.ok(!String(tried.sandboxed.text).includes(token));
  await sleep(500);
  assert.equal(jobs().length, before, "nothing was added by the page");

  step("with Tolvane gone the browser says it is not running");
  stop(gui);
  await until("Tolvane to end", async () => {
    try {
      await fetch(`http://127.0.0.1:${appPort}/ping`);
      return false;
    } catch (_) {
      return true;
    }
  });
  const off = await click({ linkUrl: link, pageUrl, frameId: 0 }, { id: pageTab, url: pageUrl });
  assert.equal(off.state, "off");
  assert.match(off.message, /^Tolvane is not running\. Start Tolvane/);
  const offBadge = await badge(pageTab);
  assert.equal(offBadge.text, "OFF");
  assert.match(offBadge.title, /Tolvane is not running/);

  await held.close();
  console.log(`PASS [${browserName}]: paired on a moved port; link, named link, PDF tab, blob player and media page handed over right; refusal and absence shown`);
}

let code = 0;
try {
  await main();
} catch (e) {
  code = 1;
  console.error("FAIL:", e && e.stack ? e.stack : e);
  for (const f of ["tolvane.log", "nginx/logs/error.log"]) {
    try {
      console.error(`--- ${f}\n` + fs.readFileSync(path.join(tmp, f), "utf8").slice(-4000));
    } catch (_) {
      // not there
    }
  }
  try {
    console.error(`--- jobs\n${JSON.stringify(jobs(), null, 1).slice(0, 4000)}`);
  } catch (_) {
    // no database
  }
} finally {
  if (browser) await browser.close().catch(() => {});
  for (const p of procs) stop(p);
  await sleep(300);
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(code);
