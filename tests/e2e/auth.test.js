// Authentication (AUTH with events made by nostr-tools' nip42 helper), the policy on it, protected
// events and private kinds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makeAuthEvent } from 'nostr-tools/nip42';
import { relayInfo, withRelay } from './lib/relay.js';
import { newKey, now, signed } from './lib/events.js';
import { publish, query } from './lib/messages.js';

const alice = newKey();
const bob = newKey();
const carol = newKey();

async function challengeOf(client) {
  return (await client.next((m) => m[0] === 'AUTH'))[1];
}

// Sends an AUTH event made by the nip42 helper (changed by `edit`) and returns its OK.
async function authenticate(client, key, challenge, url, edit = (e) => e) {
  const template = edit(makeAuthEvent(url, challenge));
  const event = signed(key, template);
  client.send(['AUTH', event]);
  return client.next((m) => m[0] === 'OK' && m[1] === event.id);
}

test('AUTH: each faulty event is refused with its reason, a good one authenticates', async () => {
  await withRelay({ toml: '[policy]\nauth_required = "writes"\n' }, async (relay) => {
    const c = await relay.connect();
    const challenge = await challengeOf(c);
    const url = relay.url;
    const cases = [
      { name: 'bad signature', edit: (e) => e, tamper: (e) => ({ ...e, sig: e.sig.replace(/^./, (x) => (x === '0' ? '1' : '0')) }), reason: /^invalid: bad signature/ },
      { name: 'wrong challenge', edit: (e) => ({ ...e, tags: [['relay', url], ['challenge', 'not-it']] }), reason: /^invalid: the challenge/ },
      { name: 'wrong relay', edit: (e) => ({ ...e, tags: [['relay', 'wss://other.example'], ['challenge', challenge]] }), reason: /^invalid: the relay tag/ },
      { name: 'stale created_at', edit: (e) => ({ ...e, created_at: now() - 3600 }), reason: /^invalid: created_at/ },
      { name: 'wrong kind', edit: (e) => ({ ...e, kind: 1 }), reason: /^invalid: an authentication event is of kind 22242/ },
      { name: 'no challenge tag', edit: (e) => ({ ...e, tags: [['relay', url]] }), reason: /^invalid: no challenge tag/ },
    ];
    for (const { name, edit, tamper, reason } of cases) {
      let event = signed(alice, edit(makeAuthEvent(url, challenge)));
      if (tamper) event = tamper(event);
      c.send(['AUTH', event]);
      const ok = await c.next((m) => m[0] === 'OK' && m[1] === event.id);
      assert.equal(ok[2], false, name);
      assert.match(ok[3], reason, name);
    }
    // Still unauthenticated: writes are refused.
    const note = signed(alice, { content: 'before' });
    assert.deepEqual(await publish(c, note), ['OK', note.id, false, 'auth-required: this relay takes events from authenticated users only']);
    // The URL as clients write it: a trailing slash and an upper-case scheme make no difference.
    assert.deepEqual((await authenticate(c, alice, challenge, url.replace('ws://', 'WS://') + '/')).slice(2), [true, '']);
    assert.equal((await publish(c, note))[2], true);
    // A second pubkey on the same connection; an AUTH sent as an EVENT is refused.
    assert.equal((await authenticate(c, bob, challenge, url))[2], true);
    const asEvent = signed(bob, makeAuthEvent(url, challenge));
    assert.equal((await publish(c, asEvent))[3], 'invalid: an authentication event is sent with AUTH');
    // Another connection has another challenge: this one's does not authenticate there.
    const d = await relay.connect();
    const other = await challengeOf(d);
    assert.notEqual(other, challenge);
    assert.match((await authenticate(d, alice, challenge, url))[3], /^invalid: the challenge/);
  });
});

test('AUTH against a configured public URL: scheme, host, port and path are compared normalised', async () => {
  await withRelay({ toml: '[network]\npublic_url = "wss://Relay.Example.org/nostr"\n' }, async (relay) => {
    const c = await relay.connect();
    // No challenge until something needs one: a protected event asks for it.
    const note = signed(alice, { tags: [['-']] });
    assert.deepEqual(await publish(c, note), ['OK', note.id, false, 'auth-required: this event may only be published by its author']);
    const challenge = await challengeOf(c);
    assert.match((await authenticate(c, alice, challenge, relay.url))[3], /^invalid: the relay tag/);
    assert.match((await authenticate(c, alice, challenge, 'ws://relay.example.org/nostr'))[3], /^invalid: the relay tag/);
    assert.equal((await authenticate(c, alice, challenge, 'wss://relay.example.org:443/nostr/'))[2], true);
  });
});

