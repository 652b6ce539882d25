// NIP-01 queries and live subscriptions: through nostr-tools' own relay client, in exact frames,
// and against a brute-force matcher on generated data.
import './lib/webcrypto.js'; // before nostr-tools
import { test } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { withRelay, sleep } from './lib/relay.js';
import { newKey, signed } from './lib/events.js';
import { publishAccepted } from './lib/messages.js';

useWebSocketImplementation(WebSocket);

const alice = newKey();
const bob = newKey();

const eventsOf = (messages) => messages.filter((m) => m[0] === 'EVENT').map((m) => m[2]);

test('nostr-tools client: publish, stored events then EOSE, live events, close', async () => {
  await withRelay({}, async (relay) => {
    const writer = await Relay.connect(relay.url);
    const reader = await Relay.connect(relay.url);
    const first = signed(alice, { content: 'stored', tags: [['t', 'pellmire']] });
    await writer.publish(first);

    const received = [];
    let eose = false;
    const sub = reader.subscribe([{ kinds: [1], '#t': ['pellmire'] }], {
      onevent: (e) => received.push({ e, afterEose: eose }),
      oneose: () => (eose = true),
    });
    while (!eose) await sleep(10);
    assert.deepEqual(received.map((r) => r.e.id), [first.id]);

    const live = signed(bob, { content: 'live', tags: [['t', 'pellmire']] });
    const other = signed(bob, { content: 'not matching', tags: [['t', 'other']] });
    await writer.publish(other);
    await writer.publish(live);
    while (received.length < 2) await sleep(10);
    assert.deepEqual(JSON.parse(JSON.stringify(received[1])), { e: live, afterEose: true });

    sub.close();
    await sleep(100);
    await writer.publish(signed(alice, { content: 'after close', tags: [['t', 'pellmire']] }));
    await sleep(300);
    assert.equal(received.length, 2);
    writer.close();
    reader.close();
  });
});

test('both REQ forms, order with ties, per-filter limits without duplicates', async () => {
  await withRelay({}, async (relay) => {
    const client = await relay.connect();
    const t = 1700000000;
    const events = [
      signed(alice, { created_at: t + 3, content: 'a3' }),
      signed(alice, { created_at: t + 1, content: 'a1' }),
      signed(bob, { created_at: t + 2, content: 'b2' }),
      signed(bob, { created_at: t + 2, content: 'b2 tie' }),
      signed(bob, { created_at: t, kind: 7, content: '+' }),
    ];
    await publishAccepted(client, events);
    const byTimeThenId = [...events].sort((x, y) => y.created_at - x.created_at || (x.id < y.id ? -1 : 1));

    client.send(['REQ', 'objects', { kinds: [1, 7] }]);
    assert.deepEqual(eventsOf(await client.untilEose('objects')), byTimeThenId);
    client.send(['REQ', 'array', [{ kinds: [1, 7] }]]);
    assert.deepEqual(eventsOf(await client.untilEose('array')), byTimeThenId);

    // Each filter gives at most its limit; an event matching both comes once.
    client.send(['REQ', 'limits', { authors: [alice.pubkey], limit: 1 }, { kinds: [1], limit: 2 }, 'not a filter']);
    const got = eventsOf(await client.untilEose('limits'));
    const expected = [events[0], ...byTimeThenId.filter((e) => e.kind === 1).slice(0, 2)];
    const unique = [...new Map(expected.map((e) => [e.id, e])).values()].sort(
      (x, y) => y.created_at - x.created_at || (x.id < y.id ? -1 : 1),
    );
    assert.deepEqual(got, unique);

    // Exact frame of a stored event: compact.
    client.send(['REQ', 'raw', { ids: [events[4].id] }]);
    await client.untilEose('raw');
    client.send(['REQ', 'raw2', { ids: [events[4].id] }]);
    const raw = await new Promise((r) => client.ws.once('message', (d) => r(d.toString())));
    const e = events[4];
    const ordered = { id: e.id, pubkey: e.pubkey, created_at: e.created_at, kind: e.kind, tags: e.tags, content: e.content, sig: e.sig };
    assert.equal(raw, `["EVENT","raw2",${JSON.stringify(ordered)}]`);
  });
});

