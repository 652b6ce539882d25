// Clients that ask the relay to hold too much, or send what it must refuse: past its budget a
// request is CLOSED or the connection waits to be read, never cut off, and the relay stays small;
// refusals and acceptances hold while the store is busy, and through a stop.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { withRelay, startRelay, makeWorkdir, memoryKiB, metric, sampleMemory, sanitizerBuild, sleep, within } from './lib/relay.js';
import { isOkFor, publish as publishWithin, storedIds } from './lib/messages.js';
import { RawClient, text } from './lib/raw.js';
import { rows } from './lib/admin.js';
import { newKey, signed, signedMany } from './lib/events.js';

const IN_FILTER = 'invalid: too many values in a filter';
const HELD = 'invalid: too many values held in subscriptions';
const BYTES = 'invalid: too many bytes held in subscriptions';
const RELAY_BYTES = 'invalid: the relay holds too many subscription bytes; try again later';
const SUBID = 'invalid: subscription id must be 1 to 64 characters';
const MiB = 1024; // memoryKiB counts KiB

const alice = newKey();
const bob = newKey();
// Under the load these tests make, answers take longer than the helpers' default wait.
const publish = (client, event) => publishWithin(client, event, 30000);
const query = (client, ...filters) => storedIds(client, filters, 30000);
const hexes = (n) => {
  const bytes = randomBytes(32 * n).toString('hex');
  return Array.from({ length: n }, (_, i) => bytes.slice(64 * i, 64 * (i + 1)));
};

// The first EOSE or CLOSED of each of subs.
async function firstReplies(client, subs, timeoutMs) {
  const wanted = new Set(subs);
  const replies = new Map();
  while (replies.size < wanted.size) {
    const m = await client.next(() => true, timeoutMs);
    if ((m[0] === 'EOSE' || m[0] === 'CLOSED') && wanted.has(m[1]) && !replies.has(m[1])) replies.set(m[1], m);
  }
  return replies;
}

async function metricBecomes(port, name, value, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    if ((last = await metric(port, name)) === value) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(last, value, name);
}

// Sends every event at once and waits for all their OKs; returns them by id.
async function publishAll(client, events, timeoutMs = 120000) {
  events.forEach((e) => client.send(['EVENT', e]));
  const oks = new Map();
  while (oks.size < events.length) {
    const m = await client.next((x) => x[0] === 'OK', timeoutMs);
    oks.set(m[1], m);
  }
  return oks;
}

test('REQs past a connection\'s value budget are CLOSED, and three connections at it keep the relay small', { timeout: 180000 }, async (t) => {
  // 1,900 authors a REQ, in two filters under the per-filter bound: 10 REQs hold 19,000 of the
  // 20,000 values a connection may hold, an 11th would pass it.
  const req = (sub) => ['REQ', sub, { authors: hexes(950) }, { authors: hexes(950) }];
  const subs = Array.from({ length: 200 }, (_, i) => `s${i}`);
  // Unbounded, the 600 REQs hold 1.1 million values: some 500 MiB, as measured before the bound;
  // bounded, 57,000 values take some 25 MiB.
  const boundKiB = (sanitizerBuild() ? 512 : 100) * MiB;
  await withRelay({}, async (relay) => {
    const start = memoryKiB(relay.proc.pid);
    const clients = [];
    for (let c = 0; c < 3; c++) {
      const client = await relay.connect();
      clients.push(client);
      subs.forEach((sub) => client.send(req(sub)));
      const replies = await firstReplies(client, subs, 60000);
      subs.forEach((sub, i) => assert.deepEqual(replies.get(sub), i < 10 ? ['EOSE', sub] : ['CLOSED', sub, HELD], `connection ${c}, ${sub}`));
    }
    const first = clients[0];
    // The subscription a REQ replaces does not count against it; one closed frees its values.
    first.send(req('s0'));
    assert.deepEqual(await first.next((m) => m[1] === 's0', 10000), ['EOSE', 's0']);
    first.send(['CLOSE', 's1']);
    first.send(req('after-close'));
    assert.deepEqual(await first.next((m) => m[1] === 'after-close', 10000), ['EOSE', 'after-close']);
    first.send(req('still-full'));
    assert.deepEqual(await first.next((m) => m[1] === 'still-full', 10000), ['CLOSED', 'still-full', HELD]);

    const end = memoryKiB(relay.proc.pid);
    const figure = `relay VmRSS ${start.rss} -> ${end.rss} KiB (heap ${start.anon} -> ${end.anon} KiB) after 600 REQs of 1,900 values`;
    t.diagnostic(figure);
    assert.ok(end.rss - start.rss < boundKiB, figure);
  });
});

