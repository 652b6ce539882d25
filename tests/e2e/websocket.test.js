// The WebSocket side: connection lines, message joining, the size limit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withRelay, Client, sleep } from './lib/relay.js';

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