test('a REQ with an open id replaces it; CLOSE ends it; limits give CLOSED', async () => {
  await withRelay({}, async (relay) => {
    const client = await relay.connect();
    const writer = await relay.connect();
    client.send(['REQ', 's', { authors: [alice.pubkey] }]);
    await client.untilEose('s');
    client.send(['REQ', 's', { authors: [bob.pubkey] }]);
    await client.untilEose('s');
    const fromAlice = signed(alice);
    const fromBob = signed(bob);
    await publishAccepted(writer, [fromAlice, fromBob]);
    const live = await client.next((m) => m[0] === 'EVENT');
    assert.deepEqual(live, ['EVENT', 's', fromBob]);

    client.send(['CLOSE', 's']);
    await relay.waitForLog('Subscription closed');
    await publishAccepted(writer, [signed(bob)]);
    await client.quiet(300);
    assert.equal(client.messages.filter((m) => m[0] === 'EVENT').length, 0);

    const filters = Array.from({ length: 201 }, () => ({ kinds: [1] }));
    client.send(['REQ', 'many', ...filters]);
    assert.deepEqual(await client.next(), ['CLOSED', 'many', 'invalid: too many filters']);
    client.send(['REQ', 'many-array', filters]);
    assert.deepEqual(await client.next(), ['CLOSED', 'many-array', 'invalid: too many filters']);

    for (let i = 0; i < 200; i++) client.send(['REQ', `sub${i}`, { ids: [] }]);
    for (let i = 0; i < 200; i++) await client.next((m) => m[0] === 'EOSE' && m[1] === `sub${i}`);
    client.send(['REQ', 'one-too-many', { ids: [] }]);
    assert.deepEqual(await client.next(), ['CLOSED', 'one-too-many', 'error: too many subscriptions']);
    // Replacing an open one is still allowed at the limit.
    client.send(['REQ', 'sub7', { ids: [] }]);
    assert.deepEqual(await client.next(), ['EOSE', 'sub7']);
  });
});

// ---- Randomized comparison with a brute-force matcher -----------------------------------------

function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let x = s;
    x = Math.imul(x ^ (x >>> 15), x | 1);
    x ^= x + Math.imul(x ^ (x >>> 7), x | 61);
    return ((x ^ (x >>> 14)) >>> 0) / 4294967296;
  };
}

function matches(filter, e) {
  if (filter.ids && !filter.ids.includes(e.id)) return false;
  if (filter.authors && !filter.authors.includes(e.pubkey)) return false;
  if (filter.kinds && !filter.kinds.includes(e.kind)) return false;
  if (filter.since !== undefined && e.created_at < filter.since) return false;
  if (filter.until !== undefined && e.created_at > filter.until) return false;
  for (const [key, values] of Object.entries(filter)) {
    if (!key.startsWith('#')) continue;
    const name = key.slice(1);
    if (!e.tags.some((t) => t[0] === name && values.includes(t[1]))) return false;
  }
  return true;
}

const newestFirst = (x, y) => y.created_at - x.created_at || (x.id < y.id ? -1 : x.id > y.id ? 1 : 0);

function bruteForce(filters, events) {
  const chosen = new Map();
  for (const f of filters) {
    const hits = events.filter((e) => matches(f, e)).sort(newestFirst).slice(0, f.limit ?? 500);
    for (const e of hits) chosen.set(e.id, e);
  }
  return [...chosen.values()].sort(newestFirst);
}

