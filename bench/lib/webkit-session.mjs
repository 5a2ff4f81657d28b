// Starts a WebKitGTK browser (the shell or MiniBrowser) through WebKitWebDriver and tells
// when the session was asked for and which process is the browser, so that both browsers
// are measured from the same moment in the same way.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { WebDriver } from 'selenium-webdriver';
import * as seleniumHttp from 'selenium-webdriver/http/index.js';
import { freePort, sleep } from '../../tests/e2e/harness.mjs';
import { childrenOf } from './process-tree.mjs';

export const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

async function waitForPort(port, timeout = 10000) {
  const net = await import('node:net');
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    const ok = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => { socket.destroy(); resolve(true); });
      socket.once('error', () => resolve(false));
    });
    if (ok) return;
    await sleep(20);
  }
  throw new Error(`WebKitWebDriver did not listen on ${port}`);
}

/**
 * Opens a session on `binary` with `args`. Returns { driver, requestedAt, readyAt, browserPid, quit }.
 * requestedAt is the wall-clock time (ms) just before the new-session request, the
 * moment from which start-up is counted for both browsers; readyAt is when the browser
 * had a web view under automation.
 */
export async function startSession(binary, args, { env = {} } = {}) {
  const port = await freePort();
  const cacheHome = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-bench-cache-'));
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], {
    detached: true,
    stdio: 'ignore',
    env: { ...process.env, WEBKIT_DISABLE_COMPOSITING_MODE: '1', XDG_CACHE_HOME: cacheHome, ...env },
  });
  await waitForPort(port);
  const executor = new seleniumHttp.Executor(new seleniumHttp.HttpClient(`http://127.0.0.1:${port}`));
  const requestedAt = Date.now();
  const driver = WebDriver.createSession(executor, { 'webkitgtk:browserOptions': { binary, args } });
  await driver.getSession();  // createSession returns at once; the session is ready here
  const readyAt = Date.now();
  const browserPid = childrenOf(driverProcess.pid).find((pid) => {
    try { return fs.readlinkSync(`/proc/${pid}/exe`) === fs.realpathSync(binary); } catch { return false; }
  });
  async function quit() {
    try { await driver.quit(); } catch { /* the browser may be gone */ }
    const exited = once(driverProcess, 'exit');
    try { process.kill(-driverProcess.pid, 'SIGTERM'); } catch { /* gone */ }
    await Promise.race([exited, sleep(3000)]);
    try { process.kill(-driverProcess.pid, 'SIGKILL'); } catch { /* gone */ }
    fs.rmSync(cacheHome, { recursive: true, force: true });
  }
  return { driver, requestedAt, readyAt, browserPid, quit };
}