test('REQs past a connection\'s byte budget are CLOSED: long tag values hold no more than the 8 MiB it may', { timeout: 180000 }, async (t) => {
  // 200 REQs of 100 tag values of 1,250 characters, each just under the 128 KiB message bound:
  // within every value bound, they held some 54 MB a connection. Counted at some 270 KB a REQ,
  // at most 31 fit in 8 MiB.
  const CAP = 8 * 1024 * 1024;
  const words = (s) => Array.from({ length: 100 }, (_, i) => `${s}.${i}.`.padEnd(1250, 'w'));
  const subs = Array.from({ length: 200 }, (_, i) => `s${i}`);
  // AddressSanitizer keeps up to 256 MiB of freed memory in quarantine: the messages' parses.
  const boundKiB = (sanitizerBuild() ? 512 : 24) * MiB;
  await withRelay({ toml: '[metrics]\nenabled = true\n' }, async (relay) => {
    const start = memoryKiB(relay.proc.pid);
    const client = await relay.connect();
    subs.forEach((sub) => client.send(['REQ', sub, { '#t': words(sub) }]));
    const replies = await firstReplies(client, subs, 60000);
    const open = subs.filter((sub) => replies.get(sub)[0] === 'EOSE');
    subs.forEach((sub) => {
      if (!open.includes(sub)) assert.deepEqual(replies.get(sub), ['CLOSED', sub, BYTES], sub);
    });
    // REQs are refused while the reads of earlier ones still hold their filters, so a few fewer
    // than fit may be open; never more.
    assert.ok(open.length >= 20 && open.length <= 31, `${open.length} open`);
    const held = await metric(relay.port, 'pellmire_subscription_bytes');
    assert.ok(held > 0 && held <= CAP, `${held} bytes held`);
    const end = memoryKiB(relay.proc.pid);
    const figure = `relay VmRSS ${start.rss} -> ${end.rss} KiB (heap ${start.anon} -> ${end.anon} KiB) with one connection ` +
      `at its byte budget (${open.length} REQs of 100 tag values of 1,250 characters, ${held} bytes counted)`;
    t.diagnostic(figure);
    assert.ok(end.rss - start.rss < boundKiB, figure);
    // Given back when the connection goes, and never counted twice.
    await client.close();
    await metricBecomes(relay.port, 'pellmire_subscription_bytes', 0);
  });
});

test('past the relay-wide byte budget a REQ from any connection is CLOSED until another closes', async () => {
  // 4,000 characters of tag value count some 8.5 KB: two such REQs fit in 20,000 bytes, not three.
  const toml = '[metrics]\nenabled = true\n[limits]\nmax_subscription_bytes = 12000\nmax_subscription_bytes_total = 20000\n';
  const filter = (s) => ({ '#t': [s.padEnd(4000, 'x')] });
  await withRelay({ toml }, async (relay) => {
    const [a, b, c] = await Promise.all([relay.connect(), relay.connect(), relay.connect()]);
    const steps = [
      { client: a, message: ['REQ', 'a1', filter('a1')], reply: ['EOSE', 'a1'] },
      { client: a, message: ['REQ', 'a2', filter('a2')], reply: ['CLOSED', 'a2', BYTES] },
      { client: b, message: ['REQ', 'b1', filter('b1')], reply: ['EOSE', 'b1'] },
      { client: c, message: ['REQ', 'c1', filter('c1')], reply: ['CLOSED', 'c1', RELAY_BYTES] },
      { client: c, message: ['COUNT', 'c2', filter('c2')], reply: ['CLOSED', 'c2', RELAY_BYTES] },
      { client: a, message: ['REQ', 'a1', filter('a1 again')], reply: ['EOSE', 'a1'] }, // replaces a1
      { client: a, message: ['CLOSE', 'a1'] },
      // Answered after the CLOSE before it: the CLOSE has freed a1's bytes before c asks. Messages
      // of different connections that arrive together are handled in no set order.
      { client: a, message: ['COUNT', 'after-close', { kinds: [1] }], reply: ['COUNT', 'after-close', { count: 0 }] },
      { client: c, message: ['REQ', 'c1', filter('c1')], reply: ['EOSE', 'c1'] },
    ];
    for (const s of steps) {
      s.client.send(s.message);
      if (s.reply) assert.deepEqual(await s.client.next((m) => m[1] === s.message[1]), s.reply, s.message[1]);
    }
    b.send(['CLOSE', 'b1']);
    c.send(['CLOSE', 'c1']);
    await metricBecomes(relay.port, 'pellmire_subscription_bytes', 0);
  });
});

