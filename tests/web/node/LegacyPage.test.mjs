// SPDX-License-Identifier: GPL-3.0-or-later
// The frames settings pages of the real program in headless Chromium, with the
// widget script and the update replies played by the test: the library and
// the legacy engine in a real browser, whatever else the server answers.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { get } from '../harness.mjs';
import { artifact, startProgramAndBrowser, stopProgramAndBrowser } from './programAndBrowser.mjs';
import { widgetScript as realScript } from './clientCore.mjs';

// The widget kinds as every widget script declares them.
const KIND_LINES = realScript.split('\n').filter((line) => /^(var )?WIDGETTYPE\b/.test(line)).join('\n');

const PAYLOAD = '</script><script>window.pwned=1</script>';
const TYPES = { WidgetSlider: 10, WidgetBool: 16, WidgetEnum: 15, WidgetString: 14, WidgetDec: 13, WidgetHex: 12,
  WidgetClickableButton: 20, WidgetOpenButton: 25 };
let program;
let browser;

before(async () => {
  // The markup reaches the page in the update records the test plays: no writer
  // stores it as a host, which holds no '<'.
  ({ program, browser } = await startProgramAndBrowser());
});

after(async () => {
  await stopProgramAndBrowser({ program, browser });
});

function words(list) {
  const out = Buffer.alloc(2 + 2 * list.length);
  list.forEach((w, i) => out.writeUInt16LE(w & 0xffff, 2 + 2 * i));
  return out;
}

function textWords(text) {
  const bytes = Buffer.from(text, 'latin1');
  const out = [];
  for (let i = 0; i < bytes.length; i += 2) out.push(bytes[i] * 256 + (bytes[i + 1] || 0));
  return out;
}

