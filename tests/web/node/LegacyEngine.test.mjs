// SPDX-License-Identifier: GPL-3.0-or-later
// The legacy engine's logic on a host without a DOM: change fields, the
// request, the update calls and the error handling of both transports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bytesOf, core, require } from './clientCore.mjs';
const { createEngine } = require('../../../web/files/legacy/velkor.js');
const K = core.KIND;


// A page with these widgets (id -> WIDGET entry) and elements in discovery order.
function fakeHost(widgets, elements, options = {}) {
  const log = { calls: [], alerts: [], top: [], reloads: 0, sent: [], posts: [], errors: [], paints: [] };
  const host = {
    log,
    sockets: [],
    widgets: () => widgets,
    guiIndex: () => ('gui' in options ? options.gui : '4711'),
    listElements: () => elements,
    call: (name, args) => log.calls.push([name, ...args]),
    paint: (id, view, r) => log.paints.push([id, view, r.kind]),
    textError: (id, message) => log.errors.push([id, message]),
    alert: (text) => log.alerts.push(text),
    goTop: (url) => log.top.push(url),
    reload: () => log.reloads++,
    warn: () => {},
    openWebSocket: () => {
      if (options.noWebSocket) return null;
      const s = { readyState: 1, sent: [], send(p) { this.sent.push(p); log.sent.push(p); }, close() { this.closed = true; } };
      host.sockets.push(s);
      return s;
    },
    post: (path, timeout, done) => log.posts.push({ path, timeout, done }),
  };
  return host;
}

const el = (id, extra = {}) => ({ id, element: { id }, canvas: false, width: 0, height: 0, ...extra });

function reply(status, words) {
  const body = bytesOf(words);
  const out = new Uint8Array(body.length + 2);
  out[0] = status >> 8;
  out[1] = status & 0xff;
  out.set(body, 2);
  return out.buffer;
}

