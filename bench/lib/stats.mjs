// Summaries that say how much to trust a figure: median, quartiles and range.
import fs from 'node:fs';
import os from 'node:os';

export function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  if (sorted.length === 0) return NaN;
  const position = (sorted.length - 1) * q;
  const low = Math.floor(position);
  const high = Math.ceil(position);
  return sorted[low] + (sorted[high] - sorted[low]) * (position - low);
}

export const median = (values) => quantile(values, 0.5);

export function summary(values) {
  const m = median(values);
  return {
    n: values.length,
    median: m,
    q1: quantile(values, 0.25),
    q3: quantile(values, 0.75),
    min: Math.min(...values),
    max: Math.max(...values),
    // Half the interquartile range over the median: the run-to-run noise of this figure.
    noise: (quantile(values, 0.75) - quantile(values, 0.25)) / 2 / m,
  };
}

export function describe(values, unit, digits = 0) {
  const s = summary(values);
  const f = (v) => v.toFixed(digits);
  return `median ${f(s.median)} ${unit} (IQR ${f(s.q1)}-${f(s.q3)}, range ${f(s.min)}-${f(s.max)}, n=${s.n}, noise ±${(s.noise * 100).toFixed(1)}%)`;
}

/** Median of per-pair ratios a[i]/b[i], with their range. */
export function pairedRatio(a, b) {
  const ratios = a.map((v, i) => v / b[i]).filter(Number.isFinite);
  return { median: median(ratios), min: Math.min(...ratios), max: Math.max(...ratios), n: ratios.length };
}

export function describeRatio(a, b) {
  const r = pairedRatio(a, b);
  return `${(median(a) / median(b)).toFixed(3)}x (ratio of medians); paired runs: median ${r.median.toFixed(3)}x, ` +
    `range ${r.min.toFixed(3)}-${r.max.toFixed(3)}x over ${r.n} pairs`;
}

/** What else the machine was doing: load average, cores and other busy processes. */
export function machineNoise() {
  const [one, five] = os.loadavg();
  let busy = 0;
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      if (stat.slice(stat.lastIndexOf(')') + 2).startsWith('R')) busy += 1;
    } catch { /* exited */ }
  }
  return `${os.cpus().length} cores, load average ${one.toFixed(2)} (1 min) / ${five.toFixed(2)} (5 min), ` +
    `${busy} runnable processes at this moment`;
}
