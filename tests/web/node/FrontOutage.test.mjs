// SPDX-License-Identifier: GPL-3.0-or-later
// What the operator is told when things go wrong, in headless Chromium against
// the whole program (tests/web/harness.mjs), in a network namespace of its own
// (see CMake): the top bar while the JACK server is gone and after it returns,
// a row whose host does not resolve, an alarm after "Clear all", the colours of
// the messages' severities, and a burst of refused writes beside real alarms.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { get, json, jsonValue, udpDestination, waitFor } from '../harness.mjs';
import { artifact, startProgramAndBrowser, stopProgramAndBrowser } from './programAndBrowser.mjs';

const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };
const WATCHDOG = 'Audio callback watchdog timeout';
let program;
let browser;
let sink;
let received = 0;

before(async () => {
  sink = await udpDestination(() => { received++; });
  ({ program, browser } = await startProgramAndBrowser([],
    { seed: ['--destination', 'on', '--host', '127.0.0.1', '--port', String(sink.address().port)] }));
});

after(async () => {
  await stopProgramAndBrowser({ program, browser });
  sink?.close();
});

async function openPage(path, viewport = DESKTOP) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
  await page.goto(`${program.base}${path}`);
  await page.waitForSelector('#tz-page .tz-item');
  return { context, page, errors };
}

const bar = (page) => page.locator('#tz-onair-stream').textContent();
const inputFigure = (page) => page.locator('#tz-onair-input').textContent();
const listed = async () => Object.values((await json(program.port, { 11086: {} }))[11086] || {});
const RED = ['rgb(255, 107, 107)', 'rgb(255, 77, 141)'];

// Whether the toast tells of the listed message with `text`: one toast names the newest
// message and counts the others.
const toastTells = (page, text) => page.evaluate((t) => {
  const entry = [...document.querySelectorAll('.tz-error')].find((e) => e.textContent.includes(t));
  const toast = document.querySelector('.tz-toast');
  return !!(entry && toast && toast.getAttribute('data-slots').split(' ').includes(entry.getAttribute('data-slot')));
}, text);

// Until the bar says `pattern`: the ms it took, or fails with what it said.
async function barSays(page, pattern, ms) {
  const start = Date.now();
  assert.ok(await waitFor(async () => pattern.test(await bar(page)), ms), `the bar says "${await bar(page)}"`);
  return Date.now() - start;
}