// A widget script for the page: its session, the kinds and a WIDGET entry per widget call.
async function widgetScript(path, session) {
  const html = (await get(program.port, path)).body.toString('latin1');
  let body = `var GUI_INDEX = "${session}";\n${KIND_LINES}\nvar WIDGET = [];\n`;
  for (const m of html.matchAll(/(Widget\w+|Html5)\((\d+)/g)) {
    const type = m[1] === 'Html5' ? (m[2] === '10251' ? 2 : 1) : TYPES[m[1]];
    const secret = m[2] === '11284' || m[2] === '11286';
    body += `WIDGET[${m[2]}] = {type: ${type}, is_password: ${secret}, steps: 0};\n`;
  }
  return body;
}

// Opens `path` with the widget script played; `reply(message)` gives the binary update reply.
async function open(path, { reply, noWebSocket = false, scriptStatus = 200 } = {}) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const seen = { errors: [], dialogs: [], sent: [], posts: [] };
  page.on('pageerror', (e) => seen.errors.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && !(m.location().url || '').endsWith('/favicon.ico')) seen.errors.push(m.text());
  });
  page.on('dialog', (d) => {
    seen.dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  const session = new URL(`http://x${path}`).search.slice(1);
  await page.route(/\/objects\.js/, async (route) => route.fulfill(scriptStatus === 200
    ? { contentType: 'application/javascript', body: await widgetScript(path, session) }
    : { status: scriptStatus, contentType: 'application/octet-stream', body: 'Session is no longer active' }));
  await page.route(/\/update/, (route) => {
    seen.posts.push(new URL(route.request().url()).pathname);
    route.fulfill({ status: 200, contentType: 'application/octet-stream', body: reply ? reply('').subarray(2) : Buffer.alloc(0) });
  });
  await page.routeWebSocket(/\/websocket/, (ws) => ws.onMessage((message) => {
    seen.sent.push(String(message));
    ws.send(reply ? reply(String(message)) : words([]));
  }));
  if (noWebSocket) await page.addInitScript(() => { delete window.WebSocket; });
  await page.goto(`${program.base}${path}`);
  return { context, page, seen };
}

async function waitFor(check, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const result = await check();
    if (result || Date.now() > end) return result;
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('the Security page: injected texts stay text, secrets are never filled', async () => {
  // Records for the entries listed first (forced), as the server sends them.
  const reply = (message) => words(message.includes('/4318,0,0,0,1') ? [
    14, 5 + textWords(PAYLOAD).length, 4318, 0, 0, 0, 1, 1, ...textWords(PAYLOAD), 9999,
    14, 5 + 2, 11286, 0, 0, 0, 1, 1, ...textWords('leak'), 9999,
    10, 13, 6998, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 9999,
  ] : []);
  const { context, page, seen } = await open('/right/11792,1000?5', { reply });
  await waitFor(async () => seen.sent.length > 2);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.equal(await page.locator('#string_4318').inputValue(), PAYLOAD);
  assert.equal(await page.locator('#string_11286').getAttribute('type'), 'password');
  assert.equal(await page.locator('#string_11286').inputValue(), '');
  assert.ok(seen.sent[0].startsWith('/update5/'), seen.sent[0]);
  // A typed key leaves through the update request and never comes back in a page.
  await page.locator('#string_11286').fill('typed-secret-key');
  await page.locator('#string_11286').blur();
  assert.ok(await waitFor(async () => seen.sent.some((m) => m.includes('11286,0,0,0,0,0,116,121,112'))));
  assert.ok(!(await get(program.port, '/right/11792,1000?5')).body.toString('latin1').includes('typed-secret'));
  // A character the page cannot send stays in the field with an error.
  await page.locator('#string_4318').fill('\u20ac');
  await page.locator('#string_4318').blur();
  assert.match(await page.locator('#string_4318').getAttribute('title'), /ISO-8859-1/);
  assert.deepEqual(seen.errors, []);
  await context.close();
});

test('the Input page: changes leave as entries and the four canvases are painted', async () => {
  const column = [10, 12, 14, 20, 24, 30];
  const reply = () => {
    const wave = (id) => [1, 8 * 4 + 8, id, 0, 64, 40, 1, 1, 0, 0, 512,
      ...[0, 1, 2, 3].flatMap(() => [...column, 0, 40]), 9999];
    const mpx = [2, 6 * 4 + 4, 10251, 0, 4, 40, 1, ...[0, 1, 2, 3].flatMap(() => column), 9999];
    return words([...wave(10252), ...mpx, ...wave(10389), ...wave(10390), 16, 6, 457, 0, 0, 0, 1, 1, 0, 9999]);
  };
  const { context, page, seen } = await open('/right/10188,1000?7', { reply });
  const painted = await waitFor(async () => page.evaluate(() => {
    const canvases = [...document.getElementsByTagName('canvas')];
    return canvases.length === 4 && canvases.every((c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      for (let i = 4; i < d.length; i += 4) if (d[i] !== d[0] || d[i + 1] !== d[1] || d[i + 2] !== d[2]) return true;
      return false;
    });
  }), 2000);
  await page.screenshot({ path: artifact('legacy-input-page-played.png'), fullPage: true });
  assert.equal(painted, true);
  // After the first reply the switch knows its value: a click on the caption turns it on.
  await page.locator('text=Correction enabled').click();
  assert.ok(await waitFor(async () => seen.sent.some((m) => m.includes('/457,0,0,0,0,1/'))), seen.sent.at(-1));
  assert.deepEqual(seen.errors, []);
  await context.close();
});

test('an expired session and a missing widget script end on "/st"', async () => {
  const expired = await open('/right/11030,800?77', { reply: () => Buffer.from([409 >> 8, 409 & 0xff]) });
  await waitFor(async () => expired.page.url().endsWith('/st'));
  assert.equal(expired.seen.dialogs[0], 'Your session has expired');
  assert.ok(expired.page.url().endsWith('/st'));
  await expired.context.close();

  const noScript = await open('/right/11030,800?999999', { scriptStatus: 409 });
  await waitFor(async () => noScript.page.url().endsWith('/st'));
  assert.equal(noScript.seen.dialogs[0], 'Your session has expired');
  await noScript.context.close();
});

test('without WebSocket the page updates through POST', async () => {
  const { context, seen } = await open('/right/11030,800?9', { noWebSocket: true });
  assert.ok(await waitFor(async () => seen.posts.length > 2));
  assert.ok(seen.posts[0].startsWith('/update9/'));
  assert.deepEqual(seen.errors, []);
  await context.close();
});