test('a filter with too many values, and an empty or too long subscription id, are CLOSED', async () => {
  const authors = hexes(1000);
  const range = (n) => Array.from({ length: n }, (_, i) => i);
  const words = (n) => Array.from({ length: n }, (_, i) => `w${i}`);
  // Values of every list member count together: 300 + 300 + 200 + 100 + 100 = 1,000.
  const mixed = (extra) => ({ ids: hexes(300), authors: hexes(300), kinds: range(200), '#e': hexes(100), '#t': words(100 + extra) });
  const cases = [
    { name: '1,001 authors', message: ['REQ', 'a1001', { authors: [...authors, hexes(1)[0]] }], reply: ['CLOSED', 'a1001', IN_FILTER] },
    { name: '1,000 authors', message: ['REQ', 'a1000', { authors }], reply: ['EOSE', 'a1000'] },
    { name: '1,001 across members', message: ['REQ', 'm1001', mixed(1)], reply: ['CLOSED', 'm1001', IN_FILTER] },
    { name: '1,000 across members', message: ['REQ', 'm1000', mixed(0)], reply: ['EOSE', 'm1000'] },
    { name: 'a repeated value counts once', message: ['REQ', 'dup', { authors: [...authors, authors[0]] }], reply: ['EOSE', 'dup'] },
    { name: 'in the second filter', message: ['REQ', 'second', { kinds: [1] }, { authors: [...authors, hexes(1)[0]] }], reply: ['CLOSED', 'second', IN_FILTER] },
    { name: 'COUNT with 1,001 values', message: ['COUNT', 'c1001', { kinds: range(1001) }], reply: ['CLOSED', 'c1001', IN_FILTER] },
    { name: 'empty id', message: ['REQ', '', { kinds: [1] }], reply: ['CLOSED', '', SUBID] },
    { name: '65-character id', message: ['REQ', 'x'.repeat(65), { kinds: [1] }], reply: ['CLOSED', 'x'.repeat(65), SUBID] },
    { name: '64-character id', message: ['REQ', 'x'.repeat(64), { kinds: [1] }], reply: ['EOSE', 'x'.repeat(64)] },
    // Characters, not bytes: 64 of two bytes each are 128 bytes.
    { name: '64 two-byte characters', message: ['REQ', 'é'.repeat(64), { kinds: [1] }], reply: ['EOSE', 'é'.repeat(64)] },
    { name: '65 two-byte characters', message: ['REQ', 'é'.repeat(65), { kinds: [1] }], reply: ['CLOSED', 'é'.repeat(65), SUBID] },
    { name: 'COUNT with a 65-character id', message: ['COUNT', 'y'.repeat(65), { kinds: [1] }], reply: ['CLOSED', 'y'.repeat(65), SUBID] },
  ];
  await withRelay({}, async (relay) => {
    const client = await relay.connect();
    for (const c of cases) {
      client.send(c.message);
      assert.deepEqual(await client.next((m) => m[1] === c.message[1]), c.reply, c.name);
    }
  });
});

