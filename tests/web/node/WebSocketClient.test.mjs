// SPDX-License-Identifier: GPL-3.0-or-later
// The web server against npm's WebSocket client: the web test server with its
// test router is started on a free port and ended with SIGTERM.
import { once } from 'node:events';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { constants as zlibConstants, deflateRawSync } from 'node:zlib';
import { WebSocket, nextMessage, startServer, stopServer } from './testServer.mjs';

let server;
let port;

before(async () => {
    ({ server, port } = await startServer(['--allow', '127.0.0.1']));
});

after(async () => {
    await stopServer(server);
});

// An open client, or the refused handshake's status line and body.
function connect(options = {}) {
    return new Promise((resolve, reject) => {
        const ws = new WebSocket(`ws://127.0.0.1:${port}/`, options);
        ws.once('open', () => resolve({ ws }));
        ws.once('unexpected-response', (request, response) => {
            let body = '';
            response.setEncoding('latin1');
            response.on('data', (chunk) => { body += chunk; });
            response.on('end', () => {
                request.destroy();
                resolve({ status: response.statusCode, body });
            });
        });
        ws.once('error', reject);
    });
}

async function open(options = {}) {
    const { ws, status } = await connect(options);
    assert.ok(ws, `handshake refused with ${status}`);
    ws.on('error', () => {});  // failures show in the assertions
    return ws;
}


async function closeQuietly(ws) {
    if (ws.readyState === WebSocket.CLOSED) return;
    const closed = once(ws, 'close');
    ws.terminate();
    await closed;
}

test('a foreign origin is refused the upgrade', async () => {
    for (const origin of ['http://203.0.113.7', 'null', `http://127.0.0.1:${port + 1}`]) {
        const result = await connect({ origin });
        assert.equal(result.ws, undefined, origin);
        assert.equal(result.status, 403, origin);
        assert.equal(result.body, `No access to this URL! Origin ${origin} is not this server (Host 127.0.0.1:${port}).`,
            origin);
    }
});

test('a matching or absent origin upgrades', async () => {
    for (const origin of [`http://127.0.0.1:${port}`, undefined]) {
        const ws = await open(origin ? { origin } : {});
        ws.send('/origin');
        const { data, isBinary } = await nextMessage(ws);
        assert.equal(isBinary, false);
        assert.equal(data.toString(), '/origin');
        await closeQuietly(ws);
    }
});

test('a path is echoed and the connection stays open', async () => {
    const ws = await open();
    for (let i = 0; i < 3; ++i) {
        ws.send('/objects.js');
        const { data, isBinary } = await nextMessage(ws);
        assert.equal(isBinary, false);
        assert.equal(data.toString(), '/objects.js');
    }
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(ws.readyState, WebSocket.OPEN);
    await closeQuietly(ws);
});

test('a ping is answered with its payload', async () => {
    const ws = await open();
    const pong = once(ws, 'pong');
    ws.ping('abc');
    const [payload] = await pong;
    assert.equal(payload.toString('latin1'), 'abc');
    await closeQuietly(ws);
});

test('a close with code 1000 comes back with code 1000 and no reason', async () => {
    const ws = await open();
    // The frame exactly as it arrives: 0x88 0x02 0x03 0xE8.
    const received = [];
    ws._socket.on('data', (chunk) => received.push(chunk));
    const closed = once(ws, 'close');
    ws.close(1000);
    const [code, reason] = await closed;
    assert.equal(code, 1000);
    assert.equal(reason.length, 0);
    assert.deepEqual([...Buffer.concat(received)], [0x88, 0x02, 0x03, 0xe8]);
});

