// The process tree of a browser and its memory, read from /proc.
import fs from 'node:fs';

function parentOf(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return -1;
  }
}

function allPids() {
  return fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).map(Number);
}

export function childrenOf(pid) {
  return allPids().filter((p) => parentOf(p) === pid);
}

/** `pid` and every process below it. */
export function descendantsOf(pid) {
  const pids = allPids();
  const parents = new Map(pids.map((p) => [p, parentOf(p)]));
  const tree = [pid];
  for (let i = 0; i < tree.length; i++) {
    for (const [p, parent] of parents) if (parent === tree[i]) tree.push(p);
  }
  return tree;
}

export function commandName(pid) {
  try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return '?'; }
}

/** PSS and RSS (KiB) of one process from smaps_rollup. */
export function memoryOf(pid) {
  const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const field = (name) => Number((text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm')) || [])[1] || 0);
  return { pss: field('Pss'), rss: field('Rss') };
}

/** Total PSS and RSS (KiB) of the tree below `pid`, with the part of each process. */
export function treeMemory(pid) {
  const processes = [];
  for (const p of descendantsOf(pid)) {
    try {
      processes.push({ pid: p, name: commandName(p), ...memoryOf(p) });
    } catch { /* exited meanwhile */ }
  }
  return {
    pss: processes.reduce((sum, p) => sum + p.pss, 0),
    rss: processes.reduce((sum, p) => sum + p.rss, 0),
    processes,
  };
}

/** Wall-clock start time (ms) of a process, from its start in clock ticks after boot. */
export function processStartMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const ticks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  // Boot time to ms precision: now minus the uptime (10 ms resolution); btime in /proc/stat
  // is whole seconds only.
  const uptimeSeconds = Number(fs.readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  const bootMs = Date.now() - uptimeSeconds * 1000;
  return bootMs + (ticks * 1000) / 100;
}
