// SPDX-License-Identifier: GPL-3.0-or-later
// The whole program (tests/web/harness.mjs): no web writer ends the web
// interface for every client. Port 0 and "Enable web interface" off, sent
// through the remote-control API, "/st" and the pages in headless Chromium,
// are refused with the reason and the way; the program still listens where it
// did, across a restart too.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { get, json, jsonValue, openRecordedPage, waitFor } from '../harness.mjs';
import { artifact, openLegacyPortField, startProgramAndBrowser, stopProgramAndBrowser } from './programAndBrowser.mjs';

let program;
let browser;

before(async () => {
  ({ program, browser } = await startProgramAndBrowser());
});

after(async () => {
  await stopProgramAndBrowser({ program, browser });
});

const way = (id) => 'would end the web interface for every client, this machine\'s too; set it with the program ' +
  `stopped: seed-settings --set ${id}=0`;
// The log's line and the message list's entry for each refusal.
const portLog = () => `Port (WebPort) not changed, ${program.port} stays: "0" ${way(525)}`;
const portEntry = `Port (WebPort) not changed: 0 ${way(525)}`;
const switchLine = `Enable web interface (WebEnab) not changed: off ${way(524)}`;
const count = (text) => program.output().split(text).length - 1;
const entries = async () => Object.values((await json(program.port, { 11086: { forced: '1' } }))['11086'] || {});
const listed = async () => (await entries()).map((e) => e.text);
// The log holds a line a minute for each setting, the first at once; the message
// list counts every refusal, in the client's entry that shows the latest.
const refusals = async (entry) => (await entries()).filter((e) => e.text.endsWith(entry))
  .reduce((n, e) => n + Number(e.count), 0);
// The web interface still answers where it did, with the switch on.
async function stillServing() {
  assert.equal((await get(program.port, '/')).status, 200);
  assert.equal(await jsonValue(program.port, 525), String(program.port));
  assert.equal(await jsonValue(program.port, 524), '1');
}

test('the API refuses port 0 and the switch off, saying why and how; the web interface stays', async () => {
  for (const [id, value, logLine, entry] of [
    [525, '0', portLog(), portEntry],
    [524, '0', switchLine, switchLine],
  ]) {
    const before = count(logLine);
    const reply = await json(program.port, { [id]: { new_value: value } });
    assert.equal(reply.ERROR_VALUE_REFUSED, String(id), JSON.stringify(reply));
    assert.ok(await waitFor(async () => count(logLine) > before, 5000), `no log line "${logLine}"\n${program.output()}`);
    assert.ok(await waitFor(async () => (await listed()).some((t) => t.endsWith(entry)), 5000),
      JSON.stringify(await listed()));
    await stillServing();
  }
  // Both in one request, with another change beside them: that one is taken.
  const reply = await json(program.port, { 524: { new_value: '0' }, 525: { new_value: '0' }, 4588: { new_value: '65' } });
  assert.equal(reply['4588'].value, '65', JSON.stringify(reply));
  assert.equal(reply['524'].value, '1', JSON.stringify(reply));
  assert.equal(reply['525'].value, String(program.port), JSON.stringify(reply));
  await stillServing();
  assert.ok(!program.output().includes('Web server moved'), program.output());
  assert.ok(!program.output().includes('listens nowhere'), program.output());
});

test('"/st" refuses port 0 as it marks a refused text, and the switch off springs back on', async () => {
  const { context, page, errors, frame, field, type } = await openLegacyPortField(browser, program);

  let before = await refusals(portEntry);
  await type('0');
  assert.ok(await waitFor(async () => (await field().getAttribute('title')) ===
    '\u201c0\u201d refused; the log says why, once a minute for each setting', 5000),
    `not marked: "${await field().getAttribute('title')}"`);
  assert.ok(await waitFor(async () => (await refusals(portEntry)) > before, 5000), JSON.stringify(await entries()));
  assert.ok(await waitFor(async () => (await field().inputValue()) === String(program.port), 5000),
    `the field shows "${await field().inputValue()}"`);

  before = await refusals(switchLine);
  await frame('right').locator('text=Enable web interface').click();
  assert.ok(await waitFor(async () => (await refusals(switchLine)) > before, 5000), JSON.stringify(await entries()));
  await page.screenshot({ path: artifact('legacy-web-interface-kept.png') });
  await stillServing();
  assert.deepEqual(errors, []);
  await context.close();
});

test('a page sends port 0 without a question and shows it refused; the switch off springs back on', async () => {
  const { context, page, seen } = await openRecordedPage(browser);
  // The shipped pages hold no web settings: the test's layout puts them on "/security".
  await page.route('**/layout.json', async (route) => {
    const layout = await (await route.fetch()).json();
    layout.contents.find((p) => p.url === '/security').contents[0].widgets.push({ widget: 524 }, { widget: 525 });
    await route.fulfill({ json: layout });
  });
  await page.goto(`${program.base}/security`);
  const port = page.locator('#tz-page [data-widget="525"][data-view="0"] input');
  const toggle = page.locator('#tz-page [data-widget="524"][data-view="0"]');
  const box = toggle.locator('input[role="switch"]');
  assert.ok(await waitFor(async () => (await port.count()) === 1 && (await port.inputValue()) === String(program.port),
    10000), 'no "Port" field');
  assert.ok(await waitFor(async () => (await box.count()) === 1 && (await box.isChecked()), 10000), 'no switch, or off');

  let before = await refusals(portEntry);
  await port.fill('0');
  await port.press('Enter');
  assert.ok(await waitFor(async () => (await refusals(portEntry)) > before, 5000), JSON.stringify(await entries()));
  assert.ok(await waitFor(async () => (await port.inputValue()) === String(program.port), 5000),
    `the field shows "${await port.inputValue()}"`);
  assert.ok(await waitFor(async () => (await page.locator('#tz-page [data-widget="525"] .tz-refusal')
    .textContent()).startsWith('\u201c0\u201d refused'), 5000), 'no refusal shown');

  before = await refusals(switchLine);
  await toggle.locator('label.tz-toggle').click();
  assert.ok(await waitFor(async () => (await refusals(switchLine)) > before, 5000), JSON.stringify(await entries()));
  assert.ok(await waitFor(() => box.isChecked(), 5000), 'the switch stays off');
  await page.screenshot({ path: artifact('web-interface-kept.png') });
  // Nothing asked: the program is the one to refuse.
  assert.deepEqual(seen.dialogs, []);
  assert.deepEqual(seen.errors, []);
  await stillServing();
  await context.close();
});

test('after the refusals the settings file keeps the port and the switch, and a restart listens there', async () => {
  assert.ok(await waitFor(async () => program.settingsText().includes(`WebPort=${program.port}\n`), 40000),
    program.settingsText());
  assert.equal(await program.terminate(), 0);
  const text = program.settingsText();
  assert.ok(text.includes(`WebPort=${program.port}\n`) && text.includes('WebEnab=1\n'), text);
  await program.restart();
  await stillServing();
});
