// End to end: the real Tolvane under Xvfb, Debian's chromium with the extension copy from
// Tolvane's data folder, nginx serving a file only to the browser's session cookie.
//   1. the first port of the range is taken, so Tolvane moves on; the extension finds it there
//      and pairs by itself (its token is the one Tolvane stored);
//   2. a hand-over through the worker's own entry point (what a context-menu click calls)
//      becomes a completed job: the download carries the cookie, the browser's user agent and
//      the page as referer, and the file arrives intact;
//   3. a web page in the same browser that tries /pair and POST /add gets nothing, and neither
//      does a sandboxed frame (Origin "null").
// Usage: node extension_e2e.mjs <tolvane> <folder with node_modules> <source root>
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

const [, , tolvane, modules, sourceRoot] = process.argv;
const require = createRequire(path.join(modules, "package.json"));
const { chromium } = require("playwright-core");

const PORTS = Array.from({ length: 10 }, (_, i) => 17865 + i);
const COOKIE = "s3cr3t-" + crypto.randomBytes(6).toString("hex");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const step = (text) => console.log(`-- ${text}`);

async function until(what, fn, timeoutMs = 20000, everyMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(everyMs);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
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
function extensionId(manifestFile) {
  const key = JSON.parse(fs.readFileSync(manifestFile, "utf8")).key;
  const hex = crypto.createHash("sha256").update(Buffer.from(key, "base64")).digest("hex").slice(0, 32);
  return [...hex].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join("");
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "tolv-e2e-"));
const home = path.join(tmp, "home");
const data = path.join(home, ".local/share/Tolvane");
const dl = path.join(tmp, "dl");
const www = path.join(tmp, "www");
const procs = [];
let context = null;

function cleanup() {
  for (const p of procs) {
    try {
      process.kill(-p.pid, "SIGTERM");
    } catch (_) {
      // already gone
    }
  }
}

function db(sql) {
  return execFileSync("sqlite3", ["-json", path.join(data, "downloads.db"), sql], { encoding: "utf8" }).trim();
}
const jobs = () => JSON.parse(db("SELECT id, url, status, filename, output_path, error_message, options FROM jobs") || "[]");

