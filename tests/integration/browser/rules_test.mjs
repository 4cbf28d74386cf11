// The extension's naming and sorting rules, run in Node on the shipped background script itself:
// the file names a server's Content-Disposition gives, which addresses name a file, which are
// media by their address alone. (The browser tests cover the paths through a real browser.)
// Usage: node --test rules_test.mjs
import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";
import vm from "node:vm";

// The browser namespace as far as loading the script needs it: every member is callable and
// has members, so the listeners it registers go nowhere.
const anything = new Proxy(function () {}, { get: () => anything, apply: () => anything });
const script = fs.readFileSync(new URL("../../../extension/background.js", import.meta.url), "utf8");
const bg = vm.createContext({ chrome: anything, navigator: { userAgent: "test" }, URL, console });
bg.self = bg;
vm.runInContext(script, bg, { filename: "background.js" });

test("the file name a Content-Disposition gives", () => {
  const cases = [
    ['inline; filename="Quarterly Report.pdf"', "Quarterly Report.pdf"],
    ["attachment; filename=plain.bin", "plain.bin"],
    ['attachment; filename="say \\"hi\\".txt"', 'say "hi".txt'],
    // filename* (RFC 5987) wins over filename, in either order
    ["attachment; filename=\"naive.txt\"; filename*=UTF-8''na%C3%AFve%20file.txt", "na\u00efve file.txt"],
    ["attachment; filename*=utf-8''%E2%82%AC%20rates.csv; filename=\"EUR rates.csv\"", "\u20ac rates.csv"],
    ["attachment; filename*=iso-8859-1'fr'caf%E9.txt", "caf\u00e9.txt"],
    // a broken encoding falls back to the plain parameter
    ["attachment; filename*=UTF-8''%E2%82; filename=\"fallback.txt\"", "fallback.txt"],
    // folders are dropped: a server does not choose where the file goes
    ['attachment; filename="../../.bashrc"', ".bashrc"],
    ["attachment; filename*=UTF-8''..%2F..%2Fetc%2Fpasswd", "passwd"],
    ['attachment; filename="dir\\\\evil.exe"', "evil.exe"],
    // nothing usable
    ["attachment", null],
    ['attachment; filename=".."', null],
    ['attachment; filename="   "', null],
    ["", null],
  ];
  for (const [header, name] of cases) assert.equal(bg.dispositionName(header), name, header);
});

test("which addresses name a file", () => {
  const cases = [
    ["http://h/files/report.pdf", true],
    ["http://h/archive.tar.gz?sig=abc#top", true],
    ["http://h/r%C3%A9sum%C3%A9.docx", true],
    ["http://h/setup.x64", true],
    ["http://h/a/page.html", false],
    ["http://h/a/index.PHP?id=1", false],
    ["http://h/doc/view", false],
    ["http://h/dir/", false],
    ["http://h/v1.2/list", false], // a dot in a folder, not in the last segment
    ["http://h/.htaccess", false],
    ["http://h/notes.backup1", false], // longer than an extension
    ["http://h/report.", false],
    ["not a url", false],
  ];
  for (const [url, isFile] of cases) assert.equal(bg.hasFileExtension(url), isFile, url);
});

test("media by the address alone", () => {
  const cases = [
    ["https://www.youtube.com/watch?v=abc", "youtube"],
    ["https://m.youtube.com/shorts/abc", "youtube"],
    ["https://youtube.com/embed/abc", "youtube"],
    ["https://youtu.be/abc", "youtube"],
    ["http://h/live/index.m3u8?token=1", "hls"],
    ["http://h/stream/manifest.MPD", "youtube"],
    ["https://www.youtube.com/feed/subscriptions", null],
    ["https://notyoutube.com/watch?v=abc", null],
    ["http://h/clip.mp4", null],
    ["http://h/playlist.m3u8.html", null],
  ];
  for (const [url, type] of cases) assert.equal(bg.mediaType(url), type, url);
});
