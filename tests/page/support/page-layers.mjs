// Loads the page's scripts that touch no DOM (settings, codec, crypto, replicated store,
// operations, record sync, change stream) into this process the way the page's <script> tags
// do: one after another into the same global scope. Node has WebCrypto and fetch, so these
// layers run here as they run in the page.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const repoDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const PAGE_SETTINGS_PLACEHOLDER = '/*@PAGE_SETTINGS@*/null';
export const DOM_FREE_LAYERS = ['config', 'codec', 'crypto', 'store', 'sealer', 'operations', 'sync', 'stream'];

/**
 * Runs the layers with `pageSettings` put in as the build does, and returns `page`, which
 * evaluates an expression among the page's globals (its `let` and `const` bindings included).
 * Once per process: the page's constants cannot be declared twice.
 */
export function loadPageLayers(pageSettings) {
  for (const name of DOM_FREE_LAYERS) {
    const file = path.join(repoDir, 'public', 'js', `${name}.js`);
    let source = fs.readFileSync(file, 'utf8');
    if (name === 'config') {
      if (!source.includes(PAGE_SETTINGS_PLACEHOLDER)) throw new Error('config.js has no settings placeholder');
      source = source.replace(PAGE_SETTINGS_PLACEHOLDER, JSON.stringify(pageSettings));
    }
    vm.runInThisContext(source, { filename: file });
  }
  // Indirect eval runs in the global scope, where the scripts' bindings live.
  return (expression) => (0, eval)(expression);
}

/**
 * The layers set up for three nodes on free loopback ports, which the caller starts: returns the
 * ports, the nodes' addresses and `page` (see loadPageLayers). The nodes' certificates come from
 * the local CA, which node must be told of.
 */
export async function loadPageLayersForFreePorts() {
  if (!process.env.NODE_EXTRA_CA_CERTS) {
    throw new Error('run with NODE_EXTRA_CA_CERTS=.local/pki/ca.pem: the nodes present certificates of the local CA');
  }
  // Loaded here, not above: the harness reads the build's settings, which the layers alone need not.
  const { freePort } = await import('../../e2e/harness.mjs');
  const ports = [await freePort(), await freePort(), await freePort()];
  const urls = ports.map((port) => `https://localhost:${port}`);
  const page = loadPageLayers({ nodes: urls, inviteHost: `localhost:${ports[0]}` });
  return { ports, urls, page };
}

/** A fresh AES-GCM and HMAC key pair, as a derivation would give. */
export async function randomKeys() {
  const raw = crypto.getRandomValues(new Uint8Array(64));
  const encKey = await crypto.subtle.importKey('raw', raw.slice(0, 32), { name: 'AES-GCM' }, false, ['encrypt', 'decrypt']);
  const sigKey = await crypto.subtle.importKey('raw', raw.slice(32), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign', 'verify']);
  return { encKey, sigKey };
}
