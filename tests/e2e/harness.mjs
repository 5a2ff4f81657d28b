// Shared set-up of the end-to-end suites: display, storage nodes, page server and the
// two engines (Chromium as a web client, the desktop shell through WebKitWebDriver).
import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { Builder, WebDriver } from 'selenium-webdriver';
import chrome from 'selenium-webdriver/chrome.js';
import * as seleniumHttp from 'selenium-webdriver/http/index.js';

export const repoDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = path.resolve(process.env.CORVANE_BUILD_DIR || path.join(repoDir, 'build-test'));
export const pageDir = path.join(buildDir, 'shell', 'page');
export const pkiDir = path.join(repoDir, '.local', 'pki');
export const outputDir = path.join(repoDir, 'test-output');
export const shellBinary = path.join(buildDir, 'shell', 'corvane-hub');
export const nodeBinary = path.join(buildDir, 'storage-node', 'corvane-node');

function settingsPathFromCache() {
  const cache = fs.readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
  const line = cache.split('\n').find((l) => l.startsWith('CORVANE_SETTINGS:'));
  if (!line) throw new Error(`no CORVANE_SETTINGS in ${buildDir}/CMakeCache.txt`);
  return line.slice(line.indexOf('=') + 1).trim();
}

export const settings = JSON.parse(fs.readFileSync(settingsPathFromCache(), 'utf8'));
export const nodePorts = settings.nodes.map((origin) => Number(new URL(origin).port || 443));

/** Engines to run, from CORVANE_E2E_ENGINES ("chromium,shell" by default). */
export const engines = (process.env.CORVANE_E2E_ENGINES || 'chromium,shell')
  .split(',').map((e) => e.trim()).filter(Boolean);

const children = new Set();
function track(child) {
  children.add(child);
  child.once('exit', () => children.delete(child));
  return child;
}
function killAll() {
  for (const child of children) {
    try { process.kill(-child.pid, 'SIGKILL'); } catch { try { child.kill('SIGKILL'); } catch { /* gone */ } }
  }
}
process.once('exit', killAll);
for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => { killAll(); process.exit(130); });

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

async function waitForPort(port, host = '127.0.0.1', timeout = 20000) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    const ok = await new Promise((resolve) => {
      const socket = net.connect(port, host);
      socket.once('connect', () => { socket.destroy(); resolve(true); });
      socket.once('error', () => resolve(false));
    });
    if (ok) return;
    await sleep(50);
  }
  throw new Error(`nothing listens on ${host}:${port} after ${timeout} ms`);
}

function spawnTracked(command, args, options = {}) {
  const child = spawn(command, args, { detached: true, stdio: ['ignore', 'pipe', 'pipe'], ...options });
  track(child);
  const log = [];
  const keep = (chunk) => { log.push(chunk.toString()); if (log.length > 200) log.shift(); };
  child.stdout?.on('data', keep);
  child.stderr?.on('data', keep);
  child.log = () => log.join('');
  return child;
}

async function stopChild(child, signal = 'SIGTERM', timeout = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, 'exit');
  try { process.kill(-child.pid, signal); } catch { /* already gone */ }
  const timer = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } }, timeout);
  await exited;
  clearTimeout(timer);
}

// ---------------------------------------------------------------------------
// Display

/** Xvfb on a free display with the openbox window manager; sets DISPLAY for children. */
export async function startDisplay({ width = 1280, height = 1024 } = {}) {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'],
    { detached: true, stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  track(xvfb);
  const display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk.toString();
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    xvfb.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  process.env.DISPLAY = display;
  const env = { ...process.env, DISPLAY: display };
  const wm = spawnTracked('openbox', ['--sm-disable'], { env });
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    try {
      const out = execFileSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
      if (/window id/.test(out.toString())) break;
    } catch { /* not yet */ }
    await sleep(100);
  }
  return {
    display,
    async stop() { await stopChild(wm); await stopChild(xvfb); },
  };
}

// ---------------------------------------------------------------------------
// Storage nodes

function randomToken() {
  return crypto.randomBytes(24).toString('base64url');
}

/**
 * Three real storage nodes on the ports of the settings (or the given ones), with TLS from the
 * local PKI and fresh databases. stop(i)/start(i) take one node down and up again with its data kept.
 */
