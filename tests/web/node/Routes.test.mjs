// SPDX-License-Identifier: GPL-3.0-or-later
// The route chain's refusals as npm's WebSocket client sees them: the web
// test server with the program's routes over the test file tables.
import { once } from 'node:events';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { WebSocket, startServer, stopServer } from './testServer.mjs';

let server;
let port;

before(async () => {
    ({ server, port } = await startServer(['--allow', '127.0.0.1', '--routes']));
});

after(async () => {
    await stopServer(server);
});

async function open() {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
    ws.on('error', () => {});  // raw replies upset the client's reader; the bytes are what counts
    await once(ws, 'open');
    return ws;
}

test('a text matching no route gets one binary 404 message', async () => {
    const ws = await open();
    const received = [];
    ws._socket.on('data', (chunk) => received.push(chunk));
    ws.send('hello');
    const [data, isBinary] = await once(ws, 'message');
    assert.equal(isBinary, true);
    assert.deepEqual([...data.subarray(0, 2)], [0x01, 0x94]);
    assert.equal(data.subarray(2).toString('latin1'), 'Page not found');
    assert.deepEqual([...Buffer.concat(received).subarray(0, 4)], [0x82, 0x10, 0x01, 0x94]);
    ws.terminate();
});

test('routes that answer in plain HTTP close a WebSocket with 1008 and write nothing else', async () => {
    for (const path of ['/log', '/log/', '/objects.js', '/', '/image/web__s.gif', '/st']) {
        const ws = await open();
        const received = [];
        ws._socket.on('data', (chunk) => received.push(chunk));
        const closed = once(ws, 'close');
        ws.send(path);
        const [code] = await closed;
        assert.equal(code, 1008, path);
        assert.deepEqual([...Buffer.concat(received)], [0x88, 0x02, 0x03, 0xf0], path);
    }
});

test('an unknown name under /image/ and /files/ gets 404', async () => {
    for (const path of ['/image/missing.png', '/files/missing.js', '/image/x']) {
        const response = await fetch(`http://127.0.0.1:${port}${path}`);
        assert.equal(response.status, 404, path);
        assert.equal(await response.text(), 'Page not found', path);
    }
});

test('no reply carries Access-Control-Allow-Origin', async () => {
    for (const path of ['/', '/nothing.png', '/favicon.ico', '/log', '/html/x.json', '/image/', '/st', '/right/1?-1']) {
        const response = await fetch(`http://127.0.0.1:${port}${path}`, { redirect: 'manual' });
        assert.equal(response.headers.get('access-control-allow-origin'), null, path);
        await response.arrayBuffer();
    }
});

const jsonPath = (doc) => `/json-1/${encodeURIComponent(JSON.stringify(doc))}`;
const strictText = (bytes) => new TextDecoder('utf-8', { fatal: true }).decode(bytes);

test('the remote-control API answers valid JSON over HTTP and WebSocket', async () => {
    const response = await fetch(`http://127.0.0.1:${port}${jsonPath({ 542: { forced: '1' } })}`);
    assert.equal(response.status, 200);
    assert.equal(response.headers.get('content-type'), 'application/json');
    const overHttp = JSON.parse(strictText(new Uint8Array(await response.arrayBuffer())));
    assert.ok(overHttp['542'] && 'value' in overHttp['542'], JSON.stringify(overHttp));

    const ws = await open();
    ws.send(jsonPath({ 542: { forced: '1' }, 458: { forced: '1' } }));
    const [data, isBinary] = await once(ws, 'message');
    assert.equal(isBinary, false);
    const overWs = JSON.parse(strictText(data));
    // JavaScript orders integer keys itself; the reply's order is not seen here.
    assert.deepEqual(Object.keys(overWs).sort(), ['458', '542']);
    assert.equal(overWs['542'].value, overHttp['542'].value);
    ws.terminate();
});

test('a change from another site is refused and changes nothing', async () => {
    const read = async () => JSON.parse(strictText(new Uint8Array(await (await fetch(
        `http://127.0.0.1:${port}${jsonPath({ 542: { forced: '1' } })}`)).arrayBuffer())))['542'].value;
    const before = await read();
    const other = before === '0.5' ? '0.25' : '0.5';
    const refused = await fetch(`http://127.0.0.1:${port}${jsonPath({ 542: { new_value: other } })}`,
                                { headers: { Origin: 'http://evil.example' } });
    assert.equal(refused.status, 403);
    await refused.arrayBuffer();
    assert.equal(await read(), before);
});
