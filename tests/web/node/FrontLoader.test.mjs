// SPDX-License-Identifier: GPL-3.0-or-later
// The loader and update client in Node's vm, on a fake clock, socket and
// fetch: the instance prefix, one request outstanding, the retry pauses, the
// time-out, the POST fallback after ten socket errors, an expired session and
// a lost connection.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const read = (path) => readFileSync(new URL(`../../../web/files/${path}`, import.meta.url), 'utf8');
const CORE = read('shared/client-core.js');
const LOADER = read('front/js/objectsloader-min.js');

function page(pathname = '/stream') {
  const world = { now: 0, timers: [], frames: [], sockets: [], posts: [], scripts: [] };
  const elements = {};
  const element = (id) => (elements[id] ||= { id, hidden: id === 'tz-overlay' || id === 'tz-renew', textContent: '',
    focused: 0, addEventListener() {}, focus() { this.focused++; } });
  let nextTimer = 1;
  const addTimer = (fn, ms, every) => {
    const id = nextTimer++;
    world.timers.push({ id, fn, at: world.now + ms, every });
    return id;
  };
  const clear = (id) => {
    world.timers = world.timers.filter((t) => t.id !== id);
  };
  class FakeSocket {
    constructor(url) {
      this.url = url;
      this.sent = [];
      world.sockets.push(this);
    }
    send(text) { this.sent.push(text); }
    close() { this.closed = true; }
  }
  const context = {
    location: { pathname, host: 'example:8080', protocol: 'http:' },
    document: {
      getElementById: element,
      createElement: () => ({}),
      head: { appendChild: (s) => world.scripts.push(s) },
      addEventListener() {},
    },
    requestAnimationFrame: (fn) => world.frames.push(fn),
    setTimeout: (fn, ms) => addTimer(fn, ms, 0),
    clearTimeout: clear,
    setInterval: (fn, ms) => addTimer(fn, ms, ms),
    clearInterval: clear,
    Date: { now: () => world.now },
    WebSocket: FakeSocket,
    fetch: (path, options) => new Promise((resolve, reject) => world.posts.push({ path, options, resolve, reject })),
    GUI_INDEX: '7',
  };
  context.window = context;
  vm.createContext(context);
  vm.runInContext(CORE, context);
  vm.runInContext(LOADER, context);
  world.context = context;
  world.element = element;
  // Runs animation frames and timers up to `ms` later, in time order.
  world.advance = (ms) => {
    const end = world.now + ms;
    for (;;) {
      const frames = world.frames.splice(0);
      frames.forEach((f) => f());
      const due = world.timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      world.now = Math.max(world.now, due.at);
      if (due.every) due.at += due.every;
      else clear(due.id);
      due.fn();
    }
    world.now = end;
  };
  world.start = (entries = ['524,0,0,0,1']) => {
    const applied = [];
    const updater = new context.TessarelLoader.Updater(() => entries, (records) => applied.push(records));
    updater.start();
    world.frames.splice(0).forEach((f) => f());
    return { updater, applied };
  };
  return world;
}

// A WebSocket message of the page's own realm.
const reply = (w, status, words = []) => {
  const bytes = new (vm.runInContext('Uint8Array', w.context))(2 + 2 * words.length);
  bytes[0] = status >> 8;
  bytes[1] = status & 0xff;
  words.forEach((w, i) => {
    bytes[2 + 2 * i] = w & 0xff;
    bytes[3 + 2 * i] = w >> 8;
  });
  return { data: bytes.buffer };
};
const BOOL = [16, 6, 524, 0, 0, 0, 1, 1, 1, 9999];

test('the instance prefix leads the widget script, the socket and the messages', () => {
  const w = page('/instance3/stream');
  assert.equal(w.scripts[0].src, '/instance3/objects.js');
  w.scripts[0].onload();
  assert.equal(w.scripts[1].src, '/js/dynamic-min.js');
  w.start();
  const socket = w.sockets[0];
  assert.equal(socket.url, 'ws://example:8080/instance3/websocket/');
  assert.equal(socket.binaryType, 'arraybuffer');
  socket.onopen();
  assert.deepEqual(socket.sent, ['/instance3/update7/524,0,0,0,1/']);
  assert.equal(page('/gps').scripts[0].src, '/objects.js');
});

test('one request at a time; the next after the reply', () => {
  const w = page();
  const { applied } = w.start();
  const socket = w.sockets[0];
  socket.onopen();
  w.advance(100);
  assert.equal(socket.sent.length, 1);
  socket.onmessage(reply(w, 0, BOOL));
  assert.equal(applied[0][0].id, 524);
  w.advance(20);
  assert.equal(socket.sent.length, 2);
});

test('a failed request goes out unchanged after 250 ms, doubling to 2 s; ten socket errors turn to POST', () => {
  const w = page();
  let n = 0;
  w.start([]);
  const pauses = [];
  let failedAt = 0;
  for (let round = 0; round < 10; round++) {
    const socket = w.sockets[w.sockets.length - 1];
    if (round > 0) pauses.push(w.now - failedAt);
    socket.onopen();
    assert.deepEqual(socket.sent, ['/update7/'], `round ${round}`);
    failedAt = w.now;
    socket.onerror();
    n++;
    for (let i = 0; i < 400 && w.sockets.length === n && w.posts.length === 0; i++) w.advance(10);
  }
  assert.deepEqual(pauses, [250, 500, 1000, 2000, 2000, 2000, 2000, 2000, 2000]);
  assert.equal(w.posts.length, 1, 'no POST after ten socket errors');
  assert.equal(w.posts[0].path, '/update7/');
  assert.equal(w.posts[0].options.method, 'POST');
  assert.equal(w.posts[0].options.body, '');
});

test('a request without a reply for 6 s is sent again', () => {
  const w = page();
  w.start();
  const socket = w.sockets[0];
  socket.onopen();
  w.advance(5990);
  assert.equal(w.sockets.length, 1);
  w.advance(20 + 250);
  assert.equal(w.sockets.length, 2);
  w.sockets[1].onopen();
  assert.deepEqual(w.sockets[1].sent, ['/update7/524,0,0,0,1/']);
});

test('409 stops the polling and offers "Renew session"; 3 s without a good reply shows the overlay alone', () => {
  const w = page();
  w.start();
  w.sockets[0].onopen();
  w.advance(3500);
  assert.equal(w.element('tz-overlay').hidden, false, 'no overlay after 3 s without a reply');
  assert.equal(w.element('tz-renew').hidden, true);
  assert.equal(w.element('tz-renew').focused, 0, 'a hidden button took the focus');
  w.sockets[0].onmessage(reply(w, 0, BOOL));
  assert.equal(w.element('tz-overlay').hidden, true);
  w.advance(20);
  w.sockets[0].onmessage(reply(w, 409));
  assert.equal(w.element('tz-overlay').hidden, false);
  assert.equal(w.element('tz-renew').hidden, false);
  assert.equal(w.element('tz-renew').focused, 1, '"Renew session" did not take the focus');
  const sent = w.sockets[0].sent.length;
  w.advance(10000);
  assert.equal(w.sockets[0].sent.length, sent, 'polling went on after 409');
});

test('a POST reply carries the words alone', async () => {
  const w = page();
  w.context.WebSocket = undefined;
  const { applied } = w.start();
  assert.equal(w.posts.length, 1);
  const words = new Uint8Array(BOOL.flatMap((x) => [x & 0xff, x >> 8]));
  w.posts[0].resolve({ status: 200, arrayBuffer: async () => words.buffer });
  await new Promise((r) => setImmediate(r));
  assert.equal(applied[0][0].value, 1);
});
