// SPDX-License-Identifier: GPL-3.0-or-later
// The whole program (tests/web/harness.mjs) behind Debian's nginx with TLS, with
// the README's block as it stands there, and Chromium through it: pages, live
// updates and a settings change. Beside it the same proxy with
// `proxy_set_header Host $host`, whose pages the program refuses: the page says
// why, the log says it once. Clients from other loopback addresses (127.0.0.2
// admitted, 127.0.0.3 refused) show the allow-list judging the address nginx
// names, and heads of the test's own the reading of X-Forwarded-For.
// nginx runs as a child of the test with its configuration, certificate and
// files in a folder of its own; it listens on sockets the test bound to port 0
// and hands it (nginx takes inherited sockets from $NGINX), in a network
// namespace of the test's own.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { WebSocket } from 'ws';
import { json, statusFrom, waitFor } from '../harness.mjs';
import { belowAnotherNamespace } from '../namespace.mjs';
import { artifact, startProgramAndBrowser, stopProgramAndBrowser } from './programAndBrowser.mjs';

let program;
let browser;
let proxy;

// The README's nginx block as it stands there: the indented lines after "With nginx".
function readmeBlock() {
  const readme = readFileSync(join(import.meta.dirname, '..', '..', '..', 'README.md'), 'utf8');
  const lines = readme.slice(readme.indexOf('With nginx')).split('\n').slice(1);
  const block = [];
  for (const line of lines) {
    if (line !== '' && !line.startsWith('    ')) break;
    block.push(line);
  }
  return block.join('\n').trim();
}

// Each of the README's placeholders, replaced exactly once, so the rest is the README's text.
function replacedOnce(text, pattern, by) {
  const found = text.match(new RegExp(pattern.source, 'g')) || [];
  assert.equal(found.length, 1, `${pattern} in the README's block:\n${text}`);
  return text.replace(pattern, by);
}

// The README's server block with this test's port, certificate and program; `hostLine` in place of its Host line.
function serverBlock(programPort, port, cert, key, hostLine) {
  let server = readmeBlock();
  server = server.slice(server.indexOf('server {'));
  server = replacedOnce(server, /listen 34443 ssl;/, `listen ${port} ssl;`);
  server = replacedOnce(server, /ssl_certificate +\/etc\/ssl\/certs\/station\.pem;/, `ssl_certificate ${cert};`);
  server = replacedOnce(server, /ssl_certificate_key \/etc\/ssl\/private\/station\.key;/,
    `ssl_certificate_key ${key};`);
  server = replacedOnce(server, /proxy_pass http:\/\/127\.0\.0\.1:8080;/, `proxy_pass http://127.0.0.1:${programPort};`);
  return hostLine ? replacedOnce(server, /proxy_set_header Host \$http_host;/, hostLine) : server;
}

// A socket bound to port 0 on every address of the test's own network
// namespace (its loopback alone) and listening: { server, port, fd }.
async function listening() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '0.0.0.0', resolve));
  return { server, port: server.address().port, fd: server._handle.fd };
}

// nginx in front of the program: `good` with the README's Host line, `plain` with $host.
async function startProxy(programPort) {
  const folder = mkdtempSync(join(tmpdir(), 'tessarel-nginx-'));
  const key = join(folder, 'key.pem');
  const cert = join(folder, 'cert.pem');
  const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=localhost',
    '-days', '1', '-keyout', key, '-out', cert], { encoding: 'utf8' });
  if (made.status !== 0) throw new Error(`openssl: ${made.stderr}`);
  const good = await listening();
  const plain = await listening();
  const config = `
daemon off;
worker_processes 1;
user root;
pid ${folder}/nginx.pid;
error_log ${folder}/error.log info;
events { worker_connections 256; }
http {
  access_log ${folder}/access.log;
  client_body_temp_path ${folder}/body;
  proxy_temp_path ${folder}/proxy;
  fastcgi_temp_path ${folder}/fastcgi;
  uwsgi_temp_path ${folder}/uwsgi;
  scgi_temp_path ${folder}/scgi;
  ${readmeBlock().split('\n')[0]}
  ${serverBlock(programPort, good.port, cert, key)}
  ${serverBlock(programPort, plain.port, cert, key, 'proxy_set_header Host $host;')}
}
`;
  writeFileSync(join(folder, 'nginx.conf'), config);
  const out = openSync(join(folder, 'nginx.txt'), 'a');
  const child = spawn('/usr/sbin/nginx', ['-p', folder, '-c', join(folder, 'nginx.conf')], {
    env: { ...process.env, NGINX: '3;4;' }, stdio: ['ignore', out, out, good.fd, plain.fd], detached: true });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  // nginx holds the sockets now; the test's own copies go.
  good.server.close();
  plain.server.close();
  const text = () => ['nginx.txt', 'error.log'].map((f) => {
    try {
      return readFileSync(join(folder, f), 'utf8');
    } catch {
      return '';
    }
  }).join('');
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      process.kill(child.pid, 'SIGTERM');
      const done = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 5000))]);
      if (done === null) {
        process.kill(child.pid, 'SIGKILL');
        await exited;
      }
    }
    rmSync(folder, { recursive: true, force: true });
  };
  return { good: good.port, plain: plain.port, text, stop, child };
}