export async function startNodes({ tokens: tokenCount = 1, extraArgs = [], ports = nodePorts } = {}) {
  if (!fs.existsSync(nodeBinary)) throw new Error(`storage node not built: ${nodeBinary}`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-nodes-'));
  const tokens = Array.from({ length: tokenCount }, randomToken);
  const tokenFile = path.join(dir, 'tokens.txt');
  fs.writeFileSync(tokenFile, tokens.join('\n') + '\n', { mode: 0o600 });
  const processes = [null, null, null];

  async function start(i) {
    if (processes[i]) return;
    const args = [
      '--listen', `127.0.0.1:${ports[i]}`,
      '--db', path.join(dir, `node${i + 1}.sqlite`),
      '--tokens', tokenFile,
      '--tls-cert', path.join(pkiDir, 'node.pem'),
      '--tls-key', path.join(pkiDir, 'node-key.pem'),
      ...extraArgs,
    ];
    const child = spawnTracked(nodeBinary, args);
    processes[i] = child;
    try {
      await waitForPort(ports[i]);
    } catch (error) {
      throw new Error(`${error.message}\nnode ${i + 1} log:\n${child.log()}`);
    }
  }
  async function stop(i) {
    const child = processes[i];
    processes[i] = null;
    await stopChild(child);
  }
  await Promise.all([0, 1, 2].map(start));
  return {
    token: tokens[0],
    tokens,
    urls: ports === nodePorts ? settings.nodes : ports.map((port) => `https://localhost:${port}`),
    ports,
    dir,
    start,
    stop,
    logs: () => processes.map((p) => p?.log() ?? ''),
    async stopAll() { await Promise.all([0, 1, 2].map(stop)); },
    async restartAll() { await Promise.all([0, 1, 2].map(stop)); await Promise.all([0, 1, 2].map(start)); },
    async cleanup() { await Promise.all([0, 1, 2].map(stop)); fs.rmSync(dir, { recursive: true, force: true }); },
  };
}

// ---------------------------------------------------------------------------
// Page server for the web client

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png',
  '.svg': 'image/svg+xml', '.wasm': 'application/wasm', '.json': 'application/json',
};

/** Serves the processed page (or another page directory) over http on 127.0.0.1:<free port>. */
export async function startPageServer({ dir = pageDir } = {}) {
  const server = http.createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = path.join(dir, urlPath === '/' ? 'index.html' : urlPath);
    if (!file.startsWith(dir) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': CONTENT_TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    url: `${origin}/index.html`,
    async stop() { server.closeAllConnections(); server.close(); },
  };
}

// ---------------------------------------------------------------------------
// Engines

function nodeCertificateSpkiHash() {
  const pem = fs.readFileSync(path.join(pkiDir, 'node.pem'));
  const key = new crypto.X509Certificate(pem).publicKey.export({ type: 'spki', format: 'der' });
  return crypto.createHash('sha256').update(key).digest('base64');
}

async function launchChromium({ pageUrl, width = 1000, height = 700 }) {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-chromium-'));
  const options = new chrome.Options()
    .setChromeBinaryPath('/usr/bin/chromium')
    .addArguments(
      '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-dev-shm-usage', `--user-data-dir=${userDataDir}`, `--window-size=${width},${height}`,
      // Trust the local nodes' certificate, and nothing else beyond the usual roots.
      `--ignore-certificate-errors-spki-list=${nodeCertificateSpkiHash()}`,
    );
  options.setLoggingPrefs({ browser: 'ALL' });
  const service = new chrome.ServiceBuilder('/usr/bin/chromedriver');
  const driver = await new Builder().forBrowser('chrome').setChromeOptions(options).setChromeService(service).build();
  driver.engine = 'chromium';
  driver.userDataDir = userDataDir;
  const quit = driver.quit.bind(driver);
  driver.quit = async () => {
    try { await quit(); } finally { fs.rmSync(userDataDir, { recursive: true, force: true }); }
  };
  await driver.manage().setTimeouts({ script: 120000, pageLoad: 30000 });
  if (pageUrl) await driver.get(pageUrl);
  return driver;
}

