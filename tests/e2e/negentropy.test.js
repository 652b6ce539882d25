// NIP-77 against the real binary, with nostr-tools' own negentropy implementation as the client.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { relayInfo, withRelay } from './lib/relay.js';
import { newKey, signedMany } from './lib/events.js';
import { publishAccepted } from './lib/messages.js';
// Not among the package's exports: loaded by path, from the pinned version.
import { Negentropy, NegentropyStorageVector } from './node_modules/nostr-tools/lib/esm/nip77.js';

const alice = newKey();
const base = 1700000000;
// Several events share each second, so that bounds need id prefixes.
const events = await signedMany(alice, Array.from({ length: 300 }, (_, i) => ({ content: `n${i}`, created_at: base + Math.floor(i / 4) })));

const info = (relay) => relayInfo(relay.port);

// Runs nostr-tools' client over the connection until it is done; returns what it found.
async function reconcile(client, sub, filter, local, frameSizeLimit = 60000, replies = []) {
  const storage = new NegentropyStorageVector();
  for (const e of local) storage.insert(e.created_at, e.id);
  storage.seal();
  const neg = new Negentropy(storage, frameSizeLimit);
  const have = [];
  const need = [];
  let rounds = 0;
  client.send(['NEG-OPEN', sub, filter, neg.initiate()]);
  for (;;) {
    const reply = await client.next((m) => (m[0] === 'NEG-MSG' || m[0] === 'NEG-ERR') && m[1] === sub);
    if (reply[0] === 'NEG-ERR') throw new Error(reply[2]);
    replies.push(reply[2]);
    rounds++;
    const next = neg.reconcile(reply[2], (id) => have.push(id), (id) => need.push(id));
    if (!next) break;
    client.send(['NEG-MSG', sub, next]);
  }
  client.send(['NEG-CLOSE', sub]);
  return { have: have.sort(), need: need.sort(), rounds };
}

test('an independent client learns what each side lacks, for the whole set and under a filter', async () => {
  await withRelay({}, async (relay) => {
    const doc = await info(relay);
    assert.ok(doc.supported_nips.includes(77));
    assert.equal(doc.limitation.negentropy_frame_size, 1000000);
    const client = await relay.connect();
    const stored = events.slice(0, 250);
    await publishAccepted(client, stored);
    const mine = events.slice(250); // never sent to the relay
    const local = [...events.slice(40, 250), ...mine];
    const ids = (list) => list.map((e) => e.id).sort();

    const whole = await reconcile(client, 'a', {}, local);
    assert.deepEqual(whole.need, ids(events.slice(0, 40)));
    assert.deepEqual(whole.have, ids(mine));

    // The filter bounds the relay's side: only what it matches counts as lacking.
    const since = base + 20;
    const part = await reconcile(client, 'b', { since, kinds: [1] }, local.filter((e) => e.created_at >= since));
    assert.deepEqual(part.need, ids(events.slice(0, 40).filter((e) => e.created_at >= since)));
    assert.deepEqual(part.have, ids(mine));

    const same = await reconcile(client, 'd', {}, stored);
    assert.deepEqual([same.have, same.need, same.rounds], [[], [], 1]);
  });
});

test('sessions past the limits, malformed messages and other versions are answered as the NIP says', async () => {
  const toml = '[limits]\nmax_negentropy_sessions = 2\nmax_negentropy_items = 100\n';
  await withRelay({ toml }, async (relay) => {
    const client = await relay.connect();
    await publishAccepted(client, events.slice(0, 120));
    const storage = new NegentropyStorageVector();
    storage.seal();
    const initial = new Negentropy(storage, 60000).initiate();
    const err = (sub) => client.next((m) => m[0] === 'NEG-ERR' && m[1] === sub);

    client.send(['NEG-OPEN', 'big', {}, initial]);
    assert.deepEqual(await err('big'), ['NEG-ERR', 'big', 'blocked: more than 100 events match this filter', 100]);

    client.send(['NEG-OPEN', 's1', { since: base + 10 }, initial]);
    client.send(['NEG-OPEN', 's2', { since: base + 10 }, initial]);
    client.send(['NEG-OPEN', 's3', { since: base + 10 }, initial]);
    assert.deepEqual(await err('s3'), ['NEG-ERR', 's3', 'blocked: too many open negentropy sessions']);
    assert.equal((await client.next((m) => m[0] === 'NEG-MSG' && m[1] === 's1'))[1], 's1');
    assert.equal((await client.next((m) => m[0] === 'NEG-MSG' && m[1] === 's2'))[1], 's2');
    // A closed session frees its place; a message to it is answered as closed.
    client.send(['NEG-CLOSE', 's1']);
    client.send(['NEG-MSG', 's1', '61']);
    assert.deepEqual(await err('s1'), ['NEG-ERR', 's1', 'closed: no open negentropy session of this id']);
    client.send(['NEG-OPEN', 's3', { since: base + 10 }, '62']);
    // Another version: the reply is the version byte the relay speaks.
    assert.deepEqual(await client.next((m) => m[1] === 's3'), ['NEG-MSG', 's3', '61']);
    client.send(['NEG-MSG', 's2', 'zz']);
    assert.deepEqual(await err('s2'), ['NEG-ERR', 's2', 'invalid: the message must be non-empty hex']);
    client.send(['NEG-MSG', 's3', '6100000003']);
    assert.match((await err('s3'))[2], /^invalid: /);
    // Everything ended: two new sessions fit again, and plain REQs still work beside them.
    client.send(['NEG-OPEN', 'x', { since: base + 20 }, initial]);
    client.send(['NEG-OPEN', 'y', { since: base + 20 }, initial]);
    client.send(['REQ', 'r', { ids: [events[0].id] }]);
    assert.equal((await client.next((m) => m[1] === 'x'))[0], 'NEG-MSG');
    assert.equal((await client.next((m) => m[1] === 'y'))[0], 'NEG-MSG');
    assert.equal((await client.next((m) => m[1] === 'r'))[0], 'EVENT');
  });
});