// A GET through the proxy, the certificate unchecked (the test made it), from
// `localAddress` when given (another loopback address): the status, 0 when none came.
function fetchThrough(port, path, localAddress = undefined, headers = {}) {
  return new Promise((resolve) => {
    const request = https.get({ host: '127.0.0.1', port, path, localAddress, rejectUnauthorized: false,
      timeout: 5000, headers: { Host: `localhost:${port}`, ...headers } }, (response) => {
      response.resume();
      response.on('end', () => resolve(response.statusCode));
    });
    request.on('error', () => resolve(0));
    request.on('timeout', () => request.destroy());
  });
}

// The page's WebSocket through the proxy from `localAddress`: 101 once open, else the status of the refusal.
function socketThrough(port, localAddress) {
  return new Promise((resolve) => {
    const ws = new WebSocket(`wss://localhost:${port}/websocket/`, { localAddress, rejectUnauthorized: false,
      origin: `https://localhost:${port}`, handshakeTimeout: 5000 });
    ws.on('open', () => {
      ws.close();
      resolve(101);
    });
    ws.on('unexpected-response', (request, response) => {
      resolve(response.statusCode);
      request.destroy();
    });
    ws.on('error', () => resolve(0));
  });
}

// A head of the test's own sent straight to the program from 127.0.0.1, as a
// proxy on this machine would send it: the status of the reply, 0 when none came.
function statusOfHead(lines) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port: program.port, localAddress: '127.0.0.1' });
    let reply = '';
    const timer = setTimeout(() => socket.destroy(), 5000);
    socket.on('connect', () => socket.write(
      `GET /layout.json HTTP/1.1\r\nHost: 127.0.0.1:${program.port}\r\n${lines.map((l) => `${l}\r\n`).join('')}\r\n`));
    socket.on('data', (d) => {
      reply += d.toString('latin1');
    });
    socket.on('error', () => {});
    socket.on('close', () => {
      clearTimeout(timer);
      resolve(Number((/^HTTP\/1\.\d (\d{3})/.exec(reply) || [0, 0])[1]));
    });
  });
}

before(async () => {
  // nginx listens on every address and the routes change: in a network namespace of the test's own only.
  assert.ok(belowAnotherNamespace('net'), 'run this test in a network namespace of its own (unshare --net)');
  // A connection to 127.0.0.2 or 127.0.0.3 comes from that address, as from another
  // client: a browser that connects there is that client to nginx.
  for (const address of ['127.0.0.2', '127.0.0.3']) {
    const done = spawnSync('ip', ['route', 'add', 'local', address, 'dev', 'lo', 'table', 'local', 'src', address],
      { encoding: 'utf8' });
    assert.equal(done.status, 0, `ip route: ${done.stderr}`);
  }
  // The list admits 127.0.0.2 besides 127.0.0.1, which it always admits; 127.0.0.3 it refuses.
  ({ program, browser } = await startProgramAndBrowser(['4121=127.0.0.1 127.0.0.2']));
  proxy = await startProxy(program.port);
  assert.ok(await waitFor(async () => (await fetchThrough(proxy.good, '/layout.json')) === 200, 20000),
    `nginx does not answer:\n${proxy.text()}`);
});

after(async () => {
  if (proxy) await proxy.stop();
  await stopProgramAndBrowser({ program, browser });
});

async function value(id) {
  const reply = await json(program.port, { [id]: { forced: '1' } });
  return reply[id] && reply[id].value;
}

