// SPDX-License-Identifier: GPL-3.0-or-later
// The widget-update request against npm's WebSocket client: the web test
// server with --update, on a free port, ended with SIGTERM.
import { once } from 'node:events';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { WebSocket, nextMessage, startServer, stopServer } from './testServer.mjs';

const sessionError = 'Session is no longer active. If you are trying to remotely control Velkor Tessarel ' +
    'Encoder, use (fake) session ID -1, so /update-1/...';

let server;
let port;

before(async () => {
    ({ server, port } = await startServer(['--allow', '127.0.0.1', '--update', '--full-error-list']));
});

after(async () => {
    await stopServer(server);
});

async function open() {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
    await once(ws, 'open');
    ws.on('error', () => {});
    return ws;
}

async function exchange(ws, text) {
    const reply = nextMessage(ws);
    ws.send(text);
    return reply;
}

async function closeQuietly(ws) {
    if (ws.readyState === WebSocket.CLOSED) return;
    const closed = once(ws, 'close');
    ws.terminate();
    await closed;
}

test('a request without entries gets the status alone', async () => {
    const ws = await open();
    for (const text of ['/update-1/', '/update-1', '/update-1/13247,0,0,0,1/']) {
        const { data, isBinary } = await exchange(ws, text);
        assert.equal(isBinary, true, text);
        assert.deepEqual([...data], [0, 0], text);
    }
    await closeQuietly(ws);
});

test('an unknown session gets 409 and the text, and the connection stays', async () => {
    const ws = await open();
    const { data, isBinary } = await exchange(ws, '/update31999/524,0,0,0,1/');
    assert.equal(isBinary, true);
    assert.deepEqual([...data.subarray(0, 2)], [0x01, 0x99]);
    assert.equal(data.subarray(2).toString('latin1'), sessionError);
    assert.equal(data.length, 136);
    const next = await exchange(ws, '/update-1/');
    assert.deepEqual([...next.data], [0, 0]);
    await closeQuietly(ws);
});

function words(list) {
    const bytes = Buffer.alloc(2 * list.length);
    list.forEach((w, i) => bytes.writeUInt16LE(w, 2 * i));
    return bytes;
}

test('an entry gets one binary message: the status and the record', async () => {
    const ws = await open();
    const { data, isBinary } = await exchange(ws, '/update-1/524,0,0,0,1/');
    assert.equal(isBinary, true);
    assert.deepEqual(data, Buffer.concat([Buffer.from([0, 0]), words([16, 6, 524, 0, 0, 0, 1, 1, 1, 9999])]));
    await closeQuietly(ws);
});

test('a reply past the limit joins into one message of whole records', async () => {
    const ws = await open();
    const { data, isBinary } = await exchange(ws, '/update-1/' + '11086,0,0,0,1/'.repeat(17));
    assert.equal(isBinary, true);
    const recordBytes = 2 * 8392;
    assert.equal(data.length, 2 + 17 * recordBytes);
    assert.deepEqual([...data.subarray(0, 2)], [0, 0]);
    for (let r = 0; r < 17; ++r) {
        const at = 2 + r * recordBytes;
        assert.equal(data.readUInt16LE(at), 23, `record ${r}`);
        assert.equal(data.readUInt16LE(at + 2), 8388, `record ${r}`);
        assert.equal(data.readUInt16LE(at + 4), 11086, `record ${r}`);
        assert.equal(data.readUInt16LE(at + recordBytes - 2), 9999, `record ${r}`);
    }
    // The same bytes as the plain reply's body.
    const response = await fetch(`http://127.0.0.1:${port}/update-1/` + '11086,0,0,0,1/'.repeat(17), { method: 'POST' });
    assert.deepEqual(Buffer.from(await response.arrayBuffer()), data.subarray(2));
    await closeQuietly(ws);
});

test('a large display reply is the same bytes to a compressing client, asked for compressed', async () => {
    const plain = new WebSocket(`ws://127.0.0.1:${port}/`, { perMessageDeflate: false });
    const packed = new WebSocket(`ws://127.0.0.1:${port}/`, { perMessageDeflate: { threshold: 0 } });
    await Promise.all([once(plain, 'open'), once(packed, 'open')]);
    assert.equal(packed.extensions, 'permessage-deflate');
    const firstBytes = [];
    const written = [];
    packed._socket.on('data', (chunk) => firstBytes.push(chunk[0]));
    const write = packed._socket.write.bind(packed._socket);
    packed._socket.write = (chunk, ...rest) => { written.push(Buffer.from(chunk)); return write(chunk, ...rest); };
    // Two scopes and the full error list: over the split limit, so the reply comes in fragments.
    const path = '/update-1/10389,0,2048,600,1/10252,0,2048,600,1/' + '11086,0,0,0,1/'.repeat(17);
    const [a, b] = await Promise.all([exchange(plain, path), exchange(packed, path)]);
    assert.equal(b.isBinary, true);
    assert.ok(a.data.length > 300000, `${a.data.length}`);
    assert.deepEqual(b.data, a.data);
    // The request went out compressed (RSV1) and the reply came so.
    assert.equal(Buffer.concat(written)[0], 0xc1);
    assert.equal(firstBytes[0] & 0x70, 0x40);
    await closeQuietly(plain);
    await closeQuietly(packed);
});