test('with the JACK server gone the bar is off air, names the time, and is on air again after its return; ' +
  'the next outages alarm again, after a look and after "Clear all"', async () => {
  const { context, page, errors } = await openPage('/stream');
  const phone = await openPage('/stream', PHONE);
  await barSays(page, /^On air to 1 destination \u00b7/, 20000);

  await program.stopServer();
  const offAfter = await barSays(page, /^Off air: no input since \d\d:\d\d:\d\d$/, 20000);
  console.log(`off air ${offAfter} ms after the JACK server was stopped`);
  assert.equal(await inputFigure(page), 'Input lost');
  // The bar's time is the last samples' time: before the stop, not after the page noticed.
  const [h, m, s] = (await bar(page)).slice(-8).split(':').map(Number);
  const lost = new Date();
  lost.setHours(h, m, s, 0);
  assert.ok(Date.now() - lost.getTime() >= offAfter - 1000, `"${await bar(page)}" is later than the loss`);
  const before = received;
  assert.ok(await waitFor(async () => (await listed()).some((e) => e.text.includes(WATCHDOG)), 20000),
    'no watchdog message');
  assert.ok(await waitFor(() => toastTells(page, WATCHDOG), 5000), 'the outage raised no toast');
  assert.equal(await page.locator('.tz-errors').getAttribute('data-unread'), 'critical');
  assert.ok(received - before < 5, `${received - before} datagrams while the bar said off air`);
  await page.screenshot({ path: artifact('outage-desktop_stream.png') });
  await barSays(phone.page, /^Off air: no input since/, 10000);
  await phone.page.screenshot({ path: artifact('outage-phone_stream.png') });
  await phone.page.locator('.tz-bell').click();
  await phone.page.screenshot({ path: artifact('outage-phone-messages.png') });
  // Every page during the outage, at both sizes.
  for (const [tag, viewport] of [['desktop', DESKTOP], ['phone', PHONE]]) {
    const shot = await openPage('/stream', viewport);
    for (const path of ['/stream', '/soundcards', '/security', '/gps']) {
      await shot.page.goto(`${program.base}${path}`);
      await shot.page.waitForSelector('#tz-page .tz-item');
      await barSays(shot.page, /^Off air: no input since/, 10000);
      await shot.page.screenshot({ path: artifact(`outage-${tag}${path.replace(/\//g, '_')}.png`), fullPage: true });
    }
    await shot.context.close();
  }

  // An attempt to recover is a step of the outage, not its end.
  const REINIT = 'Attempting to re-initialize soundcards';
  assert.ok(await waitFor(async () => (await listed()).some((e) => e.text.includes(REINIT)), 60000),
    JSON.stringify(await listed()));
  assert.deepEqual((await listed()).filter((e) => e.text.includes(REINIT)).map((e) => e.severity), ['warning']);

  await program.startServer();
  const onAfter = await barSays(page, /^On air to 1 destination \u00b7/, 90000);
  console.log(`on air ${onAfter} ms after the JACK server was started again`);
  assert.match(await inputFigure(page), /^Input back \d\d:\d\d:\d\d \u00b7 (\u2212?\d+\.\d|\u2212\u221e) dBFS$/);
  // The end of the outage: an ok entry and a log line, with datagrams flowing again.
  const BACK = /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d Input back after \d+ s$/;
  assert.ok(await waitFor(async () => (await listed()).some((e) => BACK.test(e.text) && e.severity === 'ok'), 10000),
    JSON.stringify(await listed()));
  assert.match(program.output(), /Input back after \d+ s\n/);
  const flowing = received;
  assert.ok(await waitFor(async () => received > flowing + 10, 5000), 'no datagrams after the return');
  // Its alarms stop counting: a few seconds pass without a repeat (the wait proves an absence).
  const alarms = async () => (await listed()).filter((e) => e.severity === 'critical' || e.severity === 'error')
    .map((e) => `${e.text} \u00d7${e.count}`).sort();
  const then = await alarms();
  await new Promise((resolve) => setTimeout(resolve, 4000));
  assert.deepEqual(await alarms(), then);
  await page.screenshot({ path: artifact('outage-desktop-back.png') });

  // The next outages alarm again: after the operator has looked at the list (its entries
  // still listed, so the loss is a repeat), and after "Clear all".
  for (const clear of [false, true]) {
    await page.locator('.tz-bell').click();
    if (clear) {
      await page.getByRole('button', { name: 'Clear all' }).click();
      assert.ok(await waitFor(async () => (await listed()).length === 0, 5000), JSON.stringify(await listed()));
    }
    // A look reads every entry listed: checked while the list is open, as a message that comes
    // after the look (the input back, say) is rightly unread once it closes.
    assert.equal(await page.locator('.tz-errors').getAttribute('data-unread'), '', 'unread after a look');
    await page.keyboard.press('Escape');
    await page.evaluate(() => document.querySelectorAll('.tz-toast').forEach((t) => t.remove()));
    await program.stopServer();
    await barSays(page, /^Off air: no input since/, 20000);
    const after = clear ? 'after "Clear all"' : 'after a look';
    assert.ok(await waitFor(() => toastTells(page, WATCHDOG), 20000),
      `the next outage ${after} raised no toast`);
    assert.equal(await page.locator('.tz-errors').getAttribute('data-unread'), 'critical', after);
    assert.ok(await page.locator('.tz-error.tz-unread', { hasText: WATCHDOG }).count() > 0, `no unread mark ${after}`);
    await program.startServer();
    await barSays(page, /^On air to 1 destination/, 90000);
  }
  assert.deepEqual([...errors, ...phone.errors], []);
  await context.close();
  await phone.context.close();
});