test('the keys all sessions hold together are capped across connections', async () => {
  await withRelay({ toml: '[limits]\nmax_negentropy_items_total = 150\n' }, async (relay) => {
    const first = await relay.connect();
    const second = await relay.connect();
    await publishAccepted(first, events.slice(0, 120));
    const storage = new NegentropyStorageVector();
    storage.seal();
    const initial = new Negentropy(storage, 60000).initiate();
    first.send(['NEG-OPEN', 'a', { since: base }, initial]);
    assert.equal((await first.next((m) => m[1] === 'a'))[0], 'NEG-MSG');
    second.send(['NEG-OPEN', 'b', { since: base + 1 }, initial]);
    assert.deepEqual(await second.next((m) => m[1] === 'b'), ['NEG-ERR', 'b', 'blocked: the relay holds too many negentropy sets; try again later']);
    // Closed, a session's keys no longer count.
    first.send(['NEG-CLOSE', 'a']);
    first.send(['REQ', 'r', { ids: [events[0].id] }]);
    await first.next((m) => m[0] === 'EOSE');
    second.send(['NEG-OPEN', 'b', { since: base + 1 }, initial]);
    assert.equal((await second.next((m) => m[1] === 'b'))[0], 'NEG-MSG');
  });
});

test('the relay keeps its messages within its frame size limit, over as many rounds as that takes', async () => {
  await withRelay({ toml: '[limits]\nnegentropy_frame_bytes = 4096\n' }, async (relay) => {
    assert.equal((await info(relay)).limitation.negentropy_frame_size, 4096);
    const client = await relay.connect();
    await publishAccepted(client, events.slice(0, 250)); // 8,000 bytes of ids
    const replies = [];
    const { need, rounds } = await reconcile(client, 'a', {}, [], 4096, replies);
    assert.deepEqual(need, events.slice(0, 250).map((e) => e.id).sort());
    assert.ok(rounds > 1);
    for (const reply of replies) assert.ok(reply.length <= 2 * 4096, `${reply.length} hex digits`);
    // A message over the limit is refused.
    client.send(['NEG-OPEN', 'b', {}, '61' + '00'.repeat(4096)]);
    assert.deepEqual(await client.next((m) => m[1] === 'b'), ['NEG-ERR', 'b', 'blocked: messages are limited to 4096 bytes']);
  });
});

test('a session opened right behind the client\'s own event sees it', async () => {
  await withRelay({}, async (relay) => {
    const client = await relay.connect();
    const known = [];
    for (const [i, event] of events.slice(0, 20).entries()) {
      client.send(['EVENT', event]);
      const round = await reconcile(client, `own${i}`, {}, known);
      assert.deepEqual(round.need, [event.id], `round ${i}`);
      assert.deepEqual(await client.next((m) => m[0] === 'OK' && m[1] === event.id), ['OK', event.id, true, '']);
      known.push(event);
    }
  });
});

test('where reads need AUTH, so does a session', async () => {
  await withRelay({ toml: '[policy]\nauth_required = "reads"\n' }, async (relay) => {
    const client = await relay.connect();
    client.send(['NEG-OPEN', 'a', {}, '61']);
    const reply = await client.next((m) => m[0] === 'NEG-ERR');
    assert.match(reply[2], /^auth-required: /);
    assert.ok(client.messages.some((m) => m[0] === 'AUTH'));
  });
});

test('with no sessions allowed NIP-77 is neither served nor advertised', async () => {
  await withRelay({ toml: '[limits]\nmax_negentropy_sessions = 0\n' }, async (relay) => {
    const doc = await info(relay);
    assert.ok(!doc.supported_nips.includes(77));
    assert.equal(doc.limitation.negentropy_frame_size, undefined);
    const client = await relay.connect();
    client.send(['NEG-OPEN', 'a', {}, '61']);
    assert.deepEqual(await client.next(), ['NEG-ERR', 'a', 'blocked: negentropy is not served here']);
  });
});