test('protected events: refused without AUTH, restricted for another pubkey, taken from their author; embedding reposts refused', async () => {
  await withRelay({}, async (relay) => {
    const c = await relay.connect();
    const note = signed(alice, { content: 'members only', tags: [['-']] });
    assert.deepEqual(await publish(c, note), ['OK', note.id, false, 'auth-required: this event may only be published by its author']);
    const challenge = await challengeOf(c);
    assert.equal((await authenticate(c, bob, challenge, relay.url))[2], true);
    assert.deepEqual(await publish(c, note), ['OK', note.id, false, 'restricted: this event may only be published by its author']);
    assert.equal((await authenticate(c, alice, challenge, relay.url))[2], true);
    assert.deepEqual(await publish(c, note), ['OK', note.id, true, '']);
    for (const kind of [6, 16]) {
      const repost = signed(bob, { kind, content: JSON.stringify(note), tags: [['e', note.id], ['p', alice.pubkey]] });
      assert.deepEqual(await publish(c, repost), ['OK', repost.id, false, 'blocked: a repost may not embed a protected event']);
    }
    const plain = signed(bob, { kind: 6, content: '', tags: [['e', note.id]] });
    assert.equal((await publish(c, plain))[2], true);
  });
});

test('auth_required reads and pubkey_allow on the authenticated pubkey', async () => {
  const toml = `[policy]\nauth_required = "all"\npubkey_allow = ["${alice.pubkey}"]\npubkey_allow_checks = "authenticated"\n`;
  await withRelay({ toml }, async (relay) => {
    const c = await relay.connect();
    const challenge = await challengeOf(c);
    const closed = await query(c, { kinds: [1] });
    assert.deepEqual(closed.slice(0, 1).concat(closed.slice(2)), ['CLOSED', 'auth-required: this relay serves authenticated users only']);
    c.send(['COUNT', 'n', { kinds: [1] }]);
    assert.deepEqual(await c.next((m) => m[1] === 'n'), ['CLOSED', 'n', 'auth-required: this relay serves authenticated users only']);
    // Authenticated as a pubkey the list leaves out: restricted, for reads and writes alike.
    assert.equal((await authenticate(c, bob, challenge, relay.url))[2], true);
    assert.equal((await query(c, { kinds: [1] }))[2], 'restricted: the authenticated pubkey may not read here');
    const byCarol = signed(carol, { content: 'relayed by a member' });
    assert.equal((await publish(c, byCarol))[3], 'restricted: the authenticated pubkey may not publish here');
    // Once a listed pubkey authenticated, the same REQ is served and any author's event is taken.
    assert.equal((await authenticate(c, alice, challenge, relay.url))[2], true);
    assert.equal((await publish(c, byCarol))[2], true);
    assert.deepEqual(await query(c, { kinds: [1] }), [byCarol.id]);
    const info = await relayInfo(relay.port);
    assert.equal(info.limitation.auth_required, true);
    assert.equal(info.limitation.restricted_writes, true);
  });
});

