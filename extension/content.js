// Remembers what the user right-clicked last in this frame, so that the background script can
// learn what the context menu does not say: the link's `download` attribute.
"use strict";

(() => {
  const api = globalThis.browser ?? globalThis.chrome;
  let last = null;

  document.addEventListener(
    "contextmenu",
    (event) => {
      if (!event.isTrusted) return; // a script's own event is not the user's click
      const path = typeof event.composedPath === "function" ? event.composedPath() : [event.target];
      const link = path.find((n) => (n instanceof HTMLAnchorElement || n instanceof HTMLAreaElement) && n.href);
      last = link
        ? { href: link.href, download: link.hasAttribute("download") ? link.getAttribute("download") : null }
        : null;
    },
    true,
  );

  api.runtime.onMessage.addListener((message, sender, reply) => {
    if (sender.id !== api.runtime.id || !message || message.kind !== "tolvane-context") return undefined;
    reply({ link: last });
    return undefined;
  });
})();
