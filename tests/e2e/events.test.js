// EVENT, REQ and CLOSE against the real binary, with events signed by nostr-tools.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { verifyEvent } from 'nostr-tools';
import { withRelay, Client, sleep, makeWorkdir } from './lib/relay.js';
import { newKey, signed } from './lib/events.js';
import { runAdmin } from './lib/admin.js';

const alice = newKey();
const bob = newKey();

// After each message that must be dropped, a valid REQ on the same connection still gets its EOSE.
async function expectDropped(client, message) {
  client.send(message);
  client.send(['REQ', 'probe', { ids: [] }]);
  const reply = await client.next();
  assert.deepEqual(reply, ['EOSE', 'probe'], `after ${JSON.stringify(message)}`);
}

test('a valid event is stored with its four log lines and accepted; again it is a duplicate', async () => {
  await withRelay({}, async (relay) => {
    const client = await relay.connect();
    const event = signed(alice, { content: 'hello °🙂 "quoted"\n\ttab \\ back', tags: [['t', 'x'], ['p', bob.pubkey]] });
    const before = relay.lines().length;
    client.send(['EVENT', event]);
    assert.deepEqual(await client.next(), ['OK', event.id, true, '']);
    assert.equal(client.raw.length, 0);
    assert.deepEqual(await relay.linesSince(before, 'Event stored successfully'), [
      '[INFO] Received WebSocket message',
      '[INFO] Handling EVENT message',
      '[SUCCESS] Event stored in database',
      '[SUCCESS] Event stored successfully',
    ]);
    client.send(['EVENT', event]);
    const again = await client.next();
    assert.deepEqual(again, ['OK', event.id, true, '']);
    await relay.waitForLog('Event already exists in database');
  });
});

test('the reply text on the wire is exact', async () => {
  await withRelay({}, async (relay) => {
    const client = await relay.connect();
    const event = signed(alice);
    client.ws.once('message', () => {});
    const raw = new Promise((r) => client.ws.once('message', (d) => r(d.toString())));
    client.send(['EVENT', event]);
    assert.equal(await raw, `["OK", "${event.id}", true, ""]`);
    const bad = { ...signed(alice), content: 'changed' };
    const rawBad = new Promise((r) => client.ws.once('message', (d) => r(d.toString())));
    client.send(['EVENT', bad]);
    assert.equal(await rawBad, `["OK", "${bad.id}", false, "error: failed to store event"]`);
  });
});

test('stored answers on the wire: each event exactly as sent, in frames of every length form', async () => {
  await withRelay({}, async (relay) => {
    const client = await relay.connect();
    // Payloads under 126 bytes, up to 65,535 and beyond take the three header forms.
    const events = [0, 200, 70000].map((size, i) => signed(alice, { content: 'c'.repeat(size), created_at: 1700000000 + i }));
    for (const event of events) {
      client.send(['EVENT', event]);
      assert.deepEqual(await client.next(), ['OK', event.id, true, '']);
    }
    const frames = [];
    client.ws.on('message', (data) => frames.push(data.toString()));
    client.send(['REQ', 'w', { authors: [alice.pubkey], since: 1700000000, until: 1700000002 }]);
    await client.untilEose('w');
    // Newest first, each the event's compact JSON in the member order of NIP-01.
    const compact = ({ id, pubkey, created_at, kind, tags, content, sig }) => JSON.stringify({ id, pubkey, created_at, kind, tags, content, sig });
    assert.deepEqual(frames.slice(0, -1), events.reverse().map((e) => `["EVENT","w",${compact(e)}]`));
  });
});

test('refused events: each with its error line and the rejected reply', async () => {
  const good = () => signed(alice, { content: `c${Math.random()}` });
  const cases = [
    { name: 'content changed after signing', make: () => ({ ...good(), content: 'tampered' }), line: 'Event has invalid ID' },
    { name: 'signature by another key', make: () => ({ ...good(), sig: signed(bob).sig }), line: 'Event has invalid signature' },
    {
      name: 'signature of another event by the same key',
      make: () => ({ ...good(), sig: good().sig }),
      line: 'Event has invalid signature',
    },
    // NIP-01 spells id, pubkey and sig in lowercase hex only; anything else says so in the reply.
    { name: 'sig not 128 hex characters', make: () => ({ ...good(), sig: good().sig.slice(0, 126) }), line: 'Event has invalid signature', reason: 'invalid: sig must be 128 lowercase hex characters' },
    { name: 'sig with a non-hex character', make: () => { const e = good(); return { ...e, sig: 'z' + e.sig.slice(1) }; }, line: 'Event has invalid signature', reason: 'invalid: sig must be 128 lowercase hex characters' },
    { name: 'upper-case id', make: () => { const e = good(); return { ...e, id: e.id.toUpperCase() }; }, line: 'Event has invalid ID', reason: 'invalid: id must be 64 lowercase hex characters' },
    { name: 'upper-case pubkey', make: () => { const e = good(); return { ...e, pubkey: e.pubkey.toUpperCase() }; }, line: 'Event has invalid signature', reason: 'invalid: pubkey must be 64 lowercase hex characters' },
    { name: 'kind beyond 65535', make: () => signed(alice, { kind: 65536 }), line: 'Event refused: invalid: kind', reason: 'invalid: kind' },
    { name: 'fractional created_at', make: () => ({ ...good(), created_at: 1700000000.5 }), line: 'Event has invalid ID' },
    { name: 'created_at beyond 2^53', make: () => ({ ...good(), created_at: 2 ** 60 }), line: 'Event refused: invalid: created_at beyond 2^53', reason: 'invalid: created_at beyond 2^53' },
    { name: 'created_at beyond -2^53', make: () => ({ ...good(), created_at: -(2 ** 60) }), line: 'Event refused: invalid: created_at beyond 2^53', reason: 'invalid: created_at beyond 2^53' },
    // The relay's JSON parser ends a string at U+0000: what it reads is not what was signed.
    {
      name: 'content with U+0000',
      make: () => signed(alice, { content: 'a\u0000b' }),
      line: 'Event refused: invalid: a string holds U+0000, which the relay cannot keep',
      reason: 'invalid: a string holds U+0000, which the relay cannot keep',
    },
    { name: 'tags not arrays of strings', make: () => ({ ...good(), tags: [['e', 1]] }), line: 'Event has invalid ID' },
  ];
  await withRelay({}, async (relay) => {
    const client = await relay.connect();
    for (const c of cases) {
      const event = c.make();
      const linesBefore = relay.lines().length;
      client.send(['EVENT', event]);
      assert.deepEqual(await client.next(), ['OK', event.id, false, c.reason || 'error: failed to store event'], c.name);
      await relay.linesSince(linesBefore, `[WARNING] ${c.line}`);
    }
    // None of them was stored.
    client.send(['REQ', 'all', {}]);
    assert.deepEqual(await client.untilEose('all'), [['EOSE', 'all']]);
  });
});

