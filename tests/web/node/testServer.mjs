// SPDX-License-Identifier: GPL-3.0-or-later
// The web test server (its path in WEB_TEST_SERVER) on a free port, and npm's
// WebSocket client from tests/web/node_modules (`npm ci` in tests/web).
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createRequire } from 'node:module';
import assert from 'node:assert/strict';

const require = createRequire(import.meta.url);
let client;
try {
    client = require('ws');
} catch (error) {
    throw new Error(`npm's ws is not installed: run "npm ci" in tests/web (${error.message})`);
}
export const WebSocket = client;

// Resolves to { server, port } once the server prints its port.
export async function startServer(args) {
    const serverPath = process.env.WEB_TEST_SERVER;
    if (!serverPath) throw new Error('WEB_TEST_SERVER names no program');
    const server = spawn(serverPath, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    // Log lines come first on the same output.
    const port = await new Promise((resolve, reject) => {
        let seen = '';
        server.stdout.on('data', (chunk) => {
            seen += chunk;
            const match = /^port (\d+)$/m.exec(seen);
            if (match) resolve(Number(match[1]));
        });
        server.once('exit', (code) => reject(new Error(`web test server ended with ${code} before listening`)));
    });
    server.stdout.resume();
    return { server, port };
}

export async function stopServer(server) {
    const exited = once(server, 'exit');
    server.kill('SIGTERM');
    const [code, signal] = await exited;
    assert.equal(code, 0, `web test server ended with ${code} (${signal})`);
}

// The next message of an open client; fails when the connection closes first.
export function nextMessage(ws) {
    return new Promise((resolve, reject) => {
        const onClose = (code) => reject(new Error(`closed with ${code} before a message`));
        ws.once('close', onClose);
        ws.once('message', (data, isBinary) => {
            ws.off('close', onClose);
            resolve({ data, isBinary });
        });
    });
}