test('a silent input is marked after ten seconds while the stream stays on air', async () => {
  const { context, page, errors } = await openPage('/stream');
  await barSays(page, /^On air to 1 destination \u00b7/, 20000);
  await program.stopFeeder();
  const start = Date.now();
  assert.ok(await waitFor(async () => /^Input silent since \d\d:\d\d:\d\d$/.test(await inputFigure(page)), 30000),
    `the input figure says "${await inputFigure(page)}"`);
  assert.ok(Date.now() - start >= 9000, `marked silent after ${Date.now() - start} ms`);
  assert.match(await bar(page), /^On air to 1 destination/);
  await page.screenshot({ path: artifact('outage-desktop-silent.png') });
  program.startFeeder();
  assert.ok(await waitFor(async () => /^Input peak /.test(await inputFigure(page)), 30000), await inputFigure(page));
  assert.deepEqual(errors, []);
  await context.close();
});

// What a destination row says of itself under its fields.
const rowState = (page, row) => page.locator('#tz-page .tz-row').nth(row).locator('.tz-row-state').textContent();

test('a row that does not send is counted and named with its reason, in the bar and in its row', async () => {
  const { context, page, errors } = await openPage('/stream');
  const phone = await openPage('/soundcards', PHONE);
  await barSays(page, /^On air to 1 destination \u00b7/, 20000);
  const port = sink.address().port;
  // Looked up in this namespace, where no name server answers. The sender's lookup says why.
  const unresolved = (row, p) => `destination ${row}: 127\\.0\\.0\\.256:${p} does not resolve \\([^)]+\\)`;
  // A second row whose host does not resolve, beside the first that sends.
  await json(program.port, { 11816: {} });
  await json(program.port, { 4218: { new_value: '1' } });
  await json(program.port, { 4418: { new_value: '8854' } });
  await json(program.port, { 4318: { new_value: '127.0.0.256' } });
  const oneOfTwo = new RegExp(`^On air to 1 of 2 destinations \u00b7 ${unresolved(2, 8854)} \u00b7 \\d+ kbit/s \u00b7 ` +
    '(un)?protected$');
  await barSays(page, oneOfTwo, 20000);
  await barSays(phone.page, oneOfTwo, 10000);
  assert.equal(await rowState(page, 0), 'Sending');
  assert.match(await rowState(page, 1), new RegExp(`^Not sending: ${unresolved(2, 8854).replace(/^.*?: /, '')}$`));
  await page.screenshot({ path: artifact('outage-desktop-one-of-two.png') });
  await phone.page.screenshot({ path: artifact('outage-phone-one-of-two.png') });
  // At phone size what is on air spans the bar, and the open message panel stays below it.
  const widths = await phone.page.evaluate(() => {
    const nav = document.querySelector('.tz-nav');
    const style = getComputedStyle(nav);
    return { bar: nav.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight),
      text: document.getElementById('tz-onair').getBoundingClientRect().width };
  });
  assert.ok(widths.text >= widths.bar - 1, `what is on air takes ${widths.text} px of the bar's ${widths.bar}`);
  await phone.page.locator('.tz-bell').click();
  const [air, panel] = await Promise.all(['#tz-onair', '.tz-error-panel'].map((s) => phone.page.locator(s).boundingBox()));
  assert.ok(panel.y >= air.y + air.height, `the panel from ${panel.y} px covers what is on air down to ${air.y + air.height}`);
  await phone.page.screenshot({ path: artifact('outage-phone-one-of-two-messages.png') });
  await phone.page.keyboard.press('Escape');
  // Both rows unresolved: off air, the first named, the other counted.
  await json(program.port, { 4317: { new_value: '127.0.0.256' } });
  await barSays(page,
    new RegExp(`^Off air: no destination reachable \u00b7 ${unresolved(1, port)} \u00b7 1 more not sending$`), 20000);
  // The list keeps one entry for both lookups, naming the latest address: each row still says why.
  for (const [row, p] of [[0, port], [1, 8854]]) {
    assert.ok(await waitFor(async () => new RegExp(`^Not sending: 127\\.0\\.0\\.256:${p} does not resolve \\(`)
      .test(await rowState(page, row)), 5000), `row ${row + 1} says "${await rowState(page, row)}"`);
  }
  await page.screenshot({ path: artifact('outage-desktop-unresolved.png') });
  await json(program.port, { 11916: {} });
  await json(program.port, { 4317: { new_value: '127.0.0.1' } });
  await barSays(page, /^On air to 1 destination \u00b7/, 30000);
  assert.equal(await rowState(page, 0), 'Sending');
  assert.deepEqual([...errors, ...phone.errors], []);
  await context.close();
  await phone.context.close();
});