async function openPage() {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const seen = { errors: [], sockets: [], received: 0 };
  page.on('pageerror', (e) => seen.errors.push(`page error: ${e.message}`));
  page.on('websocket', (ws) => {
    seen.sockets.push(ws.url());
    ws.on('framereceived', () => seen.received++);
  });
  return { context, page, seen };
}

const item = (page, id) => page.locator(`#tz-page [data-widget="${id}"][data-view="0"]`);

test('behind nginx with TLS and the README\'s setup the pages update live and a change arrives', async () => {
  const { context, page, seen } = await openPage();
  const base = `https://localhost:${proxy.good}`;
  for (const path of ['/soundcards', '/stream']) {
    await page.goto(`${base}${path}`);
    await page.waitForSelector('#tz-page .tz-item');
    const before = seen.received;
    assert.ok(await waitFor(() => seen.received >= before + 10), `${path}: no live updates over the socket`);
  }
  assert.ok(seen.sockets.every((u) => u === `wss://localhost:${proxy.good}/websocket/`), seen.sockets.join(' '));
  // The bar's input figure moves with the test signal.
  const input = page.locator('#tz-onair-input');
  assert.ok(await waitFor(async () => /dBFS/.test(await input.textContent())), await input.textContent());
  const number = item(page, 4588).locator('.tz-number');
  const to = (await value(4588)) === '70' ? '71' : '70';
  await number.fill(to);
  await number.press('Enter');
  assert.ok(await waitFor(async () => (await value(4588)) === to), `4588 reads ${await value(4588)}`);
  assert.ok(await page.locator('#tz-overlay').isHidden(), 'the overlay shows');
  await page.screenshot({ path: artifact('behind-proxy.png') });
  assert.deepEqual(seen.errors, []);
  await context.close();
});

