// Relay semantics: replaceable, addressable and ephemeral kinds, deletion requests, expiration,
// COUNT, and the relay information document.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { withRelay, sleep } from './lib/relay.js';
import { newKey, now, signed } from './lib/events.js';
import { publish, query } from './lib/messages.js';

const alice = newKey();
const bob = newKey();

test('replaceable and addressable kinds keep only the newest version, lower id on a tie', async () => {
  await withRelay({}, async (relay) => {
    const c = await relay.connect();
    for (const { kind, tags, name } of [
      { kind: 0, tags: [], name: 'replaceable' },
      { kind: 10002, tags: [], name: 'replaceable 10002' },
      { kind: 30023, tags: [['d', 'article']], name: 'addressable' },
    ]) {
      const t = 1700000000;
      const old = signed(alice, { kind, tags, created_at: t, content: 'old' });
      const newer = signed(alice, { kind, tags, created_at: t + 10, content: 'new' });
      assert.deepEqual(await publish(c, old), ['OK', old.id, true, ''], name);
      assert.deepEqual(await publish(c, newer), ['OK', newer.id, true, ''], name);
      assert.deepEqual(await query(c, { kinds: [kind], authors: [alice.pubkey] }), [newer.id], name);
      // Older than the one kept: refused, in the other direction.
      const older = signed(alice, { kind, tags, created_at: t + 5, content: 'older' });
      assert.deepEqual(await publish(c, older), ['OK', older.id, false, 'duplicate: have a newer event'], name);
      // Same time: the lower id wins, whichever arrives first.
      const tie = [1, 2, 3, 4].map((i) => signed(alice, { kind, tags, created_at: t + 10, content: `tie${i}` }));
      for (const e of tie) await publish(c, e);
      const lowest = [newer, ...tie].map((e) => e.id).sort()[0];
      assert.deepEqual(await query(c, { kinds: [kind], authors: [alice.pubkey] }), [lowest], name);
    }
    // Addressable versions are per `d` value; an absent `d` counts as "".
    const other = signed(alice, { kind: 30023, tags: [['d', 'other']], content: 'x' });
    const noD = signed(alice, { kind: 30023, tags: [], content: 'no d' });
    const emptyD = signed(alice, { kind: 30023, tags: [['d', '']], content: 'empty d', created_at: now() + 1 });
    for (const e of [other, noD, emptyD]) assert.equal((await publish(c, e))[2], true);
    const kept = await query(c, { kinds: [30023], authors: [alice.pubkey] });
    assert.equal(kept.length, 3);
    assert.ok(kept.includes(other.id) && kept.includes(emptyD.id) && !kept.includes(noD.id));
    // The address comes from the first `d` tag that has a value, on both sides of the comparison.
    const odd = signed(alice, { kind: 30001, tags: [['d'], ['d', 'x']], created_at: 1700000000 });
    const next = signed(alice, { kind: 30001, tags: [['d', 'x']], created_at: 1700000001 });
    await publish(c, odd);
    await publish(c, next);
    assert.deepEqual(await query(c, { kinds: [30001] }), [next.id]);
    // Kind 41 is regular now: both stay.
    const a41 = signed(alice, { kind: 41, created_at: 1700000000 });
    const b41 = signed(alice, { kind: 41, created_at: 1700000001 });
    await publish(c, a41);
    await publish(c, b41);
    assert.equal((await query(c, { kinds: [41] })).length, 2);
  });
});

test('an ephemeral event reaches a live subscriber and is not stored', async () => {
  await withRelay({}, async (relay) => {
    const listener = await relay.connect();
    const writer = await relay.connect();
    listener.send(['REQ', 'eph', { kinds: [20001] }]);
    await listener.untilEose('eph');
    const e = signed(alice, { kind: 20001, content: 'typing' });
    assert.deepEqual(await publish(writer, e), ['OK', e.id, true, '']);
    assert.deepEqual((await listener.next((m) => m[0] === 'EVENT'))[2].id, e.id);
    assert.deepEqual(await query(writer, { kinds: [20001] }), []);
  });
});