test('three large REQs in one write: each ends with EOSE and the reader is never cut off', { timeout: 180000 }, async () => {
  // 15 MB stored; each answer alone is over half the 8 MiB unsent-bytes cap, so the three together
  // would pass it if each were queued whole.
  const events = await signedMany(alice, Array.from({ length: 300 }, (_, i) => ({ content: `${i} `.padEnd(50 * 1024, 'x'), tags: [['t', 'big']] })));
  const stored = new Set(events.map((e) => e.id));
  // No read-time budget: on a loaded machine 200 ms can pass before a 15 MB answer's first row,
  // and this test is about sending the answers, not about cutting reads short.
  await withRelay({ toml: '[limits]\nmax_query_ms = 0\n' }, async (relay) => {
    const publisher = await relay.connect();
    const oks = await publishAll(publisher, events);
    assert.ok([...oks.values()].every((m) => m[2] === true), 'every large event is stored');

    const reader = await RawClient.upgrade(relay.port);
    const subs = ['big-1', 'big-2', 'big-3'];
    reader.write(Buffer.concat(subs.map((sub) => text(['REQ', sub, { '#t': ['big'], limit: 500 }]))));
    // Only the small frames are decoded while waiting: the answers come to some 45 MB.
    const eoses = () => reader.frames().filter((f) => f.opcode === 0x1 && f.payload.length < 100 && f.payload.toString().startsWith('["EOSE"')).length;
    await reader.waitFor(() => eoses() === subs.length || reader.ended, 120000, 'three EOSE');
    reader.write(text(['REQ', 'after', { ids: [events[0].id] }]));
    await reader.waitFor(() => eoses() === subs.length + 1 || reader.ended, 30000, 'the EOSE of a REQ after them');
    assert.equal(reader.ended, false, 'the reader was cut off');

    const messages = reader.messages();
    for (const sub of subs) {
      const ids = messages.filter((m) => m[0] === 'EVENT' && m[1] === sub).map((m) => m[2].id);
      assert.equal(new Set(ids).size, ids.length, `${sub}: an event twice`);
      assert.ok(ids.every((id) => stored.has(id)), `${sub}: an event never stored`);
      const eose = messages.findIndex((m) => m[0] === 'EOSE' && m[1] === sub);
      assert.ok(eose >= 0, `${sub}: no EOSE`);
      assert.ok(!messages.slice(eose).some((m) => m[0] === 'EVENT' && m[1] === sub), `${sub}: a stored event after its EOSE`);
    }
    assert.ok(messages.some((m) => m[0] === 'EVENT' && m[1] === 'big-1'), 'the first REQ got no events');
    reader.destroy();
  });
});

test('15,000 events sent without waiting: each answered, the publisher never cut off, the relay\'s heap bounded', { timeout: 300000 }, async (t) => {
  // 16 KB each, 240 MB in all. A relay that read them faster than it stores would hold each one
  // at least twice (its text and its parse), some 480 MB by the time it caught up; one that stops
  // reading a connection at 1,000 events in flight holds about 50 MB of them beside its 64 MiB
  // page cache. AddressSanitizer keeps up to 256 MiB of freed memory in quarantine.
  const boundKiB = (sanitizerBuild() ? 1024 : 256) * MiB;
  const events = await signedMany(bob, Array.from({ length: 15000 }, (_, i) => ({ content: `${i} `.padEnd(16 * 1024, 'y') })));
  await withRelay({}, async (relay) => {
    const client = await relay.connect();
    const memory = sampleMemory(relay.proc.pid);
    const oks = await publishAll(client, events, 240000);
    const peak = memory.stop();
    assert.equal(client.ws.readyState, client.ws.OPEN, 'the publisher was cut off');
    const refused = [...oks.values()].filter((m) => m[2] !== true);
    assert.deepEqual(refused, [], 'every event is accepted');
    assert.deepEqual([...oks.keys()].sort(), events.map((e) => e.id).sort());
    const hwm = memoryKiB(relay.proc.pid).hwm;
    const figure = `relay heap ${memory.start.anon} -> peak ${peak.anon} KiB; VmHWM ${hwm} KiB (VmRSS counts the database's mapped pages)`;
    t.diagnostic(figure);
    assert.ok(peak.anon - memory.start.anon < boundKiB, figure);
  });
});

