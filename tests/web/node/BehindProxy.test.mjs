// SPDX-License-Identifier: GPL-3.0-or-later
// The whole program (tests/web/harness.mjs) behind Debian's nginx with TLS, as
// the README sets it up, and Chromium through it: pages, live updates and a
// settings change. Beside it the same proxy with `proxy_set_header Host $host`,
// whose pages the program refuses: the page says why, the log says it once.
// nginx runs as a child of the test with its configuration, certificate and
// files in a folder of its own; it listens on sockets the test bound to port 0
// on 127.0.0.1 and hands it (nginx takes inherited sockets from $NGINX).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS, json, startProgram, waitFor } from '../harness.mjs';

const artifacts = join(process.env.TEST_ARTIFACTS || join(process.cwd(), 'test-artifacts'), 'web');
let program;
let browser;
let proxy;

// The README's location block, with the Host line given.
const locationBlock = (programPort, hostLine) => `
    location / {
      proxy_pass http://127.0.0.1:${programPort};
      proxy_http_version 1.1;
      ${hostLine}
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_read_timeout 1h;
    }`;

// A socket bound to port 0 on 127.0.0.1 and listening: { server, port, fd }.
async function listening() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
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
  const server = (port, hostLine) => `
  server {
    listen 127.0.0.1:${port} ssl;
    ssl_certificate ${cert};
    ssl_certificate_key ${key};
${locationBlock(programPort, hostLine)}
  }`;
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
  map $http_upgrade $connection_upgrade { default upgrade; '' close; }
${server(good.port, 'proxy_set_header Host $http_host;')}
${server(plain.port, 'proxy_set_header Host $host;')}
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

// A GET through the proxy, the certificate unchecked (the test made it).
function fetchThrough(port, path) {
  return new Promise((resolve) => {
    const request = https.get({ host: '127.0.0.1', port, path, rejectUnauthorized: false, timeout: 5000,
      headers: { Host: `localhost:${port}` } }, (response) => {
      response.resume();
      response.on('end', () => resolve(response.statusCode));
    });
    request.on('error', () => resolve(0));
    request.on('timeout', () => request.destroy());
  });
}

before(async () => {
  program = await startProgram([]);
  proxy = await startProxy(program.port);
  assert.ok(await waitFor(async () => (await fetchThrough(proxy.good, '/layout.json')) === 200, 20000),
    `nginx does not answer:\n${proxy.text()}`);
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  if (browser) await browser.close();
  if (proxy) await proxy.stop();
  if (program) await program.stop();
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
  await page.screenshot({ path: join(artifacts, 'behind-proxy.png') });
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
  await page.screenshot({ path: join(artifacts, 'behind-proxy-refused.png') });
  const line = `WebSocket refused: ${why}`;
  assert.ok(await waitFor(async () => program.output().includes(line), 10000), program.output().slice(-2000));
  // The page keeps trying; the log names it once a minute (this sleep shows no second line comes).
  await new Promise((r) => setTimeout(r, 5000));
  assert.ok(seen.sockets.length >= 3, `only ${seen.sockets.length} tries`);
  assert.equal(program.output().split(` refused: ${why}`).length - 1, 1, program.output().slice(-2000));
  assert.deepEqual(seen.errors, []);
  await context.close();
});
