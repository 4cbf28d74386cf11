// Finds Tolvane on its loopback port and hands the link under the pointer over to it.
const PORTS = Array.from({ length: 10 }, (_, i) => 17865 + i);

async function findApp() {
  for (const port of PORTS) {
    try {
      const r = await fetch(`http://127.0.0.1:${port}/ping`);
      if (r.ok) return port;
    } catch (_) { /* try the next port */ }
  }
  return null;
}

chrome.runtime.onInstalled.addListener(() => {
  chrome.contextMenus.create({ id: "tolvane-link", title: "Download with Tolvane", contexts: ["link", "video", "audio"] });
});

chrome.contextMenus.onClicked.addListener(async (info, tab) => {
  const url = info.linkUrl || info.srcUrl;
  const port = await findApp();
  if (!url || port === null) return;
  const { token } = await chrome.storage.local.get("token");
  await fetch(`http://127.0.0.1:${port}/add`, {
    method: "POST",
    headers: { "Content-Type": "application/json", ...(token ? { "X-Token": token } : {}) },
    body: JSON.stringify({ url, referer: tab ? tab.url : "" }),
  });
});