test('randomized: stored answers and live delivery equal a brute-force matcher', async () => {
  const seed = Number(process.env.PELLMIRE_TEST_SEED || 20261222);
  const random = rng(seed);
  const pick = (list) => list[Math.floor(random() * list.length)];
  const keys = Array.from({ length: 20 }, () => newKey());
  const kinds = [1, 7, 1111, 6, 42];
  const topics = ['nostr', 'relay', 'c++', 'test', 'zap'];
  const base = 1700000000;
  const made = [];
  const makeEvent = () => {
    const tags = [];
    if (made.length && random() < 0.4) tags.push(['e', pick(made).id]);
    if (random() < 0.4) tags.push(['p', pick(keys).pubkey]);
    if (random() < 0.5) tags.push(['t', pick(topics)]);
    const e = signed(pick(keys), {
      kind: pick(kinds),
      created_at: base + Math.floor(random() * 500),
      content: `n${made.length}`,
      tags,
    });
    made.push(e);
    return e;
  };
  const randomFilter = () => {
    const f = {};
    if (random() < 0.15) f.ids = Array.from({ length: 1 + Math.floor(random() * 5) }, () => pick(made).id);
    if (random() < 0.4) f.authors = Array.from({ length: 1 + Math.floor(random() * 4) }, () => pick(keys).pubkey);
    if (random() < 0.4) f.kinds = Array.from({ length: 1 + Math.floor(random() * 2) }, () => pick(kinds));
    if (random() < 0.2) f['#e'] = [pick(made).id];
    if (random() < 0.2) f['#p'] = [pick(keys).pubkey, pick(keys).pubkey];
    if (random() < 0.3) f['#t'] = [pick(topics)];
    if (random() < 0.3) f.since = base + Math.floor(random() * 400);
    if (random() < 0.3) f.until = base + 100 + Math.floor(random() * 400);
    if (random() < 0.5) f.limit = 1 + Math.floor(random() * 60);
    return f;
  };

  const stored = Array.from({ length: 2000 }, makeEvent);
  await withRelay({}, async (relay) => {
    const writer = await relay.connect();
    await publishAccepted(writer, stored);

    const reader = await relay.connect();
    for (let i = 0; i < 300; i++) {
      const filters = Array.from({ length: 1 + Math.floor(random() * 3) }, randomFilter);
      reader.send(['REQ', `q${i}`, ...filters]);
      const got = eventsOf(await reader.untilEose(`q${i}`));
      assert.deepEqual(
        got.map((e) => e.id),
        bruteForce(filters, stored).map((e) => e.id),
        `seed ${seed}, query ${i}: ${JSON.stringify(filters)}`,
      );
      reader.send(['CLOSE', `q${i}`]);
    }

    // Live: subscriptions opened now see exactly the later events they match, limit ignored.
    const watcher = await relay.connect();
    const subs = Array.from({ length: 100 }, () => [randomFilter(), randomFilter()]);
    subs.forEach((filters, i) => watcher.send(['REQ', `live${i}`, ...filters.map((f) => ({ ...f, since: base + 1000 }))]));
    for (let i = 0; i < subs.length; i++) await watcher.next((m) => m[0] === 'EOSE' && m[1] === `live${i}`);
    const fresh = [];
    for (let i = 0; i < 300; i++) {
      const e = signed(pick(keys), {
        kind: pick(kinds),
        created_at: base + 1000 + Math.floor(random() * 100),
        content: `live${i}`,
        tags: random() < 0.5 ? [['t', pick(topics)]] : [['p', pick(keys).pubkey]],
      });
      fresh.push(e);
    }
    await publishAccepted(writer, fresh);
    await watcher.quiet(500);
    subs.forEach((filters, i) => {
      const expected = fresh.filter((e) => filters.some((f) => matches({ ...f, since: base + 1000, limit: undefined }, e)));
      const got = watcher.messages.filter((m) => m[0] === 'EVENT' && m[1] === `live${i}`).map((m) => m[2].id);
      assert.deepEqual(got, expected.map((e) => e.id), `seed ${seed}, live subscription ${i}: ${JSON.stringify(filters)}`);
    });
  });
});

test('an answer too large for the unsent-bytes cap ends early with EOSE instead of a cut-off', async () => {
  await withRelay({}, async (relay) => {
    const writer = await relay.connect();
    const big = 'x'.repeat(120000);
    const events = Array.from({ length: 45 }, (_, i) => signed(alice, { content: `${i}${big}`, created_at: 1700000000 + i }));
    await publishAccepted(writer, events);
    const reader = await relay.connect();
    reader.send(['REQ', 'big', { authors: [alice.pubkey] }]);
    const got = eventsOf(await reader.untilEose('big', 20000));
    assert.ok(got.length > 20 && got.length < 45, `got ${got.length}`);
    assert.deepEqual(got.map((e) => e.id), [...events].reverse().slice(0, got.length).map((e) => e.id));
    await relay.waitForLog('Answer cut short: too many bytes for one REQ');
    reader.send(['REQ', 'after', { ids: [] }]);
    assert.deepEqual(await reader.next(), ['EOSE', 'after']);
  });
});