test('control characters hashed as JSON writes them: accepted, served back verifiable, exported and imported', async () => {
  const event = signed(alice, { content: 'bell\u0001 unit\u001f del\u007f\n"q"', tags: [['t', 'x\u0002'], ['p', bob.pubkey]] });
  assert.ok(verifyEvent(structuredClone(event)));
  await withRelay({}, async (relay) => {
    const client = await relay.connect();
    client.send(['EVENT', event]);
    assert.deepEqual(await client.next(), ['OK', event.id, true, '']);
    client.send(['REQ', 'ctl', { ids: [event.id] }]);
    const [served, eose] = await client.untilEose('ctl');
    assert.deepEqual(eose, ['EOSE', 'ctl']);
    assert.deepEqual(served, ['EVENT', 'ctl', event]);
    assert.ok(verifyEvent(served[2]), 'the event as served verifies');

    const exported = await runAdmin(['export'], { cwd: relay.dir });
    assert.equal(exported.code, 0, exported.stderr);
    assert.deepEqual(JSON.parse(exported.stdout), event);
    const dir = makeWorkdir();
    try {
      const imported = await runAdmin(['import'], { cwd: dir, input: exported.stdout });
      assert.equal(imported.stdout, 'read 1, stored 1, duplicate 0, invalid 0, refused 0\n', imported.stderr);
      const again = await runAdmin(['export'], { cwd: dir });
      assert.equal(again.stdout, exported.stdout);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

test('events numbers in exponent form are accepted as the integers clients sign', async () => {
  await withRelay({}, async (relay) => {
    const client = await relay.connect();
    const event = signed(alice, { created_at: 1700000000 });
    const text = JSON.stringify(['EVENT', event]).replace('"created_at":1700000000', '"created_at":1.7e9');
    client.send(text);
    assert.deepEqual(await client.next(), ['OK', event.id, true, '']);
  });
});

test('malformed messages are dropped without a reply and the connection stays open', async () => {
  await withRelay({}, async (relay) => {
    const client = await relay.connect();
    const noId = signed(alice);
    delete noId.id;
    const before = relay.lines().length;
    await expectDropped(client, ['EVENT', noId]);
    await relay.linesSince(before, '[WARNING] Invalid event - no ID');
    for (const message of [
      ['EVENT', 'a string'],
      ['EVENT'],
      ['event', signed(alice)],
      ['req', 'x', {}],
      ['close', 'x'],
      ['REQ', 5, {}],
      ['REQ'],
      [],
      [5, 'x'],
      { EVENT: 1 },
      42,
      'just a string',
      ['UNKNOWN', 'x'],
    ]) {
      await expectDropped(client, message);
    }
    const handlerLines = relay.lines().filter((l) => l.includes('Handling EVENT message'));
    assert.equal(handlerLines.length, 1, 'only the event without id reached the handler');
  });
});

test('REQ: lookup by a stored id, two elements, long and empty ids; CLOSE is logged only', async () => {
  await withRelay({}, async (relay) => {
    const client = await relay.connect();
    const event = signed(alice);
    client.send(['EVENT', event]);
    await client.next();
    const before = relay.lines().length;
    client.send(['REQ', 'by-id', [{ ids: [event.id] }]]);
    const got = await client.untilEose('by-id');
    assert.deepEqual(got.at(-1), ['EOSE', 'by-id']);
    const lines = await relay.linesSince(before, 'Found event for subscription');
    assert.ok(lines.indexOf('[INFO] Handling REQ message') < lines.indexOf('[SUCCESS] Found event for subscription'));
    assert.ok(lines.includes('[SUCCESS] Found event for subscription'));

    client.send(['REQ', 'two']);
    assert.deepEqual(await client.next(), ['EOSE', 'two']);
    // Subscription ids are 1 to 64 characters (NIP-01).
    const longest = 'L'.repeat(64);
    client.send(['REQ', longest, {}]);
    assert.deepEqual((await client.untilEose(longest)).at(-1), ['EOSE', longest]);
    for (const id of ['L'.repeat(65), '']) {
      client.send(['REQ', id, {}]);
      assert.deepEqual(await client.next(), ['CLOSED', id, 'invalid: subscription id must be 1 to 64 characters']);
    }

    const closeBefore = relay.lines().length;
    await expectDropped(client, ['CLOSE', 'two']);
    await expectDropped(client, ['CLOSE']);
    await relay.waitForLog('Subscription closed', 5000, 2);
    assert.equal(relay.lines().slice(closeBefore).filter((l) => l === '[INFO] Subscription closed').length, 2);
  });
});