test('deletion requests by e and a tags delete only the author\'s events, which stay deleted', async () => {
  await withRelay({}, async (relay) => {
    const c = await relay.connect();
    const note = signed(alice, { content: 'to delete' });
    const bobsNote = signed(bob, { content: 'not alice\'s' });
    const article = signed(alice, { kind: 30023, tags: [['d', 'post']], created_at: now() - 10 });
    for (const e of [note, bobsNote, article]) await publish(c, e);

    // Someone else's request deletes nothing.
    const forged = signed(bob, { kind: 5, tags: [['e', note.id], ['a', `30023:${alice.pubkey}:post`]] });
    assert.equal((await publish(c, forged))[2], true);
    assert.deepEqual((await query(c, { ids: [note.id, article.id] })).sort(), [note.id, article.id].sort());

    const request5 = signed(alice, {
      kind: 5,
      tags: [['e', note.id], ['e', bobsNote.id], ['a', `30023:${alice.pubkey}:post`], ['k', '1']],
    });
    assert.deepEqual(await publish(c, request5), ['OK', request5.id, true, '']);
    assert.deepEqual(await query(c, { ids: [note.id, article.id] }), []);
    assert.deepEqual(await query(c, { ids: [bobsNote.id] }), [bobsNote.id]);
    assert.deepEqual(await query(c, { kinds: [5], authors: [alice.pubkey] }), [request5.id]);

    assert.deepEqual(await publish(c, note), ['OK', note.id, false, 'blocked: deleted by its author']);
    assert.deepEqual(await publish(c, article), ['OK', article.id, false, 'blocked: deleted by its author']);
    // A version newer than the request is a new event at that address.
    const newer = signed(alice, { kind: 30023, tags: [['d', 'post']], created_at: now() + 5 });
    assert.deepEqual(await publish(c, newer), ['OK', newer.id, true, '']);

    // A deletion request is never deleted by another.
    const undo = signed(alice, { kind: 5, tags: [['e', request5.id]] });
    await publish(c, undo);
    assert.deepEqual(await query(c, { ids: [request5.id] }), [request5.id]);
  });
});

test('expired events are refused, and one that expires while stored stops being served', async () => {
  await withRelay({}, async (relay) => {
    const c = await relay.connect();
    const past = signed(alice, { tags: [['expiration', String(now() - 1)]] });
    assert.deepEqual(await publish(c, past), ['OK', past.id, false, 'invalid: event has expired']);
    const soon = signed(alice, { tags: [['expiration', String(now() + 2)]] });
    const lasting = signed(alice, { tags: [['expiration', String(now() + 3600)]] });
    await publish(c, soon);
    await publish(c, lasting);
    assert.deepEqual((await query(c, { authors: [alice.pubkey] })).sort(), [soon.id, lasting.id].sort());
    await sleep(3100);
    assert.deepEqual(await query(c, { authors: [alice.pubkey] }), [lasting.id]);
    c.send(['COUNT', 'n', { authors: [alice.pubkey] }]);
    assert.deepEqual(await c.next(), ['COUNT', 'n', { count: 1 }]);
  });
});

test('COUNT with one and several filters, both forms, and its refusal', async () => {
  await withRelay({}, async (relay) => {
    const c = await relay.connect();
    for (const e of [signed(alice, { kind: 1 }), signed(alice, { kind: 7 }), signed(bob, { kind: 1 })]) await publish(c, e);
    c.send(['COUNT', 'one', { kinds: [1] }]);
    assert.deepEqual(await c.next(), ['COUNT', 'one', { count: 2 }]);
    c.send(['COUNT', 'two', { kinds: [1] }, { authors: [alice.pubkey] }]);
    assert.deepEqual(await c.next(), ['COUNT', 'two', { count: 3 }]);
    c.send(['COUNT', 'arr', [{ kinds: [7] }, { kinds: [1], limit: 1 }]]);
    assert.deepEqual(await c.next(), ['COUNT', 'arr', { count: 3 }]);
    c.send(['COUNT', 'many', ...Array.from({ length: 201 }, () => ({}))]);
    assert.deepEqual(await c.next(), ['CLOSED', 'many', 'invalid: too many filters']);
  });
});