test('a REQ refused for its filters ends the open subscription of its id', async () => {
  const cases = [
    { name: 'too many filters', filters: Array.from({ length: 201 }, () => ({ kinds: [1] })), reason: 'invalid: too many filters' },
    { name: 'too many values in a filter', filters: [{ kinds: [1], authors: hexes(1001) }], reason: IN_FILTER },
  ];
  await withRelay({}, async (relay) => {
    const listener = await relay.connect();
    const writer = await relay.connect();
    for (const c of cases) {
      const tag = ['t', `old-${c.name}`];
      listener.send(['REQ', c.name, { '#t': [tag[1]] }]);
      await listener.untilEose(c.name);
      listener.send(['REQ', c.name, ...c.filters]);
      assert.deepEqual(await listener.next((m) => m[1] === c.name), ['CLOSED', c.name, c.reason], c.name);
      // A second subscription with the old filters shows when the event has been delivered.
      const probe = `probe ${c.name}`;
      listener.send(['REQ', probe, { '#t': [tag[1]] }]);
      await listener.untilEose(probe);
      const event = signed(alice, { tags: [tag] });
      assert.deepEqual(await publish(writer, event), ['OK', event.id, true, '']);
      await listener.next((m) => m[0] === 'EVENT' && m[1] === probe, 10000);
      await listener.quiet(200);
      assert.deepEqual(listener.messages.filter((m) => m[1] === c.name), [], `${c.name}: the refused REQ's old subscription still delivers`);
    }
  });
});

test('hex in upper case, and a kind out of range, are refused and not stored; a block list is not passed by case', async () => {
  const blocked = newKey();
  const upper = (event, field) => ({ ...event, [field]: event[field].toUpperCase() });
  // Signed in lower case, then one field changed: the id covers the pubkey as the relay reads it,
  // so only a relay that reads hex without regard to case would find these valid.
  const originals = ['pubkey', 'id', 'sig'].map((field) => [field, signed(alice, { content: `upper ${field}` })]);
  const blockedOriginal = signed(blocked, { content: 'blocked author' });
  const cases = [
    ...originals.map(([field, event]) => ({ name: `${field} in upper case`, event: upper(event, field), reason: /^invalid: / })),
    { name: 'a blocked author\'s pubkey in upper case', event: upper(blockedOriginal, 'pubkey'), reason: /^(invalid|blocked): / },
    { name: 'kind 65536', event: signed(alice, { kind: 65536 }), reason: /^invalid: / },
    { name: 'kind -1', event: signed(alice, { kind: -1 }), reason: /^invalid: / },
  ];
  await withRelay({ toml: `[policy]\npubkey_block = ["${blocked.pubkey}"]\n` }, async (relay) => {
    const client = await relay.connect();
    for (const c of cases) {
      const reply = await publish(client, c.event);
      assert.equal(reply[2], false, `${c.name}: accepted`);
      assert.match(reply[3], c.reason, c.name);
    }
    const db = join(relay.dir, 'db', 'pellmire.db');
    assert.deepEqual(rows(db, 'SELECT id, pubkey FROM event'), [], 'a refused event was stored');
    // The refusals are not remembered against the ids: each original is judged on its own.
    for (const [field, event] of originals) assert.deepEqual(await publish(client, event), ['OK', event.id, true, ''], `the original of ${field}`);
    assert.deepEqual(await publish(client, blockedOriginal), ['OK', blockedOriginal.id, false, 'blocked: pubkey is blocked']);
    assert.equal(rows(db, 'SELECT COUNT(*) AS n FROM event')[0].n, originals.length);
  });
});

