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
// startBrowser(chromiumArgs): the browser alone, for a file whose tests each
//   start a program of their own.
// stopProgramAndBrowser({ program, browser }): closes the browser, then stops
//   the program; either may be missing (a set-up that failed half way).
// openItemsPage(browser, url, viewport): a page of its own context at `url`,
//   once its items are drawn; { context, page, errors } with the page's
//   uncaught errors.
// openLegacyPortField(browser, program): the old "/st" pages at the web
//   settings, once their "Port" field shows the program's port; { context,
//   page, errors, frame(name), field(), type(text) }, `type` setting the field
//   as a user's change does. Dialogs are dismissed.
// artifact(name): the path of a screenshot in the web folder of TEST_ARTIFACTS
//   (test-artifacts/ of the working folder without it), made by the start.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS, startProgram, waitFor } from '../harness.mjs';

const artifacts = join(process.env.TEST_ARTIFACTS || join(process.cwd(), 'test-artifacts'), 'web');

export function artifact(name) {
  return join(artifacts, name);
}

export async function startBrowser(chromiumArgs = []) {
  mkdirSync(artifacts, { recursive: true });
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: [...CHROMIUM_ARGS, ...chromiumArgs] });
}

export async function startProgramAndBrowser(settings = [], options = {}, chromiumArgs = []) {
  const program = await startProgram(settings, options);
  try {
    const browser = await startBrowser(chromiumArgs);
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

export async function openItemsPage(browser, url, viewport) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
  await page.goto(url);
  await page.waitForSelector('#tz-page .tz-item');
  return { context, page, errors };
}

export async function openLegacyPortField(browser, program) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
  page.on('dialog', (d) => d.dismiss().catch(() => {}));
  await page.goto(`${program.base}/st`);
  const frame = (name) => page.frames().find((f) => f.name() === name);
  await waitFor(async () => frame('left') && (await frame('left').locator('a[href^="../left/10178?"]').count()) > 0);
  await frame('left').locator('a[href^="../left/10178?"]').click();
  await frame('left').locator('a[href^="../left/10184?"]').click();
  const field = () => frame('right').locator('#slider_525');
  if (!await waitFor(async () => (await field().inputValue()) === String(program.port))) throw new Error('no "Port" field');
  const type = (text) => field().evaluate((e, t) => {
    e.focus();
    e.value = t;
    e.dispatchEvent(new Event('change', { bubbles: true }));
    e.blur();
  }, text);
  return { context, page, errors, frame, field, type };
}