test('an event with more than 2000 tags is refused', async () => {
  await withRelay({}, async (relay) => {
    const c = await relay.connect();
    const e = signed(alice, { tags: Array.from({ length: 2001 }, (_, i) => ['t', `x${i}`]) });
    assert.deepEqual(await publish(c, e), ['OK', e.id, false, 'invalid: too many tags']);
    const ok = signed(alice, { tags: Array.from({ length: 2000 }, (_, i) => ['t', `x${i}`]) });
    assert.deepEqual(await publish(c, ok), ['OK', ok.id, true, '']);
  });
});

test('by default an event dated over 15 minutes ahead is refused', async () => {
  await withRelay({}, async (relay) => {
    const c = await relay.connect();
    const now = Math.floor(Date.now() / 1000);
    const soon = signed(alice, { created_at: now + 600 });
    assert.deepEqual(await publish(c, soon), ['OK', soon.id, true, '']);
    const later = signed(alice, { created_at: now + 3600 });
    assert.deepEqual(await publish(c, later), ['OK', later.id, false, 'invalid: created_at out of range']);
  });
});

function http(port, { method = 'GET', path = '/', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, method, path, headers }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

test('the relay information document, its CORS headers, the preflight and the plain page', async () => {
  await withRelay({}, async (relay) => {
    const doc = await http(relay.port, { headers: { Accept: 'application/nostr+json' } });
    assert.equal(doc.status, 200);
    assert.match(doc.headers['content-type'], /^application\/nostr\+json/);
    for (const h of ['access-control-allow-origin', 'access-control-allow-headers', 'access-control-allow-methods']) {
      assert.ok(doc.headers[h], h);
    }
    const info = JSON.parse(doc.body);
    assert.deepEqual(info.supported_nips, [1, 9, 11, 17, 40, 42, 43, 45, 50, 59, 62, 70, 77]);
    assert.equal(typeof info.name, 'string');
    assert.match(info.version, /^\d+\.\d+\.\d+$/);
    assert.deepEqual(info.limitation, {
      max_message_length: 131072,
      max_subscriptions: 200,
      max_filters: 200,
      max_limit: 500,
      max_subid_length: 64,
      default_limit: 500,
      max_event_tags: 2000,
      created_at_upper_limit: 900,
      auth_required: false,
      restricted_writes: false,
      max_negentropy_sessions: 4,
      max_negentropy_items: 1000000,
      negentropy_frame_size: 1000000,
    });

    const preflight = await http(relay.port, {
      method: 'OPTIONS',
      headers: { Origin: 'https://client.example', 'Access-Control-Request-Method': 'GET' },
    });
    assert.ok(preflight.status === 204 || preflight.status === 200);
    assert.equal(preflight.headers['access-control-allow-origin'], '*');
    assert.match(preflight.headers['access-control-allow-methods'], /GET/);

    const page = await http(relay.port);
    assert.equal(page.status, 200);
    assert.match(page.headers['content-type'], /^text\/html/);
    assert.match(page.body, /Nostr relay/);
    assert.match(page.body, /ws:\/\//);

    // The Accept header is a list of media ranges with parameters, in any case; HEAD gets GET's
    // headers without the body.
    const accepts = [
      ['APPLICATION/Nostr+JSON', true],
      ['text/html;q=0.9, application/nostr+json; charset=utf-8', true],
      ['application/nostr+jsonx', false],
      ['text/html', false],
    ];
    for (const [accept, document] of accepts) {
      const r = await http(relay.port, { headers: { Accept: accept } });
      assert.equal(r.headers['content-type'].startsWith('application/nostr+json'), document, accept);
    }
    const head = await http(relay.port, { method: 'HEAD', headers: { Accept: 'application/nostr+json' } });
    assert.equal(head.status, 200);
    assert.equal(head.body, '');
    assert.equal(Number(head.headers['content-length']), Buffer.byteLength(doc.body));

    // The WebSocket side still works after plain HTTP on the same port.
    const c = await relay.connect();
    c.send(['REQ', 'x', { ids: [] }]);
    assert.deepEqual(await c.next(), ['EOSE', 'x']);
  });
});
