// The page's main-thread CPU time in either engine, for benchmarks that compare builds.
import fs from 'node:fs';
import { commandName, descendantsOf } from './process-tree.mjs';

/**
 * CPU time (ms) that the main threads of the page's processes have used so far, from
 * /proc/<pid>/task/<pid>/schedstat: Chromium's renderers of this browser (found by its own
 * profile directory), or the shell's web process. Unlike wall time, it does not count the time
 * the machine's other work held the core.
 */
export function mainThreadCpu(driver) {
  const pids = driver.engine === 'chromium'
    ? fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).map(Number).filter((pid) => {
      try {
        // Chromium rewrites its processes' command lines into one text with spaces.
        const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/);
        return args.includes('--type=renderer') && args.includes(`--user-data-dir=${driver.userDataDir}`);
      } catch { return false; }
    })
    : descendantsOf(driver.driverProcess.pid).filter((pid) => commandName(pid).startsWith('WebKitWebProces'));
  let ns = 0;
  for (const pid of pids) {
    try { ns += Number(fs.readFileSync(`/proc/${pid}/task/${pid}/schedstat`, 'utf8').split(' ')[0]); } catch { /* gone */ }
  }
  if (pids.length === 0) throw new Error(`no page process found for ${driver.engine}`);
  return ns / 1e6;
}
