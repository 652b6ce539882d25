// The WebSocket side: connection lines, message joining, the size limit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withRelay, Client, sleep } from './lib/relay.js';
import { RawClient } from './lib/raw.js';

const count = (relay, line) => relay.lines().filter((l) => l === line).length;

// After anything odd, the connection must still answer a valid request.
async function assertStillServes(client, sub = 'still-here') {
  client.send(['REQ', sub, {}]);
  const reply = await client.next((m) => Array.isArray(m) && m[0] === 'EOSE');
  assert.deepEqual(reply, ['EOSE', sub]);
}

test('connect and close log exactly their two lines', async () => {
  await withRelay({}, async (relay) => {
    const client = await relay.connect();
    await relay.waitForLog('WebSocket connection established');
    await client.close();
    await relay.waitForLog('WebSocket connection closed');
    const tail = relay.lines().slice(-2);
    assert.deepEqual(tail, ['[INFO] WebSocket connection established', '[INFO] WebSocket connection closed']);
  });
});

test('an empty message logs nothing; non-JSON logs one line and gets no reply', async () => {
  await withRelay({}, async (relay) => {
    const client = await relay.connect();
    client.send('');
    await sleep(200);
    assert.equal(count(relay, '[INFO] Received WebSocket message'), 0);
    for (const text of ['not json', '["REQ", "x"', '{"a":']) client.send(text);
    await relay.waitForLog('Received WebSocket message', 5000, 3);
    await client.quiet(200);
    assert.deepEqual(client.messages, []);
    await assertStillServes(client);
  });
});

test('a 10 KB message in 3 frames is joined and logged once', async () => {
  await withRelay({}, async (relay) => {
    const client = await relay.connect();
    // The bulk is a tag value: subscription ids are at most 64 characters.
    const sub = 'joined';
    const text = JSON.stringify(['REQ', sub, { '#t': ['s'.repeat(10000)] }]);
    const third = Math.ceil(text.length / 3);
    client.ws.send(text.slice(0, third), { fin: false });
    client.ws.send(text.slice(third, 2 * third), { fin: false });
    client.ws.send(text.slice(2 * third), { fin: true });
    const reply = await client.next();
    assert.deepEqual(reply, ['EOSE', sub]);
    assert.equal(count(relay, '[INFO] Received WebSocket message'), 1);
  });
});

test('a message over 131072 bytes gets a NOTICE and the connection still works', async () => {
  await withRelay({}, async (relay) => {
    const client = await relay.connect();
    const big = JSON.stringify(['REQ', 'x'.repeat(140000), {}]);
    client.send(big);
    assert.deepEqual(await client.next(), ['NOTICE', 'invalid: message too large']);
    // In pieces, too: none of them may be parsed.
    client.ws.send(big.slice(0, 70000), { fin: false });
    client.ws.send(big.slice(70000), { fin: true });
    assert.deepEqual(await client.next(), ['NOTICE', 'invalid: message too large']);
    assert.equal(count(relay, '[INFO] Received WebSocket message'), 0);
    // Exactly at the limit is still accepted.
    const exact = JSON.stringify(['REQ', 'edge', {}]);
    const padded = exact + ' '.repeat(131072 - exact.length);
    client.send(padded);
    assert.deepEqual(await client.next(), ['EOSE', 'edge']);
    await assertStillServes(client);
  });
});

test('text after the first JSON value is ignored', async () => {
  await withRelay({}, async (relay) => {
    const client = await relay.connect();
    client.send('["REQ", "a", {}] trailing words');
    assert.deepEqual(await client.next(), ['EOSE', 'a']);
  });
});

test('200 half-open requests from one address do not keep a new client out', async () => {
  await withRelay({}, async (relay) => {
    // Each sends a request header it never finishes, and holds its socket open.
    const holders = await Promise.all(Array.from({ length: 200 }, () => RawClient.open(relay.port)));
    for (const h of holders) h.write('GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ');
    await sleep(200);
    const started = Date.now();
    const client = await relay.connect();
    await assertStillServes(client, 'through');
    // Generous: the point is that it gets in at all while they hold on (before, it waited for
    // their 10-second timeout).
    assert.ok(Date.now() - started < 5000, `connected after ${Date.now() - started} ms`);
    for (const h of holders) h.destroy();
  });
});

test('a peer that stops answering is pinged and then closed; one that answers pings stays', async () => {
  await withRelay({ toml: '[network]\nping_seconds = 1\nidle_timeout_seconds = 3\n' }, async (relay) => {
    const silent = await RawClient.upgrade(relay.port);
    const answering = await relay.connect();
    await silent.waitFor(() => silent.ended, 15000, 'the relay to close the silent peer');
    assert.ok(silent.frames().some((f) => f.opcode === 0x9), 'it was pinged first');
    await assertStillServes(answering, 'alive');
  });
});