test('with "Host $host" the page says that the program refused it and why, and the log says it once', async () => {
  const { context, page, seen } = await openPage();
  const origin = `https://localhost:${proxy.plain}`;
  const why = `Origin ${origin} is not this server (Host localhost)`;
  await page.goto(`${origin}/stream`);
  const text = page.locator('#tz-overlay-text');
  assert.ok(await waitFor(async () => (await text.isVisible()) && (await text.textContent()).includes(why), 20000),
    `the page says: "${await text.textContent()}"`);
  assert.match(await text.textContent(), /^The encoder refused this page's connection \(403\): /);
  assert.match(await text.textContent(), /proxy_set_header Host \$http_host/);
  assert.ok(seen.sockets.length > 0, 'the page never tried its socket');
  await page.screenshot({ path: artifact('behind-proxy-refused.png') });
  const line = `WebSocket refused: ${why}`;
  assert.ok(await waitFor(async () => program.output().includes(line), 10000), program.output().slice(-2000));
  // The page keeps trying; the log names it once a minute (this sleep shows no second line comes).
  await new Promise((r) => setTimeout(r, 5000));
  assert.ok(seen.sockets.length >= 3, `only ${seen.sockets.length} tries`);
  assert.equal(program.output().split(` refused: ${why}`).length - 1, 1, program.output().slice(-2000));
  assert.deepEqual(seen.errors, []);
  await context.close();
});

test('through the README\'s nginx the allow-list judges the client nginx names, its WebSocket too', async () => {
  // Straight to the program, 127.0.0.3 is refused and 127.0.0.2 admitted.
  assert.equal(await statusFrom(program.port, '127.0.0.3'), 403);
  assert.equal(await statusFrom(program.port, '127.0.0.2'), 200);
  const cases = [
    { from: '127.0.0.3', status: 403, socket: 403 },
    { from: '127.0.0.2', status: 200, socket: 101 },
    { from: '127.0.0.1', status: 200, socket: 101 },
    // What a client says of itself comes before the address nginx adds, and is not the one judged.
    { from: '127.0.0.3', headers: { 'X-Forwarded-For': '127.0.0.1' }, status: 403 },
    { from: '127.0.0.3', headers: { 'X-Forwarded-For': '127.0.0.2, 127.0.0.1' }, status: 403 },
    { from: '127.0.0.2', headers: { 'X-Forwarded-For': '127.0.0.3' }, status: 200 },
    { from: '127.0.0.2', headers: { 'X-Forwarded-For': 'not an address' }, status: 200 },
  ];
  for (const c of cases) {
    const what = `from ${c.from} ${JSON.stringify(c.headers || {})}`;
    for (const path of ['/security', '/layout.json']) {
      assert.equal(await fetchThrough(proxy.good, path, c.from, c.headers), c.status, `${path} ${what}`);
    }
    if (c.socket) assert.equal(await socketThrough(proxy.good, c.from), c.socket, `the WebSocket ${what}`);
  }
  // The client behind the proxy is the writer: it cannot write a list that shuts itself out.
  const write = encodeURIComponent(JSON.stringify({ 4121: { new_value: '127.0.0.1' } }));
  const reply = await new Promise((resolve) => {
    https.get({ host: '127.0.0.1', port: proxy.good, path: `/json-1/${write}`, localAddress: '127.0.0.2',
      rejectUnauthorized: false, headers: { Host: `localhost:${proxy.good}` } }, (response) => {
      let body = '';
      response.on('data', (d) => {
        body += d;
      });
      response.on('end', () => resolve(JSON.parse(body)));
    });
  });
  assert.equal(reply.ERROR_VALUE_REFUSED, '4121', JSON.stringify(reply));
  assert.equal(await value(4121), '127.0.0.1 127.0.0.2');
});

test('a head from loopback is judged by the last member of its X-Forwarded-For lines', async () => {
  const cases = [
    [['X-Forwarded-For: 127.0.0.3'], 403],
    [['X-Forwarded-For: 127.0.0.2'], 200],
    [['x-forwarded-for:127.0.0.3'], 403],
    [['X-Forwarded-For: 127.0.0.2, 127.0.0.3'], 403],
    [['X-Forwarded-For: 127.0.0.3,127.0.0.2'], 200],
    // Two lines are one list, in their order.
    [['X-Forwarded-For: 127.0.0.2', 'X-Forwarded-For: 127.0.0.3'], 403],
    [['X-Forwarded-For: 127.0.0.3', 'X-Forwarded-For: 127.0.0.2'], 200],
    [['X-Forwarded-For: 127.0.0.2', 'X-Forwarded-For:'], 403],
    // What is no address is refused, never taken for the proxy's own.
    [['X-Forwarded-For:'], 403],
    [['X-Forwarded-For: 127.0.0.2,'], 403],
    [['X-Forwarded-For: unknown'], 403],
    [['X-Forwarded-For: 127.0.0.2:5000'], 403],
    [['X-Forwarded-For: [::1]'], 403],
    [['X-Forwarded-For: 127.0.0.02x'], 403],
    [['X-Forwarded-For: 127.0.0.256'], 403],
    // IPv6: loopback is 127.0.0.1, a mapped address its IPv4 one, any other no entry of this list admits.
    [['X-Forwarded-For: ::1'], 200],
    [['X-Forwarded-For: ::ffff:127.0.0.2'], 200],
    [['X-Forwarded-For: ::ffff:127.0.0.3'], 403],
    [['X-Forwarded-For: 2001:db8::7'], 403],
    // Another header of a similar name is no forwarded address.
    [['X-Forwarded-Host: 127.0.0.3', 'X-Real-IP: 127.0.0.3'], 200],
  ];
  for (const [lines, status] of cases) assert.equal(await statusOfHead(lines), status, lines.join(' | '));
});

test('in Chromium through the README\'s nginx a refused address is denied and an admitted one served', async () => {
  const { context, page, seen } = await openPage();
  const refused = await page.goto(`https://127.0.0.3:${proxy.good}/security`);
  assert.equal(refused.status(), 403);
  const text = await page.textContent('body');
  assert.match(text, /Access denied/);
  assert.ok(text.includes('127.0.0.3'), text);
  await page.screenshot({ path: artifact('behind-proxy-denied.png') });
  const admitted = await page.goto(`https://127.0.0.2:${proxy.good}/security`);
  assert.equal(admitted.status(), 200);
  await page.waitForSelector('#tz-page .tz-item');
  const before = seen.received;
  assert.ok(await waitFor(() => seen.received >= before + 10), 'no live updates over the socket');
  assert.ok(seen.sockets.every((u) => u === `wss://127.0.0.2:${proxy.good}/websocket/`), seen.sockets.join(' '));
  assert.ok(await page.locator('#tz-overlay').isHidden(), 'the overlay shows');
  await page.screenshot({ path: artifact('behind-proxy-admitted.png') });
  assert.deepEqual(seen.errors, []);
  await context.close();
});