test('on a phone the bar follows a row out of sight that another client switches; a question calls a row ' +
  'that sends nothing what it is', async () => {
  const port = sink.address().port;
  const resolveFails = '127\\.0\\.0\\.256:8854 does not resolve \\([^)]+\\)';
  // A second row whose host does not resolve, switched off (its host and port are taken while
  // it is on); then the page, at its top, with the row out of sight.
  await json(program.port, { 11816: {} });
  // The row goes again whatever the outcome: the tests after this one have one row.
  try {
    await json(program.port, { 4218: { new_value: '1' } });
    await json(program.port, { 4418: { new_value: '8854' } });
    await json(program.port, { 4318: { new_value: '127.0.0.256' } });
    await json(program.port, { 4218: { new_value: '0' } });
    assert.equal(await jsonValue(program.port, 4318), '127.0.0.256');
    const phone = await openPage('/stream', PHONE);
    await barSays(phone.page, /^On air to 1 destination \u00b7/, 20000);
    const outOfSight = async () => {
      const box = await phone.page.locator('#tz-page .tz-row').nth(1).boundingBox();
      return box.y >= PHONE.height;
    };
    assert.ok(await outOfSight(), 'row 2 in sight');
    // The bar asks the program every second: a few seconds are its refresh with room to spare.
    await json(program.port, { 4218: { new_value: '1' } });
    await barSays(phone.page,
      new RegExp(`^On air to 1 of 2 destinations \u00b7 destination 2: ${resolveFails} \u00b7`), 10000);
    assert.ok(await outOfSight(), 'row 2 came into sight');
    await phone.page.screenshot({ path: artifact('outage-phone-row-out-of-sight.png') });
    await json(program.port, { 4218: { new_value: '0' } });
    await barSays(phone.page, /^On air to 1 destination \u00b7 \d+ kbit\/s/, 10000);
    await json(program.port, { 4218: { new_value: '1' } });
    await barSays(phone.page, /^On air to 1 of 2 destinations/, 10000);

    // The questions: the row that sends is on air; the one that does not is named as it is.
    const { context, page, errors } = await openPage('/stream');
    await barSays(page, /^On air to 1 of 2 destinations/, 20000);
    const asked = [];
    page.on('dialog', (d) => {
      asked.push(d.message());
      return d.dismiss();
    });
    const control = (id) => page.locator(`#tz-page [data-widget="${id}"][data-view="0"] input`);
    for (const [n, question] of [
      [0, new RegExp(`^Destination 1 \\(127\\.0\\.0\\.1:${port}\\) is on air\\. Switch it off`)],
      [1, new RegExp(`^Destination 2 is not sending: ${resolveFails}\\. Switch it off\\?$`)]]) {
      await control(4217 + n).click();
      assert.ok(await waitFor(() => asked.length === 1, 5000), `row ${n + 1}: no question`);
      assert.match(asked.pop(), question);
    }
    const field = control(4418);
    await field.fill('8855');
    await field.press('Enter');
    assert.ok(await waitFor(() => asked.length === 1, 5000), 'no question for the port');
    assert.match(asked.pop(),
      new RegExp(`^Destination 2 is not sending: ${resolveFails}\\. Move it to 127\\.0\\.0\\.256:8855\\?$`));
    assert.equal(await jsonValue(program.port, 4418), '8854');
    assert.equal(await jsonValue(program.port, 4218), '1');
    assert.deepEqual([...errors, ...phone.errors], []);
    await context.close();
    await phone.context.close();
  } finally {
    await json(program.port, { 11916: {} });
  }
});

