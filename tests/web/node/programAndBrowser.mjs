// SPDX-License-Identifier: GPL-3.0-or-later
// The set-up the browser test files share: the whole program and one headless
// Chromium, and where the screenshots go.
//
//   import { artifact, startProgramAndBrowser, stopProgramAndBrowser } from './programAndBrowser.mjs';
//   let program;
//   let browser;
//   before(async () => {
//     ({ program, browser } = await startProgramAndBrowser(['4121=127.0.0.1'], { seed: ['--k', '64'] }));
//   });
//   after(async () => {
//     await stopProgramAndBrowser({ program, browser });
//   });
//   ...
//   await page.screenshot({ path: artifact('stream-rows.png') });
//
// startProgramAndBrowser(settings, options, chromiumArgs): the program as
//   harness.mjs's startProgram(settings, options) starts it (a settings folder
//   of its own, the JACK demo input, its web line read: program.port,
//   program.base, program.stop() ...), then Debian's /usr/bin/chromium through
//   playwright-core with CHROMIUM_ARGS and the extra `chromiumArgs`. Gives
//   { program, browser }; when the browser does not start, the program is
//   stopped before the error goes on.
// stopProgramAndBrowser({ program, browser }): closes the browser, then stops
//   the program; either may be missing (a set-up that failed half way).
// artifact(name): the path of a screenshot in the web folder of TEST_ARTIFACTS
//   (test-artifacts/ of the working folder without it), made by the start.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS, startProgram } from '../harness.mjs';

const artifacts = join(process.env.TEST_ARTIFACTS || join(process.cwd(), 'test-artifacts'), 'web');

export function artifact(name) {
  return join(artifacts, name);
}

export async function startProgramAndBrowser(settings = [], options = {}, chromiumArgs = []) {
  mkdirSync(artifacts, { recursive: true });
  const program = await startProgram(settings, options);
  try {
    const browser = await chromium.launch({ executablePath: '/usr/bin/chromium',
      args: [...CHROMIUM_ARGS, ...chromiumArgs] });
    return { program, browser };
  } catch (error) {
    await program.stop();
    throw error;
  }
}

export async function stopProgramAndBrowser({ program, browser }) {
  if (browser) await browser.close();
  if (program) await program.stop();
}