test('private kinds reach their author and p-tagged pubkeys only: stored, live and counted', async () => {
  await withRelay({}, async (relay) => {
    const writer = await relay.connect();
    const dm = signed(alice, { kind: 4, content: 'secret', tags: [['p', bob.pubkey]] });
    const note = signed(carol, { content: 'public' });
    for (const e of [dm, note]) assert.equal((await publish(writer, e))[2], true);

    // Unauthenticated: a request of private kinds alone is refused with the challenge before it;
    // a wider one is answered without them.
    const anon = await relay.connect();
    const closed = await query(anon, { kinds: [4] });
    assert.equal(closed[0], 'CLOSED');
    assert.match(closed[2], /^auth-required: /);
    assert.equal(typeof (await challengeOf(anon)), 'string');
    assert.deepEqual(await query(anon, {}), [note.id]);
    anon.send(['NEG-OPEN', 'n', { kinds: [4] }, '61']);
    assert.match((await anon.next((m) => m[0] === 'NEG-ERR'))[2], /^auth-required: /);
    anon.send(['COUNT', 'c', {}]);
    assert.deepEqual(await anon.next((m) => m[1] === 'c'), ['COUNT', 'c', { count: 1 }]);

    const readers = {};
    for (const [name, key] of [['author', alice], ['p', bob], ['stranger', carol]]) {
      const c = await relay.connect();
      const sub = `probe${Math.random()}`;
      c.send(['REQ', sub, { kinds: [4] }]); // asks for the challenge
      await c.next((m) => m[1] === sub && m[0] === 'CLOSED');
      assert.equal((await authenticate(c, key, await challengeOf(c), relay.url))[2], true);
      readers[name] = c;
    }
    const expected = { author: [dm.id], p: [dm.id], stranger: [] };
    for (const [name, c] of Object.entries(readers)) {
      assert.deepEqual(await query(c, { kinds: [4] }), expected[name], name);
      assert.deepEqual(await query(c, { authors: [alice.pubkey] }), expected[name], name);
      c.send(['COUNT', 'c', { kinds: [4, 1] }]);
      assert.deepEqual(await c.next((m) => m[1] === 'c'), ['COUNT', 'c', { count: 1 + expected[name].length }], name);
    }

    // Live: a gift wrap to bob, then a public note that everyone sees after it.
    const all = { ...readers, anon };
    for (const c of Object.values(all)) {
      c.send(['REQ', 'live', { kinds: [1, 1059], since: now() + 1 }]);
      await c.next((m) => m[1] === 'live' && m[0] === 'EOSE');
    }
    const wrap = signed(alice, { kind: 1059, content: 'sealed', tags: [['p', bob.pubkey]], created_at: now() + 2 });
    const marker = signed(carol, { content: 'after the wrap', created_at: now() + 2 });
    for (const e of [wrap, marker]) assert.equal((await publish(writer, e))[2], true);
    const sees = { author: true, p: true, stranger: false, anon: false };
    for (const [name, c] of Object.entries(all)) {
      const got = [];
      for (;;) {
        const m = await c.next((x) => x[1] === 'live' && x[0] === 'EVENT');
        if (m[2].id === marker.id) break;
        got.push(m[2].id);
      }
      assert.deepEqual(got, sees[name] ? [wrap.id] : [], name);
    }
  });
});

test('a request to vanish naming this relay deletes its author\'s events and gift wraps to them, and keeps them out', async () => {
  await withRelay({ toml: `[policy]\npubkey_block = ["${alice.pubkey}"]\n` }, async (relay) => {
    const c = await relay.connect();
    const t = now();
    const notes = [signed(bob, { content: 'one', created_at: t - 20 }), signed(bob, { kind: 5, tags: [['e', 'f'.repeat(64)]], created_at: t - 10 })];
    const wrap = signed(carol, { kind: 1059, content: 'sealed', tags: [['p', bob.pubkey]], created_at: t - 30 });
    const carols = signed(carol, { content: 'stays', created_at: t - 20 });
    for (const e of [...notes, wrap, carols]) assert.equal((await publish(c, e))[2], true);

    const elsewhere = signed(bob, { kind: 62, tags: [['relay', 'wss://other.example']], created_at: t - 5 });
    assert.deepEqual(await publish(c, elsewhere), ['OK', elsewhere.id, false, 'invalid: a request to vanish must name this relay in a relay tag']);
    const request = signed(bob, { kind: 62, content: 'forget me', tags: [['relay', relay.url + '/']], created_at: t - 5 });
    assert.deepEqual(await publish(c, request), ['OK', request.id, true, '']);
    // Followed also for an author the policy blocks.
    const global = signed(alice, { kind: 62, tags: [['relay', 'ALL_RELAYS']] });
    assert.equal((await publish(c, global))[2], true);

    let left;
    do left = await query(c, { authors: [bob.pubkey] });
    while (left.length > 1);
    assert.deepEqual(left, [request.id]);
    assert.deepEqual(await query(c, { authors: [carol.pubkey], kinds: [1] }), [carols.id]);
    for (const again of [notes[0], wrap]) assert.deepEqual(await publish(c, again), ['OK', again.id, false, 'blocked: its author asked to vanish']);
    // A deletion request cannot undo it; what is newer than the request is taken.
    const undo = signed(bob, { kind: 5, tags: [['e', request.id]] });
    assert.equal((await publish(c, undo))[2], true);
    assert.deepEqual(await query(c, { kinds: [62], authors: [bob.pubkey] }), [request.id]);
  });
});
