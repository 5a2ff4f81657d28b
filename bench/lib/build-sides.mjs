// The builds a page bench compares: this one ("current") and, with BASELINE_BUILD_DIR, another
// build of the page and shell ("baseline"), each with its page served and its own client.
import path from 'node:path';
import { buildDir, launch, pageDir, startPageServer } from '../../tests/e2e/harness.mjs';

export function buildSides() {
  const sides = [{ name: 'current', build: buildDir }];
  if (process.env.BASELINE_BUILD_DIR) sides.push({ name: 'baseline', build: path.resolve(process.env.BASELINE_BUILD_DIR) });
  return sides;
}

/** Serves each side's page (what Chromium loads; the shell has its page built in). */
export async function servePages(sides) {
  for (const side of sides) {
    side.server = await startPageServer({ dir: side.build === buildDir ? pageDir : path.join(side.build, 'shell', 'page') });
  }
}

/** A client of the side's build in `engine`, kept as side.driver. */
export async function launchSide(engine, side) {
  side.driver = await launch(engine, { pageUrl: side.server.url, binary: path.join(side.build, 'shell', 'corvane-hub') });
  return side.driver;
}

export async function quitClients(sides) {
  for (const side of sides) {
    await side.driver?.quit().catch(() => {});
    side.driver = null;
  }
}

export async function closeSides(sides) {
  await quitClients(sides);
  for (const side of sides) await side.server?.stop();
}