test('the bar\'s live regions say only what changed, an alarm at once; a peak over full scale is a warning',
  async () => {
  const { context, page, errors } = await openPage('/stream');
  await barSays(page, /^On air to 1 destination \u00b7/, 20000);
  assert.ok(await waitFor(async () => /^Input peak/.test(await inputFigure(page)), 10000));
  // Every change to a live region of the bar, with the region's role and its text after it.
  await page.evaluate(() => {
    window.liveChanges = [];
    const regionOf = (node) => (node.nodeType === 1 ? node : node.parentElement)
      ?.closest('[role="status"],[role="alert"],[aria-live]');
    new MutationObserver((records) => records.forEach((r) => {
      const region = regionOf(r.target);
      if (region) window.liveChanges.push({ role: region.getAttribute('role'), text: region.textContent });
    })).observe(document.getElementById('tz-onair'), { subtree: true, childList: true, characterData: true });
  });
  // Nothing changes in these ten seconds: the sleep proves that nothing is said.
  await new Promise((resolve) => setTimeout(resolve, 10000));
  assert.deepEqual(await page.evaluate(() => window.liveChanges), []);

  // Read out as the accessibility tree has it: how live the region over each text like this is.
  const cdp = await context.newCDPSession(page);
  const liveness = async (pattern) => {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const byId = new Map(nodes.map((n) => [n.nodeId, n]));
    return nodes.filter((n) => n.role?.value === 'StaticText' && pattern.test(n.name?.value || '')).map((text) => {
      for (let n = text; n; n = byId.get(n.parentId)) {
        const live = (n.properties || []).find((p) => p.name === 'live');
        if (live) return live.value.value;
      }
      return 'off';
    }).sort().join(' ');
  };
  await program.stopServer();
  await barSays(page, /^Off air: no input since/, 20000);
  assert.ok(await waitFor(async () => (await liveness(/^Off air: no input since/)) === 'assertive off', 5000),
    `the alarm is read out ${await liveness(/^Off air: no input since/)}`);
  await program.startServer();
  await barSays(page, /^On air to 1 destination \u00b7/, 90000);
  assert.ok(await waitFor(async () => (await liveness(/^On air to 1 destination/)) === 'off polite', 5000),
    `on air again is read out ${await liveness(/^On air to 1 destination/)}`);
  const said = await page.evaluate(() => window.liveChanges);
  // Each change says something new: no region rewritten with the text it had.
  for (let i = 1; i < said.length; i++) {
    assert.ok(said[i].text === '' || said[i].role !== said[i - 1].role || said[i].text !== said[i - 1].text,
      JSON.stringify(said));
  }
  assert.ok(said.length <= 12, `${said.length} changes: ${JSON.stringify(said)}`);

  // An input gained past full scale: the bar's figure in the warning colour the list gives it.
  const gain = await jsonValue(program.port, 542);
  assert.equal(await page.locator('#tz-onair-input').evaluate((e) => getComputedStyle(e).color) === 'rgb(240, 180, 41)',
    false, 'warning colour before the gain');
  await json(program.port, { 542: { new_value: '6' } });
  assert.ok(await waitFor(async () => /^Input (back .* \u00b7 |peak )\d+\.\d dBFS$/.test(await inputFigure(page)), 10000),
    await inputFigure(page));
  assert.equal(await page.locator('#tz-onair-input').evaluate((e) => getComputedStyle(e).color), 'rgb(240, 180, 41)',
    `"${await inputFigure(page)}" not in the warning colour`);
  await page.screenshot({ path: artifact('outage-desktop-over-full-scale.png') });
  await json(program.port, { 542: { new_value: gain } });
  assert.deepEqual(errors, []);
  await context.close();
});

