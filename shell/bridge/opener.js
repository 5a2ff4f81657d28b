// External links: a click on a link with target "_blank" to a web, mail or phone
// address hands it to the system's default handler instead of the web view.
(() => {
  'use strict';
  const host = window.__HOST__;
  if (!host || host.opener) return;
  const openUrl = (url) => host.core.invoke('opener|open_url', { url });
  Object.defineProperty(host, 'opener', { value: Object.freeze({ openUrl }), enumerable: true });

  const EXTERNAL_PREFIXES = ['http://', 'https://', 'mailto:', 'tel:'];

  function onClick(event) {
    let element = event.target instanceof Element ? event.target : null;
    while (element && element.localName !== 'a') element = element.parentElement;
    if (!element) return;
    const href = typeof element.href === 'string' ? element.href : '';
    if (href && EXTERNAL_PREFIXES.some((prefix) => href.startsWith(prefix)) && element.target === '_blank') {
      event.preventDefault();
      openUrl(href).catch(() => {});
    }
  }

  const listen = () => document.body && document.body.addEventListener('click', onClick);
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', listen, { once: true });
  else listen();
})();