/** A WebDriver session on a WebKitGTK browser `binary`, started by WebKitWebDriver. */
async function startWebKitSession(binary, args, env) {
  const port = await freePort();
  const driverEnv = {
    ...process.env,
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    XDG_CACHE_HOME: process.env.XDG_CACHE_HOME || fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-cache-')),
    ...env,
  };
  const webDriver = spawnTracked('WebKitWebDriver', [`--port=${port}`], { env: driverEnv });
  await waitForPort(port);
  const executor = new seleniumHttp.Executor(new seleniumHttp.HttpClient(`http://127.0.0.1:${port}`));
  const capabilities = {
    'webkitgtk:browserOptions': { binary, args },
  };
  let driver;
  try {
    driver = await WebDriver.createSession(executor, capabilities);
  } catch (error) {
    await stopChild(webDriver);
    throw new Error(`cannot start ${path.basename(binary)} through WebKitWebDriver: ${error.message}\n${webDriver.log()}`);
  }
  driver.driverProcess = webDriver;
  const quit = driver.quit.bind(driver);
  driver.quit = async () => {
    try { await quit(); } catch { /* the window may be gone already */ } finally { await stopChild(webDriver); }
  };
  await driver.manage().setTimeouts({ script: 120000, pageLoad: 30000 });
  return driver;
}

/** The shell of this build, or the one at `binary` (another build's, for a benchmark). */
async function launchShell({ env = {}, args = ['--automation'], binary = shellBinary } = {}) {
  if (!fs.existsSync(binary)) throw new Error(`shell not built: ${binary}`);
  const driver = await startWebKitSession(binary, args, env);
  driver.engine = 'shell';
  await waitFor(driver, async () => (await driver.executeScript('return document.readyState')) === 'complete',
    { timeout: 20000, message: 'the shell page did not load' });
  return driver;
}

export const miniBrowserBinary = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

// WebKitGTK's own browser (package libwebkit2gtk-4.1-0), the same engine as the shell without
// the shell. Under automation it ignores a URL argument, so the page is loaded through the driver.
async function launchMiniBrowser({ pageUrl, env = {} }) {
  if (!fs.existsSync(miniBrowserBinary)) throw new Error(`MiniBrowser not installed: ${miniBrowserBinary}`);
  const driver = await startWebKitSession(miniBrowserBinary, ['--automation'], env);
  driver.engine = 'minibrowser';
  if (pageUrl) await driver.get(pageUrl);
  return driver;
}

/** A WebDriver showing the page in the given engine ("chromium", "shell" or "minibrowser"). */
export async function launch(engine, options = {}) {
  if (engine === 'chromium') return launchChromium(options);
  if (engine === 'shell') return launchShell(options);
  if (engine === 'minibrowser') return launchMiniBrowser(options);
  throw new Error(`unknown engine ${engine}`);
}

/** Runs an async function in the page and returns its result, or throws its error. */
export async function inPage(driver, fn, ...args) {
  const script = `
    const done = arguments[arguments.length - 1];
    const args = JSON.parse(arguments[0]);
    const fn = (${fn.toString()});
    Promise.resolve().then(() => fn(...args)).then(
      (value) => done({ ok: true, value: value === undefined ? null : value }),
      (error) => done({ ok: false, error: String(error && error.message ? error.message : error) }));`;
  const result = await driver.executeAsyncScript(script, JSON.stringify(args));
  if (!result || !result.ok) throw new Error(`in page: ${result ? result.error : 'no result'}`);
  return result.value;
}

/** Polls `condition` until it gives a truthy value, which is returned. */
export async function waitFor(driver, condition, { timeout = 15000, interval = 100, message = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let lastError;
  while (Date.now() < deadline) {
    try {
      const value = await condition();
      if (value) return value;
    } catch (error) {
      lastError = error;
    }
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${message}${lastError ? `: ${lastError.message}` : ''}`);
}

/**
 * Saves a screenshot as test-output/<name>.png.
 *
 * WebKitWebDriver (2.50) answers a screenshot request only after the page's next
 * presentation update, and an idle page (no caret, no animation) never has one, so the
 * request would wait forever. While the shot is taken in the shell, a 1 px invisible
 * element keeps the page repainting. This can go once the driver no longer waits so.
 */
export async function screenshot(driver, name) {
  fs.mkdirSync(outputDir, { recursive: true });
  const file = path.join(outputDir, `${name}.png`);
  const keepRepainting = driver.engine === 'shell';
  if (keepRepainting) {
    await inPage(driver, async () => {
      const dot = document.createElement('div');
      dot.id = 'harness-screenshot-repaint';
      dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;opacity:0.01';
      document.body.appendChild(dot);
      const step = () => {
        if (!dot.isConnected) return;
        dot.style.opacity = dot.style.opacity === '0.01' ? '0.02' : '0.01';
        requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    });
  }
  try {
    fs.writeFileSync(file, await driver.takeScreenshot(), 'base64');
  } finally {
    if (keepRepainting) {
      await inPage(driver, async () => document.getElementById('harness-screenshot-repaint')?.remove());
    }
  }
  return file;
}