test('large messages arrive whole and unmasked', async () => {
    // The client fails the connection on a masked frame from the server.
    const ws = await open();
    ws.send('/binary/1048576');
    const binary = await nextMessage(ws);
    assert.equal(binary.isBinary, true);
    // The status word (0) leads every binary message.
    assert.equal(binary.data.length, 2 + 1048576);
    assert.equal(binary.data.readUInt16BE(0), 0);
    assert.ok(binary.data.subarray(2).every((byte) => byte === 0x62));  // 'b'

    ws.send('/text/614400');
    const text = await nextMessage(ws);
    assert.equal(text.isBinary, false);
    assert.equal(text.data.length, 614400);
    assert.ok(text.data.every((byte) => byte === 0x74));  // 't'
    assert.equal(ws.readyState, WebSocket.OPEN);
    await closeQuietly(ws);
});

test('permessage-deflate is answered only when offered, within the offer', async () => {
    const cases = [
        [false, ''],
        [true, 'permessage-deflate; server_no_context_takeover; client_no_context_takeover'],
        [{ serverMaxWindowBits: 10 },
            'permessage-deflate; server_no_context_takeover; client_no_context_takeover; server_max_window_bits=10'],
        // No compressor works with a 256-byte window: the offer is declined, the connection stays plain.
        [{ serverMaxWindowBits: 8 }, ''],
    ];
    for (const [perMessageDeflate, expected] of cases) {
        const ws = new WebSocket(`ws://127.0.0.1:${port}/`, { perMessageDeflate });
        const upgraded = once(ws, 'upgrade');
        const opened = once(ws, 'open');
        const [response] = await upgraded;
        await opened;
        assert.equal(response.headers['sec-websocket-extensions'] ?? '', expected, JSON.stringify(perMessageDeflate));
        ws.send('/after');
        const { data } = await nextMessage(ws);
        assert.equal(data.toString(), '/after');
        await closeQuietly(ws);
    }
});

// What the client's socket receives, and the first byte of each message's first frame.
function tap(ws) {
    const seen = { bytes: 0 };
    ws._socket.on('data', (chunk) => { seen.bytes += chunk.length; });
    return seen;
}

test('a compressing client gets the same messages in fewer bytes', async () => {
    const plain = await open({ perMessageDeflate: false });
    const packed = await open({ perMessageDeflate: { threshold: 0 } });
    const plainSeen = tap(plain);
    const packedSeen = tap(packed);
    for (const path of ['/text/614400', '/binary/1048576', '/short']) {
        plain.send(path);
        packed.send(path);
        const [a, b] = await Promise.all([nextMessage(plain), nextMessage(packed)]);
        assert.equal(a.isBinary, b.isBinary, path);
        assert.deepEqual(b.data, a.data, path);
    }
    // Runs of one byte shrink to a small part of their size.
    assert.ok(plainSeen.bytes > 1600000, `${plainSeen.bytes}`);
    assert.ok(packedSeen.bytes < plainSeen.bytes / 20, `${packedSeen.bytes} against ${plainSeen.bytes}`);
    await closeQuietly(plain);
    await closeQuietly(packed);
});

test('a fragmented message is joined and routed once', async () => {
    for (const perMessageDeflate of [false, { threshold: 0 }]) {
        const ws = await open({ perMessageDeflate });
        ws.send('/fr', { fin: false });
        ws.send('ag', { fin: false });
        ws.send('ment', { fin: true });
        const { data } = await nextMessage(ws);
        assert.equal(data.toString(), '/fragment');
        ws.send('/next');
        assert.equal((await nextMessage(ws)).data.toString(), '/next');
        await closeQuietly(ws);
    }
});

test('a message over 32768 bytes closes with 1009, also compressed', async () => {
    for (const perMessageDeflate of [false, { threshold: 0 }]) {
        const ws = await open({ perMessageDeflate });
        ws.send('/' + 'a'.repeat(32767));
        assert.equal((await nextMessage(ws)).data.length, 32768);
        const closed = once(ws, 'close');
        ws.send('/' + 'a'.repeat(32768));
        const [code] = await closed;
        assert.equal(code, 1009, JSON.stringify(perMessageDeflate));
    }
});