test('change fields by widget type', () => {
  const widgets = {
    1: { type: K.SLIDER, steps: 200 }, 2: { type: K.BOOL_CHECK }, 3: { type: K.BUTTON }, 4: { type: K.BUTTON },
    5: { type: K.ENUM }, 6: { type: K.STRING }, 7: { type: K.HEX }, 8: { type: K.DEC },
  };
  const elements = [1, 2, 3, 4, 5, 6, 7, 8].map((id) => el(id));
  const host = fakeHost(widgets, elements);
  const e = createEngine(host);
  e.on_receive(undefined, { id: 1, value: escape(0.25) });
  e.on_receive(undefined, { id: 2, value: 1 });
  e.on_receive(undefined, { id: 3, value: 0 });
  e.on_receive(undefined, { id: 4, value: 0 });
  e.on_receive(undefined, { id: 5, value: escape(-9999) });
  e.on_receive(undefined, { id: 6, value: 'a"b' });
  e.on_receive(undefined, { id: 7, value: escape('ff') });
  e.on_receive(undefined, { id: 8, value: escape('-42') });
  assert.equal(e.buildRequest(),
    '/update4711/1,0,0,0,1,1,50,0/2,0,0,0,1,1/3,0,0,0,1,1/4,0,0,0,1,2/5,0,0,0,1,55537,65535/' +
    '6,0,0,0,1,0,97,34,98/7,0,0,0,1,0,102,102/8,0,0,0,1,0,45,52,50/');
  // Listed again: not forced, no changes left.
  assert.equal(e.buildRequest(), '/update4711/1,0,0,0,0/2,0,0,0,0/3,0,0,0,0/4,0,0,0,0/5,0,0,0,0/6,0,0,0,0/7,0,0,0,0/8,0,0,0,0/');
  e.on_receive(undefined, { id: 2, value: 0 });
  assert.match(e.buildRequest(), /\/2,0,0,0,0,0\//);
});

test('a character above U+00FF is refused and the field says so', () => {
  const host = fakeHost({ 6: { type: K.STRING } }, [el(6)]);
  const e = createEngine(host);
  e.on_receive(undefined, { id: 6, value: 'price \u20ac' });
  assert.equal(e.buildRequest(), '/update4711/6,0,0,0,1/');
  assert.equal(host.log.errors.length, 1);
  assert.match(host.log.errors[0][1], /ISO-8859-1/);
});

test('discovery order, views per id and canvas sizes', () => {
  const canvas = { id: 10251, element: { c: 1 }, canvas: true, width: 300, height: 100 };
  const elements = [el(5), el(5), canvas, el(9)];
  const host = fakeHost({ 5: { type: K.BOOL_SWITCH }, 9: { type: K.BUTTON }, 10251: { type: K.MPX } }, elements);
  const e = createEngine(host);
  assert.equal(e.buildRequest(), '/update4711/5,0,0,0,1/5,1,0,0,1/10251,0,300,100,1/9,0,0,0,1/');
  assert.equal(e.buildRequest(), '/update4711/5,0,0,0,0/5,1,0,0,0/10251,0,300,100,0/9,0,0,0,0/');
  canvas.width = 320;
  assert.equal(e.buildRequest(), '/update4711/5,0,0,0,0/5,1,0,0,0/10251,0,320,100,1/9,0,0,0,0/');
});

test('records call their update functions', () => {
  const widgets = {
    1: { type: K.SLIDER }, 2: { type: K.BOOL_CHECK }, 3: { type: K.BUTTON }, 4: { type: K.ENUMACTION2 },
    5: { type: K.STRING }, 6: { type: K.STRING, is_password: true }, 7: { type: K.HEX }, 8: { type: K.ENUM },
  };
  const host = fakeHost(widgets, []);
  const e = createEngine(host);
  e.apply([
    { kind: K.SLIDER, id: 1, enabled: 1, steps: 200, position: 50, valueText: '0.25' },
    { kind: K.BOOL_CHECK, id: 2, enabled: 0, value: 1 },
    { kind: K.BUTTON, id: 3, enabled: 1 },
    { kind: K.ENUMACTION2, id: 4, enabled: 1, value: -5 },
    { kind: K.STRING, id: 5, enabled: 1, text: 'x' },
    { kind: K.STRING, id: 6, enabled: 1, text: '' },
    { kind: K.HEX, id: 7, enabled: 1 },
    { kind: K.ENUM, id: 8, enabled: 1, value: 3 },
    { kind: K.MPX, id: 9, view: 1 },
  ]);
  assert.deepEqual(host.log.calls, [
    ['update_old_slider', 1, 1, '0.25', 0.25],
    ['update_old_checkbox', 2, 0, 1],
    ['update_old_button', 3, 1],
    ['update_old_enum', 4, 1, -5, true, false],
    ['update_old_string', 5, 1, 'x'],
    ['update_old_enum', 8, 1, 3, false, false],
  ]);
  assert.deepEqual(host.log.paints, [[9, 1, K.MPX]]);
});

test('a pending enum change forces the reload decision', () => {
  const host = fakeHost({ 4: { type: K.ENUMACTION2 } }, [el(4)]);
  const e = createEngine(host);
  e.on_receive(undefined, { id: 4, value: '32800' });
  e.apply([{ kind: K.ENUMACTION2, id: 4, enabled: 1, value: 1 }]);
  e.buildRequest();
  e.apply([{ kind: K.ENUMACTION2, id: 4, enabled: 1, value: 32800 }]);
  assert.deepEqual(host.log.calls.map((c) => c[5]), [true, false]);
});

test('WebSocket: request, reply, resend after failure, POST after ten errors', () => {
  const host = fakeHost({ 2: { type: K.BOOL_CHECK } }, [el(2)]);
  const e = createEngine(host);
  e.on_receive(undefined, { id: 2, value: 1 });
  e.tick();
  assert.deepEqual(host.log.sent, ['/update4711/2,0,0,0,1,1/']);
  e.tick();  // one request at a time
  assert.equal(host.log.sent.length, 1);
  const s = host.sockets[0];
  s.onmessage({ data: reply(0, [11, 6, 2, 0, 0, 0, 1, 1, 1, 9999]) });
  assert.deepEqual(host.log.calls, [['update_old_checkbox', 2, 1, 1]]);
  e.tick();
  assert.equal(host.log.sent[1], '/update4711/2,0,0,0,0/');
  // An error status: counted, socket closed, the same request again.
  host.sockets[0].onmessage({ data: reply(500, []) });
  assert.ok(s.closed);
  e.tick();
  assert.equal(host.log.sent[2], '/update4711/2,0,0,0,0/');
  for (let i = 1; i < 10; i++) {
    host.sockets[host.sockets.length - 1].onerror();
    e.tick();
  }
  assert.equal(e.state().usePost, true);
  assert.equal(host.log.posts.length, 1);
  assert.equal(host.log.posts[0].path, '/update4711/2,0,0,0,0/');
  assert.equal(host.log.posts[0].timeout, 6000);
});

test('409 on either transport: the alert, then "/st" in the top window', () => {
  for (const transport of ['ws', 'post']) {
    const host = fakeHost({}, [el(1)], { noWebSocket: transport === 'post' });
    const e = createEngine(host);
    e.tick();
    if (transport === 'ws') host.sockets[0].onmessage({ data: reply(409, []) });
    else host.log.posts[0].done(409, null);
    assert.deepEqual(host.log.alerts, ['Your session has expired']);
    assert.deepEqual(host.log.top, ['/st']);
    e.tick();
    assert.equal(host.log.sent.length + host.log.posts.length, 1);
  }
  const host = fakeHost({}, [], { gui: undefined });
  assert.equal(createEngine(host).start(), false);
  assert.deepEqual(host.log.top, ['/st']);
});

test('POST: lost connection after ten silent requests, other statuses shown', () => {
  const host = fakeHost({}, [el(1)], { noWebSocket: true });
  const e = createEngine(host);
  e.tick();
  host.log.posts[0].done(503, null);
  assert.deepEqual(host.log.alerts, ['HTTP status: 503']);
  for (let i = 0; i < 10; i++) {
    e.tick();
    host.log.posts[host.log.posts.length - 1].done(0, null);
  }
  assert.deepEqual(host.log.alerts, ['HTTP status: 503', 'Connection is lost']);
  assert.equal(host.log.reloads, 1);
  assert.ok(host.log.posts.every((p) => p.path === '/update4711/1,0,0,0,1/'));
});