test('each message and the bell take the colour of their severity; an ok message is never red', async () => {
  await json(program.port, { 11086: { new_value: '-1' } });
  const { context, page, errors } = await openPage('/stream');
  // A warning (a refused allow-list), then an ok message (a new stream key).
  await json(program.port, { 4121: { new_value: '127.0.0.1/33' } });
  await json(program.port, { 11284: { new_value: 'a stream password' } });
  await json(program.port, { 11285: {} });
  let entries = [];
  assert.ok(await waitFor(async () => {
    entries = await listed();
    return ['warning', 'ok'].every((s) => entries.some((e) => e.severity === s));
  }, 20000), JSON.stringify(entries));
  assert.ok(await waitFor(async () => (await page.locator('.tz-errors').getAttribute('data-unread')) === 'warning',
    10000), `the bell shows ${await page.locator('.tz-errors').getAttribute('data-unread')}`);
  await page.locator('.tz-bell').click();
  for (const [severity, words] of [['ok', 'New authentication key'], ['warning', 'Whitelist not changed']]) {
    // Read in one go: every update draws the list anew.
    const colours = await waitFor(() => page.evaluate(([sev, text]) => {
      const li = [...document.querySelectorAll(`.tz-error[data-severity="${sev}"]`)]
        .find((e) => e.textContent.includes(text));
      return li && [getComputedStyle(li).borderLeftColor, getComputedStyle(li.querySelector('.tz-error-text')).color];
    }, [severity, words]), 5000);
    assert.ok(colours, `no ${severity} entry "${words}"`);
    if (severity === 'ok') assert.ok(colours.every((c) => !RED.includes(c)), `an ok message in ${colours}`);
    else assert.equal(colours[0], 'rgb(240, 180, 41)');
  }
  // Looked at: nothing unread.
  assert.equal(await page.locator('.tz-errors').getAttribute('data-unread'), '');
  await page.screenshot({ path: artifact('outage-desktop-severities.png') });
  assert.deepEqual(errors, []);
  await context.close();
});

test('a burst of refused writes naming many entries leaves the real alarms listed', async () => {
  // A real alarm first: the input lost for a while.
  await program.stopServer();
  assert.ok(await waitFor(async () => (await listed()).some((e) => e.text.includes(WATCHDOG)), 20000));
  await program.startServer();
  // Sixty-four requests, each naming the allow-list seventy times with texts that differ in letters.
  const letters = (n) => String.fromCharCode(97 + Math.floor(n / 26) % 26) + String.fromCharCode(97 + (n % 26));
  for (let r = 0; r < 64; r++) {
    const items = Array.from({ length: 70 }, (_, i) => `"4121":{"new_value":"x${letters(r * 70 + i)}"}`);
    const reply = await get(program.port, `/json-1/${encodeURIComponent(`{${items.join(',')}}`)}`);
    assert.equal(reply.status, 200);
  }
  const entries = await listed();
  assert.ok(entries.some((e) => e.text.includes(WATCHDOG) && e.severity === 'critical'),
    `the alarm was pushed out: ${JSON.stringify(entries.map((e) => e.text))}`);
  const refusals = entries.filter((e) => e.text.includes('Whitelist not changed'));
  assert.equal(refusals.length, 1, JSON.stringify(refusals));
  assert.ok(entries.length < 20, `${entries.length} entries`);
});
