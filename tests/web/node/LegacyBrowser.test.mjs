// SPDX-License-Identifier: GPL-3.0-or-later
// The legacy frames interface in headless Chromium against the whole program
// (tests/web/harness.mjs): loading, changes reaching their parameters,
// injected texts and secrets, the displays, an expired session and the POST
// fallback. Values are read back through the remote-control API.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { get, json, statusFrom } from '../harness.mjs';
import { artifact, startProgramAndBrowser, stopProgramAndBrowser } from './programAndBrowser.mjs';

const PAYLOAD = '</script><script>window.pwned=1</script>';
let program;
let browser;

before(async () => {
  ({ program, browser } = await startProgramAndBrowser());
});

after(async () => {
  await stopProgramAndBrowser({ program, browser });
});

// A page that records its errors, dialogs, replies and WebSocket messages.
async function openPage(options = {}) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const seen = { errors: [], dialogs: [], replies: [], sent: [], posts: [] };
  page.on('pageerror', (e) => seen.errors.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    if ((m.location().url || '').endsWith('/favicon.ico')) return;  // answered 404 on purpose
    seen.errors.push(`console: ${m.text()} (${m.location().url})`);
  });
  page.on('dialog', (d) => {
    seen.dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  page.on('response', (r) => seen.replies.push(r));
  page.on('request', (r) => {
    if (r.method() === 'POST') seen.posts.push(new URL(r.url()).pathname);
  });
  page.on('websocket', (ws) => ws.on('framesent', (f) => seen.sent.push(String(f.payload))));
  if (options.noWebSocket) await page.addInitScript(() => { delete window.WebSocket; });
  return { context, page, seen };
}

const frame = (page, name) => page.frames().find((f) => f.name() === name);

async function value(id) {
  const reply = await json(program.port, { [id]: { forced: '1' } });
  return reply[id] && reply[id].value;
}

async function waitFor(check, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    // A frame that navigates meanwhile throws; ask again.
    const result = await check().catch(() => false);
    if (result) return result;
    if (Date.now() > end) return result;
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('"/st" loads its three frames, every reply answered and no image empty', async () => {
  const { context, page, seen } = await openPage();
  await page.goto(`${program.base}/st`);
  await page.waitForLoadState('load');
  assert.ok(frame(page, 'left'), 'menu frame');
  assert.ok(frame(page, 'white'), 'separator frame');
  assert.ok(frame(page, 'right'), 'splash frame');
  await frame(page, 'left').locator('a[href^="../left/11030?"]').click();
  await frame(page, 'left').locator('a[href^="../left/11792?"]').click();
  await waitFor(async () => seen.sent.length > 2, 5000);
  for (const r of seen.replies) {
    const url = new URL(r.url());
    if (url.pathname === '/favicon.ico') continue;
    assert.ok(r.status() === 200 || r.status() === 101, `${r.status()} ${url.pathname}`);
    if (url.pathname.startsWith('/image/')) assert.ok((await r.body()).length > 0, `empty ${url.pathname}`);
  }
  assert.deepEqual(seen.errors, []);
  assert.deepEqual(seen.dialogs, []);
  await context.close();
});

test('changes made on the pages reach their parameters', async () => {
  const { context, page, seen } = await openPage();
  await page.goto(`${program.base}/st`);
  const session = (await frame(page, 'left').url()).split('?')[1];
  await frame(page, 'left').locator('a[href^="../left/11030?"]').click();
  await waitFor(async () => seen.sent.length > 0);
  assert.ok(seen.sent.every((m) => m.startsWith(`/update${session}/`)), seen.sent[0]);
  const right = () => frame(page, 'right');

  // Another bit rate.
  const rateBefore = await value(6682);
  const select = right().locator('select#slider_6682');
  const options = await select.locator('option').evaluateAll((all) => all.map((o) => ({ value: o.value, on: o.selected })));
  const other = options.find((o) => !o.on && o.value !== '');
  await select.selectOption(other.value);
  assert.equal(await waitFor(async () => (await value(6682)) !== rateBefore), true);

  // A right click in the right part raises "Error correction size / Delay" by one step.
  const before4588 = Number(await value(4588));
  const capture = right().locator('#slider_4588');
  const box = await capture.boundingBox();
  await capture.click({ button: 'right', position: { x: box.width * 0.9, y: box.height / 2 } });
  assert.equal(await waitFor(async () => Number(await value(4588)) === before4588 + 1), true);

  // The Security page: port and address of row 2, which take a value only while
  // the row is on; it sends to this machine meanwhile.
  await json(program.port, { 4218: { new_value: '1' } });
  await frame(page, 'left').locator('a[href^="../left/11792?"]').click();
  await waitFor(async () => (await right().locator('#string_4318').count()) > 0);
  await right().locator('#slider_4418').fill('9000');
  await right().locator('#slider_4418').press('Enter');
  await right().locator('#slider_4418').blur();
  assert.equal(await waitFor(async () => (await value(4418)) === '9000'), true);
  await right().locator('#string_4318').fill('127.0.0.1');
  await right().locator('#string_4318').blur();
  assert.equal(await waitFor(async () => (await value(4318)) === '127.0.0.1'), true);
  await json(program.port, { 4218: { new_value: '0' } });

  // The Input page: a click on "Correction enabled" after the first reply toggles it.
  await frame(page, 'left').locator('a[href^="../left/10178?"]').click();
  await frame(page, 'left').locator('a[href^="../left/10188?"]').click();
  const was = await value(457);
  const sentBefore = seen.sent.length;
  await waitFor(async () => seen.sent.length > sentBefore + 1);
  await right().locator('text=Correction enabled').click();
  assert.equal(await waitFor(async () => (await value(457)) !== was), true);
  assert.deepEqual(seen.errors, []);
  await context.close();
});

test('injected texts stay text and a typed key never comes back', async () => {
  // The host takes a value only while its row is on; the row goes off in the
  // same request. No host name holds the markup: the host is refused and stays.
  await json(program.port, { 4218: { new_value: '1' } });
  const reply = await json(program.port, { 4318: { new_value: PAYLOAD }, 4218: { new_value: '0' } });
  assert.equal(reply.ERROR_VALUE_REFUSED, '4318');
  const { context, page, seen } = await openPage();
  await page.goto(`${program.base}/right/11792,1000?0`);
  await page.waitForLoadState('load');
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  const held = await value(4318);
  assert.notEqual(held, PAYLOAD);
  assert.equal(await page.locator('#string_4318').inputValue(), held);
  await page.locator('#string_11286').fill('typed-secret-key');
  await page.locator('#string_11286').blur();
  await waitFor(async () => seen.sent.some((m) => m.includes(',0,116,121,112')));
  const later = await get(program.port, '/right/11792,1000?0');
  assert.ok(!later.body.toString('latin1').includes('typed-secret-key'));
  assert.deepEqual(seen.errors, []);
  await context.close();
});

test('the four canvases of the Input page leave their fill', async () => {
  const { context, page, seen } = await openPage();
  await page.goto(`${program.base}/right/10188,1000?0`);
  const drawn = await waitFor(async () => page.evaluate(() => {
    const canvases = [...document.getElementsByTagName('canvas')];
    return canvases.length === 4 && canvases.every((c) => {
      if (!c.width || !c.height) return false;
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      for (let i = 4; i < d.length; i += 4) {
        if (d[i] !== d[0] || d[i + 1] !== d[1] || d[i + 2] !== d[2]) return true;
      }
      return false;
    });
  }), 2000);
  await page.screenshot({ path: artifact('legacy-input-page.png'), fullPage: true });
  assert.equal(drawn, true);
  assert.deepEqual(seen.errors, []);
  await context.close();
});

test('an expired session ends on "/st"; without WebSocket the page uses POST', async () => {
  const expired = await openPage();
  await expired.page.goto(`${program.base}/right/11030,800?999999`);
  await waitFor(async () => expired.page.url().endsWith('/st'));
  assert.deepEqual(expired.seen.dialogs.slice(0, 1), ['Your session has expired']);
  assert.ok(expired.page.url().endsWith('/st'));
  await expired.context.close();

  const post = await openPage({ noWebSocket: true });
  await post.page.goto(`${program.base}/right/11030,800?0`);
  assert.equal(await waitFor(async () => post.seen.posts.length > 1), true);
  assert.ok(post.seen.posts[0].startsWith('/update'));
  assert.deepEqual(post.seen.errors, []);
  await post.context.close();

  // A number beyond 32 bits is none: not found, and the program goes on.
  const huge = await get(program.port, '/right/99999999999,99999999999?99999999999');
  assert.equal(huge.status, 404);
  assert.ok((await get(program.port, '/left/')).status === 200, 'the program still answers');
});

test('"/st" refuses an allow-list typo: the reason in the message list, the list in use kept', async () => {
  const list = '127.0.0.1 127.0.0.2';
  await json(program.port, { 4121: { new_value: list } });
  assert.equal(await value(4121), list);
  assert.equal(await statusFrom(program.port, '127.0.0.2'), 200, 'the second loopback address is not admitted');
  const { context, page, seen } = await openPage();
  await page.goto(`${program.base}/st`);
  await frame(page, 'left').locator('a[href^="../left/10178?"]').click();
  await frame(page, 'left').locator('a[href^="../left/10184?"]').click();
  const field = () => frame(page, 'right').locator('#string_4121');
  assert.ok(await waitFor(async () => (await field().inputValue()) === list), 'no "Whitelist" field with the list');
  // The page writes each update it gets into the field, so a typed text that
  // an update meets before the commit is gone: the text and its commit in one task.
  await field().evaluate((e, text) => {
    e.focus();
    e.value = text;
    e.dispatchEvent(new Event('change', { bubbles: true }));
    e.blur();
  }, '127.0.0.1 127.0.0.2/33');
  const reason = '"127.0.0.2/33": the prefix length after "/" must be 0 to 32';
  assert.ok(await waitFor(async () => program.output().includes(reason), 5000), 'no log line names the fault');
  assert.ok(await waitFor(async () => (await field().inputValue()) === list, 5000),
    `the field shows "${await field().inputValue()}"`);
  // Marked as a text the page cannot send is: a red outline and the refusal as its title.
  assert.ok(await waitFor(async () => (await field().getAttribute('title') || '').includes('refused'), 5000),
    `the refused list is not marked: "${await field().getAttribute('title')}"`);
  assert.equal(await field().getAttribute('title'),
    '\u201c127.0.0.1 127.0.0.2/33\u201d refused; the log says why, once a minute for each setting');
  assert.equal(await value(4121), list);
  assert.equal(await statusFrom(program.port, '127.0.0.2'), 200, 'the typo locked out the second address');
  assert.deepEqual(seen.errors, []);
  assert.deepEqual(seen.dialogs, []);
  await context.close();

  // The frames pages hold no message list; the front end's shows the reason.
  const front = await openPage();
  await front.page.goto(`${program.base}/stream`);
  await front.page.locator('.tz-bell').click();
  const entry = front.page.locator('.tz-error-list .tz-error-text', { hasText: reason });
  assert.ok(await waitFor(async () => (await entry.count()) === 1, 5000), 'the message list does not name the fault');
  assert.deepEqual(front.seen.errors, []);
  await front.context.close();
  await json(program.port, { 4121: { new_value: '127.0.0.1' } });
});

test('"/st" and each of its pages at desktop and phone size', async () => {
  for (const [tag, viewport] of [['desktop', { width: 1280, height: 800 }], ['phone', { width: 390, height: 844 }]]) {
    const context = await browser.newContext({ viewport });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
    page.on('dialog', (d) => d.dismiss().catch(() => {}));
    await page.goto(`${program.base}/st`);
    await page.waitForLoadState('load');
    await page.screenshot({ path: artifact(`legacy-${tag}_st.png`) });
    // Every group of the menu, opened in turn; a group's page lists the groups below it.
    const done = new Set();
    const next = async () => (await frame(page, 'left').locator('a[href^="../left/"]')
      .evaluateAll((all) => all.map((a) => /left\/(\d+)\?/.exec(a.getAttribute('href'))[1])))
      .find((g) => !done.has(g));
    for (let group = await waitFor(next); group; group = await waitFor(next, 1000)) {
      done.add(group);
      await frame(page, 'left').locator(`a[href^="../left/${group}?"]`).click();
      const opened = async () => frame(page, 'right').url().includes(`/right/${group},`) &&
        (await frame(page, 'right').evaluate(() => document.readyState)) === 'complete';
      assert.ok(await waitFor(opened), `group ${group} did not open`);
      await page.screenshot({ path: artifact(`legacy-${tag}_st_${group}.png`) });
    }
    assert.ok(done.size >= 4, `groups ${[...done]}`);
    assert.deepEqual(errors, [], tag);
    await context.close();
  }
});