// A text message in compressed fragments of `size` characters each, as the
// client's frames: each piece deflated apart and ended with a sync flush
// (RFC 7692: the message's last four bytes 00 00 ff ff left off), RSV1 on the
// first frame only, every frame masked. Built here at once and written in one
// go: the client library deflates each fragment on Node's thread pool, one
// after another, and on a busy machine 4,700 of those hops outlast the
// server's time for one message.
function compressedFragments(text, size) {
    const frames = [];
    for (let at = 0; at < text.length; at += size) {
        const last = at + size >= text.length;
        let payload = deflateRawSync(Buffer.from(text.slice(at, at + size)), { finishFlush: zlibConstants.Z_SYNC_FLUSH });
        if (last) payload = payload.subarray(0, payload.length - 4);
        const opcode = at === 0 ? 0x41 : 0x00;  // text with RSV1, then continuation
        const head = [(last ? 0x80 : 0) | opcode];
        if (payload.length < 126) head.push(0x80 | payload.length);
        else head.push(0x80 | 126, payload.length >> 8, payload.length & 0xff);
        const mask = [0x37, 0xfa, 0x21, 0x3d];
        frames.push(Buffer.from([...head, ...mask]), Buffer.from(payload.map((byte, i) => byte ^ mask[i % 4])));
    }
    return Buffer.concat(frames);
}

// Each byte compressed apart and sent as a fragment of its own (7 compressed
// bytes each): the limit is the message's size after inflating.
test('a 4,700-byte text in 1-byte compressed fragments arrives whole; over 32,768 bytes in fragments gets 1009',
    async () => {
    const ws = await open({ perMessageDeflate: { threshold: 0 } });
    assert.match(ws.extensions, /^permessage-deflate/);
    const text = '/' + 'b'.repeat(4699);
    const pieces = compressedFragments(text, 1);
    assert.equal(pieces.length, 4700 * (6 + 7) - 4);
    ws._socket.write(pieces);
    assert.equal((await nextMessage(ws)).data.toString(), text);
    const closed = once(ws, 'close');
    ws._socket.write(compressedFragments('/' + 'b'.repeat(32768), 64));
    const [code] = await closed;
    assert.equal(code, 1009);
});

test('a text that is not UTF-8 closes with 1007, also compressed; a good one passes', async () => {
    for (const perMessageDeflate of [false, { threshold: 0 }]) {
        const ws = await open({ perMessageDeflate });
        const good = '/é€😀';
        ws.send(good);
        assert.equal((await nextMessage(ws)).data.toString(), good);
        const closed = once(ws, 'close');
        // A surrogate's bytes sent as a text frame, which the client does not check on the way out.
        ws.send(Buffer.from([0x2f, 0xed, 0xa0, 0x80]), { binary: false });
        const [code] = await closed;
        assert.equal(code, 1007, JSON.stringify(perMessageDeflate));
    }
});

test('a 40 KiB message: the client reads its 1009 close', async () => {
    for (const perMessageDeflate of [false, { threshold: 0 }]) {
        const ws = await open({ perMessageDeflate });
        const closed = once(ws, 'close');
        ws.send('/' + 'x'.repeat(40 * 1024));
        const [code] = await closed;
        assert.equal(code, 1009, JSON.stringify(perMessageDeflate));
    }
});

test('another protocol version gets 426 naming version 13', async () => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/`, { protocolVersion: 8 });
    const [, response] = await once(ws, 'unexpected-response');
    assert.equal(response.statusCode, 426);
    assert.equal(response.headers['sec-websocket-version'], '13');
    ws.on('error', () => {});
    response.destroy();
});

test('a close with a code of the private range and a reason comes back with both', async () => {
    const ws = await open();
    const closed = once(ws, 'close');
    ws.close(4000, 'fin é');
    const [code, reason] = await closed;
    assert.equal(code, 4000);
    assert.equal(reason.toString(), 'fin é');
});