test('re-submitting a stored event never hides it from a query', { timeout: 120000 }, async () => {
  const x = signed(alice, { content: 'resubmitted' });
  await withRelay({}, async (relay) => {
    const [a, b, c] = [await relay.connect(), await relay.connect(), await relay.connect()];
    assert.deepEqual(await publish(a, x), ['OK', x.id, true, '']);
    let resubmitting = true;
    const resubmit = async () => {
      // 1,000 copies in windows of 50, so that the copies meet the queries in every state.
      for (let round = 0; round < 20; round++) {
        for (let i = 0; i < 50; i++) b.send(['EVENT', x]);
        for (let i = 0; i < 50; i++) assert.equal((await b.next((m) => m[0] === 'OK' && m[1] === x.id, 30000))[2], true, 'a copy refused');
      }
      resubmitting = false;
    };
    const queries = async () => {
      let asked = 0;
      for (; resubmitting || asked < 200; asked++) {
        const sub = `one-shot ${asked}`;
        c.send(['REQ', sub, { ids: [x.id] }]);
        const got = await c.untilEose(sub, 30000);
        assert.deepEqual(got.filter((m) => m[1] === sub).map((m) => m[0]), ['EVENT', 'EOSE'], `query ${asked} while copies arrive`);
        c.send(['CLOSE', sub]);
      }
    };
    await Promise.all([resubmit(), queries()]);
  });
});

test('a deletion request naming a deletion request has no effect, in either order', async () => {
  const orders = [
    { name: 'the request first', order: ['note', 'request', 'undo'] },
    { name: 'the undo first', order: ['note', 'undo', 'request'] },
  ];
  await withRelay({}, async (relay) => {
    const client = await relay.connect();
    for (const { name, order } of orders) {
      const note = signed(alice, { content: `to delete, ${name}` });
      const request = signed(alice, { kind: 5, content: name, tags: [['e', note.id]] });
      const undo = signed(alice, { kind: 5, content: `undo, ${name}`, tags: [['e', request.id]] });
      const events = { note, request, undo };
      for (const which of order) assert.deepEqual(await publish(client, events[which]), ['OK', events[which].id, true, ''], `${name}: ${which}`);
      assert.deepEqual((await query(client, { ids: [request.id, undo.id] })).sort(), [request.id, undo.id].sort(), `${name}: both requests stay`);
      assert.deepEqual(await query(client, { ids: [note.id] }), [], `${name}: the note is deleted`);
    }
  });
});

test('SIGTERM during a burst: exactly the events answered OK true are stored', { timeout: 120000 }, async (t) => {
  const events = await signedMany(alice, Array.from({ length: 2000 }, (_, i) => ({ content: `burst ${i}`, tags: [['t', 'stop']] })));
  const dir = makeWorkdir();
  let relay;
  try {
    relay = await startRelay({ dir });
    const client = await relay.connect();
    const accepted = new Set();
    let signalled = false;
    client.ws.on('message', (data) => {
      const m = JSON.parse(data.toString());
      if (m[0] === 'OK' && m[2] === true) accepted.add(m[1]);
      if (!signalled) {
        signalled = true;
        relay.proc.kill('SIGTERM');
      }
    });
    events.forEach((e) => client.send(['EVENT', e]));
    const exit = await within(relay.exited, 60000, null);
    assert.ok(exit, 'the relay did not stop within 60 s of SIGTERM');
    assert.equal(exit.code, 0, `exit ${JSON.stringify(exit)}`);
    await within(client.closed, 5000);
    const stored = rows(join(dir, 'db', 'pellmire.db'), 'SELECT id FROM event').map((r) => r.id);
    t.diagnostic(`${accepted.size} of ${events.length} answered OK true before the stop; ${stored.length} stored`);
    assert.deepEqual(stored.sort(), [...accepted].sort(), 'stored events and events answered OK true differ');
  } catch (err) {
    if (relay) console.error(`--- relay log (last lines) ---\n${relay.lines().slice(-40).join('\n')}\n--- stderr ---\n${relay.stderr}`);
    throw err;
  } finally {
    if (relay) {
      await relay.stop('SIGKILL');
      relay.cleanup();
    }
    rmSync(dir, { recursive: true, force: true });
  }
});