async function main() {
  for (const d of [data, dl, path.join(www, "files"), path.join(tmp, "nginx/logs"), path.join(tmp, "nginx/tmp")])
    fs.mkdirSync(d, { recursive: true });

  // The file behind the cookie, and the page that tries to reach the bridge.
  const payload = crypto.randomBytes(3 * 1024 * 1024 + 123);
  fs.writeFileSync(path.join(www, "files/report.bin"), payload);
  fs.writeFileSync(
    path.join(www, "page.html"),
    `<!doctype html><title>a page</title><a id="dl" href="/files/report.bin">report</a>
<iframe id="sandboxed" sandbox="allow-scripts" srcdoc="<script>
  window.addEventListener('message', async (e) => {
    const out = {};
    try { const r = await fetch('http://127.0.0.1:' + e.data + '/pair'); out.status = r.status; out.text = await r.text(); }
    catch (err) { out.error = String(err); }
    parent.postMessage(out, '*');
  });
</script>"></iframe>`,
  );

  // nginx: the file needs the session cookie; the log shows what each request carried.
  const nginxPort = await freePort();
  const prefix = path.join(tmp, "nginx");
  fs.writeFileSync(
    path.join(prefix, "nginx.conf"),
    `${process.getuid() === 0 ? "user root;\n" : ""}daemon off;
pid ${prefix}/nginx.pid;
error_log ${prefix}/logs/error.log warn;
events { worker_connections 64; }
http {
  log_format seen '$request_uri|$status|$http_cookie|$http_user_agent|$http_referer';
  access_log ${prefix}/logs/access.log seen;
  default_type application/octet-stream;
  client_body_temp_path ${prefix}/tmp/body; proxy_temp_path ${prefix}/tmp/proxy;
  fastcgi_temp_path ${prefix}/tmp/fastcgi; uwsgi_temp_path ${prefix}/tmp/uwsgi; scgi_temp_path ${prefix}/tmp/scgi;
  types { text/html html; }
  server {
    listen 127.0.0.1:${nginxPort};
    root ${www};
    location /files/ { if ($cookie_sid != "${COOKIE}") { return 403; } }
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

  step("chromium with the data folder's extension copy");
  const ext = path.join(data, "extension");
  assert.ok(fs.existsSync(path.join(ext, "manifest.json")), "Tolvane refreshed its extension copy at start");
  assert.equal(
    fs.readFileSync(path.join(ext, "background.js"), "utf8"),
    fs.readFileSync(path.join(sourceRoot, "extension/background.js"), "utf8"),
  );
  const args = [
    `--disable-extensions-except=${ext}`,
    `--load-extension=${ext}`,
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ];
  if (process.getuid() === 0) args.push("--no-sandbox");
  context = await chromium.launchPersistentContext(path.join(tmp, "profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args,
  });
  const worker = context.serviceWorkers()[0] ?? (await context.waitForEvent("serviceworker", { timeout: 15000 }));
  assert.equal(new URL(worker.url()).host, extensionId(path.join(ext, "manifest.json")), "the key fixes the id");

  step("the extension pairs by itself");
  const stored = await until("pairing", async () => {
    const s = await worker.evaluate(() => chrome.storage.local.get(["token", "port"]));
    return s.token ? s : null;
  });
  assert.equal(stored.token, token);
  assert.equal(stored.port, appPort);

  step("a hand-over becomes a completed download");
  const expires = Math.floor(Date.now() / 1000) + 3600;
  await context.addCookies([
    { name: "sid", value: COOKIE, domain: "127.0.0.1", path: "/", httpOnly: true, expires },
    { name: "theme", value: "dark", domain: "127.0.0.1", path: "/files", expires },
  ]);
  const link = `${site}/files/report.bin`;
  const pageUrl = `${site}/page.html`;
  const reply = await worker.evaluate((a) => self.tolvaneHandOver(a), { url: link, pageUrl, type: "link" });
  assert.deepEqual(reply, { ok: true });
  const done = await until(
    "the job to complete",
    async () => {
      const j = jobs();
      const failed = j.find((x) => x.status === "failed");
      if (failed) throw new Error(`download failed: ${failed.error_message}`);
      return j.length === 1 && j[0].status === "completed" ? j[0] : null;
    },
    30000,
    200,
  );
  assert.equal(done.url, link);
  assert.ok(fs.readFileSync(path.join(done.output_path, done.filename)).equals(payload), "the file arrived intact");
  const options = JSON.parse(done.options);
  const sid = options.cookies.find((c) => c.name === "sid");
  assert.deepEqual(
    { ...sid, expires: Math.floor(sid.expires) },
    { name: "sid", value: COOKIE, domain: "127.0.0.1", path: "/", secure: false, expires },
  );
  assert.equal(options.headers.Referer, pageUrl);
  assert.match(options.headers["User-Agent"], /HeadlessChrome/);
  const fetched = fs
    .readFileSync(path.join(prefix, "logs/access.log"), "utf8")
    .split("\n")
    .filter((l) => l.startsWith("/files/report.bin|") && /\|20[06]\|/.test(l));
  assert.ok(fetched.length >= 1, "nginx served the file");
  for (const line of fetched) {
    const [, , cookie, ua, referer] = line.split("|");
    assert.ok(cookie.split("; ").includes(`sid=${COOKIE}`), line);
    assert.match(ua, /HeadlessChrome/);
    assert.equal(referer, pageUrl);
  }

  step("a web page gets no token and cannot add");
  const page = await context.newPage();
  await page.goto(pageUrl);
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
  assert.equal(jobs().length, 1, "nothing was added by the page");

  await held.close();
  console.log("PASS: found on a moved port, paired, handed over, completed; the page got nothing");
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
} finally {
  if (context) await context.close().catch(() => {});
  cleanup();
  await sleep(300);
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(code);
