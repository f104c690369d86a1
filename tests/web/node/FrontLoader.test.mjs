// SPDX-License-Identifier: GPL-3.0-or-later
// The loader and update client in Node's vm, on a fake clock, socket and
// fetch: the instance prefix, one request outstanding, the retry pauses, the
// time-out, the POST fallback after ten socket errors, an expired session and
// a lost connection.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';
import { coreFile, widgetScript } from './clientCore.mjs';

const read = (path) => readFileSync(new URL(`../../../web/files/${path}`, import.meta.url), 'utf8');
const CORE = readFileSync(coreFile, 'utf8');
const LOADER = read('front/js/objectsloader-min.js');

function page(pathname = '/stream') {
  const world = { now: 0, timers: [], frames: [], sockets: [], posts: [], scripts: [], listeners: {} };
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
      hidden: false,
      addEventListener: (type, fn) => (world.listeners[type] ||= []).push(fn),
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
  // The widget script, which the loader would fetch, declares the widget kinds.
  vm.runInContext(widgetScript, context);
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
  // The tab hidden or shown, as the browser tells it.
  world.hide = (hidden) => {
    context.document.hidden = hidden;
    (world.listeners.visibilitychange || []).forEach((f) => f());
  };
  world.start = (entries = ['524,0,0,0,1'], options = undefined) => {
    const applied = [];
    const updater = new context.TessarelLoader.Updater(() => entries, (records) => applied.push(records), options);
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

// `ms` of time in 10 ms steps, each request answered at the next step.
function answering(w, updater, ms) {
  for (let t = 0; t < ms; t += 10) {
    w.advance(10);
    if (updater.pending !== null) w.sockets[w.sockets.length - 1].onmessage(reply(w, 0, BOOL));
  }
}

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

test('one request at a time; the next one period after the last was sent, a hurried one at once', () => {
  const w = page();
  let period = 250;
  const { updater, applied } = w.start(undefined, { period: () => period });
  const socket = w.sockets[0];
  socket.onopen();
  w.advance(100);
  assert.equal(socket.sent.length, 1);
  socket.onmessage(reply(w, 0, BOOL));
  assert.equal(applied[0][0].id, 524);
  w.advance(140);
  assert.equal(socket.sent.length, 1, 'sent before 250 ms');
  w.advance(10);
  assert.equal(socket.sent.length, 2);
  // A reply later than the period: the next goes at once.
  w.advance(300);
  socket.onmessage(reply(w, 0, BOOL));
  w.advance(0);
  assert.equal(socket.sent.length, 3);
  // A change while a request is awaited goes right after its reply; one while idle, at once.
  updater.soon();
  assert.equal(socket.sent.length, 3);
  w.advance(20);
  socket.onmessage(reply(w, 0, BOOL));
  w.advance(0);
  assert.equal(socket.sent.length, 4);
  socket.onmessage(reply(w, 0, BOOL));
  w.advance(10);
  updater.soon();
  assert.equal(socket.sent.length, 5);
  // Live displays: 50 ms.
  period = 50;
  socket.onmessage(reply(w, 0, BOOL));
  w.advance(50);
  const sent = socket.sent.length;
  answering(w, updater, 1000);
  assert.equal(socket.sent.length - sent, 20, 'one request each 50 ms while each is answered at once');
});

test('a hidden tab sends nothing and never shows the overlay; shown again, it refreshes at once', () => {
  const w = page();
  let refreshed = 0;
  const { updater } = w.start(undefined, { refresh: () => refreshed++ });
  const socket = w.sockets[0];
  socket.onopen();
  answering(w, updater, 990);
  const before = socket.sent.length;
  assert.equal(before, 4, 'four requests a second');
  w.hide(true);
  w.advance(60000);
  assert.equal(socket.sent.length, before);
  assert.equal(w.element('tz-overlay').hidden, true, 'overlay while hidden');
  w.hide(false);
  assert.equal(refreshed, 1);
  assert.equal(socket.sent.length, before + 1, 'no request at once when shown');
  w.advance(2900);
  assert.equal(w.element('tz-overlay').hidden, true, 'overlay at once when shown');
  w.advance(700);
  assert.equal(w.element('tz-overlay').hidden, false, 'no overlay 3 s after showing without a reply');
});

test('a retry due while the tab is hidden waits for the tab to show', () => {
  const w = page();
  w.start();
  w.sockets[0].onopen();
  w.hide(true);
  w.sockets[0].onerror();
  w.advance(30000);
  assert.equal(w.sockets.length, 1, 'a new socket while hidden');
  w.hide(false);
  assert.equal(w.sockets.length, 2);
  w.sockets[1].onopen();
  assert.deepEqual(w.sockets[1].sent, ['/update7/524,0,0,0,1/']);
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

// A view as the chooser sees it: filled once, in sight, no change.
const view = (id, fields = {}) => ({ id, root: { hidden: false, classList: { contains: (c) => c === fields.level } },
  inSight: true, live: false, change: '', forced: false, asked: true, ...fields });
const ids = (list) => Array.from(list, (v) => v.id);

test('a request names the views in sight, displays at every turn and settings every 250 ms', () => {
  const { Chooser } = page().context.TessarelLoader;
  const nav = [view(1)];
  const scope = view(10, { live: true });
  const below = view(11, { inSight: false });
  const typed = view(12, { inSight: false, change: ',1' });
  const comingIn = view(13, { forced: true });
  const outForced = view(14, { inSight: false, forced: true });
  const off = view(15, { inSight: false, root: { hidden: true, classList: { contains: () => false } } });
  const advancedOff = view(16, { inSight: false, level: 'tz-level-hidden',
    root: { hidden: true, classList: { contains: (c) => c === 'tz-level-hidden' } } });
  const plain = view(17);
  const page_ = [scope, below, typed, comingIn, outForced, off, advancedOff, plain];
  const c = new Chooser();
  assert.deepEqual(ids(c.pick(nav, page_, [], 1000)), [1, 10, 12, 13, 15, 17]);
  assert.equal(c.period(), 0, 'a change sent: its effects are asked for at once');
  typed.change = '';
  comingIn.forced = false;
  assert.deepEqual(ids(c.pick(nav, page_, [], 1010)), [1, 10, 13, 15, 17], 'the follow-up is a settings turn');
  assert.equal(c.period(), 100, 'displays in sight: 10 requests a second');
  assert.deepEqual(ids(c.pick(nav, page_, [], 1050)), [10], 'between settings turns: the display alone');
  comingIn.forced = true;
  assert.deepEqual(ids(c.pick(nav, page_, [], 1100)), [10, 13], 'a view come into sight goes at once');
  assert.deepEqual(ids(c.pick(nav, page_, [], 1240)), [1, 10, 13, 15, 17], 'the next settings turn');
  scope.inSight = false;
  assert.deepEqual(ids(c.pick(nav, page_, [], 1260)), [13]);
  assert.equal(c.period(), 250, 'no display in sight');
  // A new page: each view once, displays only in sight.
  const fresh = [view(20, { asked: false, inSight: undefined }), view(21, { asked: false, inSight: undefined, live: true })];
  assert.deepEqual(ids(c.pick([], fresh, [], 1270)), [20]);
});

test('of hidden list rows, the first after a shown one in full and one member of four others in turn', () => {
  const { Chooser } = page().context.TessarelLoader;
  const rows = [];
  const all = [];
  for (let n = 0; n < 10; n++) {
    const members = [view(100 + n, { inSight: n < 2 }), view(200 + n, { inSight: n < 2 })];
    const hidden = n >= 2;
    members.forEach((m) => {
      m.root.hidden = hidden;
      all.push(m);
    });
    rows.push({ root: { hidden }, members });
  }
  const c = new Chooser();
  assert.deepEqual(ids(c.pick([], all, rows, 0)), [100, 200, 101, 201, 102, 202, 103, 104, 105, 106]);
  assert.deepEqual(ids(c.pick([], all, rows, 100)), [], 'between settings turns');
  assert.deepEqual(ids(c.pick([], all, rows, 300)), [100, 200, 101, 201, 102, 202, 103, 107, 108, 109]);
  assert.deepEqual(ids(c.pick([], all, rows, 600)), [100, 200, 101, 201, 102, 202, 104, 105, 106, 107]);
  // Row 2 shows (another client added it): the row after it is asked for at once.
  assert.equal(c.period(), 250);
  rows[2].root.hidden = false;
  rows[2].members.forEach((m) => {
    m.root.hidden = false;
    m.inSight = true;
  });
  assert.equal(c.period(), 0);
  assert.deepEqual(ids(c.pick([], all, rows, 650)), [100, 200, 101, 201, 102, 202, 103, 203, 104, 105, 106, 109]);
  assert.equal(c.period(), 250);
});

test('a view coming back into sight is forced and asked for at once; its first report forces nothing', () => {
  const w = page();
  const observers = [];
  w.context.IntersectionObserver = class {
    constructor(callback) {
      this.callback = callback;
      this.roots = [];
      observers.push(this);
    }
    observe(root) { this.roots.push(root); }
    disconnect() { this.gone = true; }
  };
  let kicks = 0;
  const sight = new w.context.TessarelLoader.Sight(() => kicks++);
  const a = view(1, { inSight: undefined });
  const b = view(2, { inSight: undefined });
  sight.watch([a, b]);
  const report = (o, list) => o.callback(list.map(([v, isIntersecting]) => ({ target: v.root, isIntersecting })));
  report(observers[0], [[a, true], [b, false]]);
  assert.deepEqual([a.inSight, b.inSight, a.forced, b.forced, kicks], [true, false, false, false, 1]);
  report(observers[0], [[b, true]]);
  assert.deepEqual([b.inSight, b.forced, kicks], [true, true, 2]);
  report(observers[0], [[a, false]]);
  assert.deepEqual([a.inSight, a.forced, kicks], [false, false, 2], 'leaving sight asks for nothing');
  // Another page: the old observer is dropped.
  sight.watch([a]);
  assert.equal(observers[0].gone, true);
  assert.equal(observers[1].roots[0], a.root);
});

test('a socket refused before it opened: the next try goes by POST, and a 403 says why on the page', async () => {
  const w = page();
  w.start();
  w.sockets[0].onerror();
  w.advance(250);
  assert.equal(w.posts.length, 1, 'no POST after a socket that never opened');
  w.posts[0].resolve({ status: 403, text: async () =>
    'No access to this URL! Origin https://name:34443 is not this server (Host name).' });
  await new Promise((r) => setImmediate(r));
  const said = w.element('tz-overlay-text').textContent;
  assert.equal(w.element('tz-overlay').hidden, false);
  assert.equal(said, 'The encoder refused this page\'s connection (403): Origin https://name:34443 is not this ' +
    'server (Host name). A proxy in front of it must pass on the Host header the browser sent (nginx: ' +
    'proxy_set_header Host $http_host).');
  // Tried again; the lost-connection check keeps the refusal's words.
  w.advance(5000);
  assert.ok(w.sockets.length >= 2, 'not tried again');
  assert.equal(w.element('tz-overlay-text').textContent, said);
});

test('a lost connection, then 409: the page says the encoder started again and takes a new session', async () => {
  const w = page();
  w.context.Date = class extends Date {
    static now() { return w.now; }
  };
  w.now = new Date(2026, 11, 28, 4, 31, 6, 500).getTime();
  const { updater } = w.start();
  w.sockets[0].onopen();
  w.sockets[0].onmessage(reply(w, 0, BOOL));
  w.advance(250);
  // The program stops: its socket closes; it starts again and knows no session.
  w.sockets[0].onclose();
  w.advance(250);
  const socket = w.sockets[1];
  socket.onopen();
  assert.deepEqual(socket.sent, ['/update7/524,0,0,0,1/']);
  socket.onmessage(reply(w, 409));
  assert.equal(w.element('tz-overlay').hidden, false);
  assert.match(w.element('tz-overlay-text').textContent, /^The encoder started again at 04:31:07/);
  assert.equal(w.posts.length, 1);
  assert.equal(w.posts[0].path, '/objects.js');
  w.posts[0].resolve({ ok: true, text: async () => 'var GUI_INDEX = "4242";\n\nvar WIDGET = {};' });
  for (let i = 0; i < 3; i++) await new Promise((r) => setImmediate(r));
  assert.equal(w.context.GUI_INDEX, '4242');
  assert.deepEqual(socket.sent.slice(1), ['/update4242/524,0,0,0,1/'], 'the request did not go on with the new id');
  assert.equal(w.element('tz-overlay-text').textContent,
    'The encoder started again at 04:31:07. The page took a new session.');
  assert.equal(w.element('tz-renew').textContent, 'OK');
  socket.onmessage(reply(w, 0, BOOL));
  assert.equal(w.element('tz-overlay').hidden, false, 'the news went with the first reply');
  answering(w, updater, 10500);
  assert.equal(w.element('tz-overlay').hidden, true, 'the news stays');
});
