// The rounds of a bench of the page's layers: this checkout's page and, with REFERENCE_DIR (a
// checkout of the page before the change under test, for example a git worktree), that one too,
// each side of each round in a process of its own (the page's scripts load once per process), the
// two sides alternating which goes first. The load average is printed at the start and the end.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { machineNoise } from './stats.mjs';

/**
 * Runs `scriptFile --measure <page checkout> ...args` once per side and round; each run prints its
 * figures as JSON on its last line. Returns a map from each side's label to its rounds' figures.
 */
export function measurePageSides(scriptFile, repoDir, rounds, args) {
  const sides = [{ label: 'this build', dir: repoDir }];
  if (process.env.REFERENCE_DIR) sides.push({ label: `reference (${process.env.REFERENCE_DIR})`, dir: path.resolve(process.env.REFERENCE_DIR) });
  if (!process.env.NODE_EXTRA_CA_CERTS) {
    throw new Error('run with NODE_EXTRA_CA_CERTS=.local/pki/ca.pem: the nodes present certificates of the local CA');
  }
  console.log(`start: ${machineNoise()}`);
  const results = new Map(sides.map((side) => [side.label, []]));
  for (let round = 0; round < rounds; round++) {
    const order = round % 2 === 0 ? sides : [...sides].reverse();
    for (const side of order) {
      const out = execFileSync(process.execPath, [scriptFile, '--measure', side.dir, ...args.map(String)],
        { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
      results.get(side.label).push(JSON.parse(out.trim().split('\n').at(-1)));
    }
  }
  console.log(`end: ${machineNoise()}`);
  return results;
}
