// SPDX-License-Identifier: GPL-3.0-or-later
// node tools/web-screenshot.mjs [BUILD_DIR]
// Runs the whole program through the browser-test harness (JACK dummy server,
// demo input) and saves "/soundcards" with its live displays as
// docs/images/web-interface.png. Needs Debian's chromium and the test
// packages of tests/web (npm ci there).
import { createRequire } from 'node:module';
import { statSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const build = resolve(process.argv[2] || join(root, 'build'));
const defaults = {
  TESSAREL_BINARY: join(build, 'app/tessarel'),
  TESSAREL_SEED_TOOL: join(build, 'tools/seed-settings/seed-settings'),
  JACK_TEST_CLIENT: join(build, 'tools/jack-test-client/jack-test-client'),
};
for (const [name, path] of Object.entries(defaults)) process.env[name] ||= path;

const { chromium } = createRequire(join(root, 'tests/web/package.json'))('playwright-core');
const { CHROMIUM_ARGS, startProgram } = await import(join(root, 'tests/web/harness.mjs'));
const target = join(root, 'docs/images/web-interface.png');

const program = await startProgram();
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
try {
  const page = await browser.newPage({ viewport: { width: 1100, height: 1100 } });
  await page.goto(`${program.base}/soundcards`);
  await page.waitForSelector('#tz-page canvas');
  // Long enough for the scopes to fill and the start-up toasts to go.
  await page.waitForTimeout(8000);
  await page.screenshot({ path: target });
} finally {
  await browser.close();
  await program.stop();
}
console.log(`${target}: ${statSync(target).size} bytes`);