test('SIGTERM with a client that stopped reading ends within the drain\'s deadline; the events answered OK true are stored', { timeout: 120000 }, async (t) => {
  // 20 REQs for ten events of 30 KB each owe the stalled client some 6 MB: more than its socket's
  // buffers hold, less than the cap that would close it. The drain's deadlines (README): 10 s for
  // the store, then 3 s for the answers to be read; 2 s more for a slow machine.
  const deadlineMs = (10 + 3 + 2) * 1000;
  const large = await signedMany(bob, Array.from({ length: 100 }, () => ({ content: randomBytes(15 * 1024).toString('hex') })));
  const burst = await signedMany(alice, Array.from({ length: 1000 }, (_, i) => ({ content: `drain ${i}` })));
  const dir = makeWorkdir();
  let relay;
  let stalled;
  try {
    relay = await startRelay({ dir });
    const client = await relay.connect();
    large.forEach((e) => client.send(['EVENT', e]));
    for (const e of large) assert.equal((await client.next(isOkFor(e), 30000))[2], true);
    stalled = await RawClient.upgrade(relay.port);
    for (let i = 0; i < 20; i++) stalled.write(text(['REQ', `large-${i}`, { authors: [bob.pubkey], limit: 10 }]));
    await stalled.waitFor(() => stalled.length > 64 * 1024, 10000, 'the first answers');
    stalled.socket.pause();
    await sleep(500); // the rest of the answers wait in the relay

    const accepted = new Set();
    let signalledAt = 0;
    client.ws.on('message', (data) => {
      const m = JSON.parse(data.toString());
      if (m[0] === 'OK' && m[2] === true) accepted.add(m[1]);
      if (!signalledAt && m[0] === 'OK') {
        signalledAt = Date.now();
        relay.proc.kill('SIGTERM');
      }
    });
    burst.forEach((e) => client.send(['EVENT', e]));
    const exit = await within(relay.exited, 60000, null);
    const took = Date.now() - signalledAt;
    t.diagnostic(`exit ${took} ms after SIGTERM; ${accepted.size} of ${burst.length} answered OK true`);
    assert.ok(exit, 'the relay did not stop within 60 s of SIGTERM');
    assert.equal(exit.code, 0, `exit ${JSON.stringify(exit)}`);
    assert.ok(took < deadlineMs, `the relay took ${took} ms to stop`);
    await within(client.closed, 5000);
    const stored = rows(join(dir, 'db', 'pellmire.db'), 'SELECT id FROM event').map((r) => r.id);
    assert.deepEqual(stored.sort(), [...large.map((e) => e.id), ...accepted].sort(), 'stored events and events answered OK true differ');
  } catch (err) {
    if (relay) console.error(`--- relay log (last lines) ---\n${relay.lines().slice(-40).join('\n')}\n--- stderr ---\n${relay.stderr}`);
    throw err;
  } finally {
    stalled?.destroy();
    if (relay) {
      await relay.stop('SIGKILL');
      relay.cleanup();
    }
    rmSync(dir, { recursive: true, force: true });
  }
});

test('an event that expires while it waits behind a busy store is judged at its arrival', { timeout: 240000 }, async (t) => {
  // 8,000 events of 20 KB ahead of it, all let in flight at once: the store takes seconds over
  // them (about 2 s here), and the event expires 0.5 to 1.5 s after it is sent. The diagnostic
  // line says how long it waited: a store faster than the expiry leaves nothing tested.
  const burst = await signedMany(bob, Array.from({ length: 8000 }, (_, i) => ({ content: `${i} `.padEnd(20 * 1024, 'z') })));
  await withRelay({ toml: '[limits]\nmax_events_in_flight = 8000\n' }, async (relay) => {
    const burster = await relay.connect();
    const sender = await relay.connect();
    burst.forEach((e) => burster.send(['EVENT', e]));
    await burster.next((m) => m[0] === 'OK', 60000);
    const sentAt = Date.now();
    const expiration = Math.ceil((sentAt + 500) / 1000);
    const event = signed(alice, { content: 'short-lived', tags: [['expiration', String(expiration)]] });
    sender.send(['EVENT', event]);
    const reply = await sender.next((m) => m[0] === 'OK' && m[1] === event.id, 120000);
    const answeredAt = Date.now();
    const late = answeredAt - expiration * 1000;
    t.diagnostic(`answered ${answeredAt - sentAt} ms after it was sent, ${Math.abs(late)} ms ${late >= 0 ? 'after' : 'before'} it expired`);
    assert.deepEqual(reply, ['OK', event.id, true, '']);
    let answered = 1;
    while (answered < burst.length) {
      await burster.next((m) => m[0] === 'OK', 120000);
      answered++;
    }
  });
});
