// The management API: JSON-RPC over HTTP POST, authorized by NIP-98 events of the configured
// administrators, changing the same lists as pellmire-admin.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import './lib/webcrypto.js';
import { finalizeEvent } from 'nostr-tools';
import { getToken } from 'nostr-tools/nip98';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';
import { relayInfo, withRelay, startRelay } from './lib/relay.js';
import { e2eStore } from './lib/postgresql.js';
import { newKey, now, signed } from './lib/events.js';
import { publishVerdict } from './lib/messages.js';

const admin = newKey();
const stranger = newKey();
const alice = newKey();
const publicUrl = 'wss://relay.example.org';
const toml = `[network]\npublic_url = "${publicUrl}"\n[admin]\npubkeys = ["${admin.pubkey}"]\n`;

function authorization(body, { key = admin, u = 'https://relay.example.org/', method = 'POST', payload, created_at = now(), kind = 27235, breakSig = false } = {}) {
  const tags = [['u', u], ['method', method]];
  if (payload !== null) tags.push(['payload', payload ?? bytesToHex(sha256(new TextEncoder().encode(body)))]);
  const event = finalizeEvent({ kind, tags, created_at, content: '' }, key.secret);
  if (breakSig) event.sig = (event.sig[0] === '0' ? '1' : '0') + event.sig.slice(1);
  return 'Nostr ' + Buffer.from(JSON.stringify(event)).toString('base64');
}

async function call(relay, method, params = [], auth) {
  const body = JSON.stringify({ method, params });
  const response = await fetch(`http://127.0.0.1:${relay.port}/`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/nostr+json+rpc', Authorization: auth === undefined ? authorization(body) : auth(body) },
    body,
  });
  const json = (response.headers.get('content-type') || '').startsWith('application/json');
  return { status: response.status, body: json ? await response.json() : await response.text() };
}

// On a connection of its own.
async function publish(relay, event) {
  const client = await relay.connect();
  const verdict = await publishVerdict(client, event);
  client.close();
  return verdict;
}

test('NIP-98 authorization: only a fresh, signed event of an administrator naming this POST and its body is obeyed', async () => {
  await withRelay({ toml }, async (relay) => {
    const cases = [
      ['nostr-tools token', (body) => null, 200],
      ['u of another relay', (body) => authorization(body, { u: 'https://other.example.org/' }), 401],
      ['method GET', (body) => authorization(body, { method: 'GET' }), 401],
      ['no payload tag', (body) => authorization(body, { payload: null }), 401],
      ['payload of another body', (body) => authorization(body, { payload: bytesToHex(sha256(new TextEncoder().encode('{}'))) }), 401],
      ['created two minutes ago', (body) => authorization(body, { created_at: now() - 120 }), 401],
      ['bad signature', (body) => authorization(body, { breakSig: true }), 401],
      ['kind 1', (body) => authorization(body, { kind: 1 }), 401],
      ['pubkey not an administrator', (body) => authorization(body, { key: stranger }), 401],
      ['no Authorization header', () => '', 401],
      ['the ws form and default port of the URL', (body) => authorization(body, { u: 'wss://RELAY.example.org:443' }), 200],
    ];
    for (const [name, make, status] of cases) {
      let auth = make;
      if (name === 'nostr-tools token') {
        const body = JSON.stringify({ method: 'supportedmethods', params: [] });
        const token = await getToken('https://relay.example.org/', 'POST', (e) => finalizeEvent(e, admin.secret), true, JSON.parse(body));
        auth = () => token;
      }
      const answer = await call(relay, 'supportedmethods', [], auth);
      assert.equal(answer.status, status, `${name}: ${JSON.stringify(answer.body)}`);
      if (status === 200) {
        for (const m of ['banpubkey', 'unbanpubkey', 'listbannedpubkeys', 'allowpubkey', 'unallowpubkey', 'listallowedpubkeys',
          'banevent', 'allowevent', 'listbannedevents', 'allowkind', 'disallowkind', 'listallowedkinds', 'blockip', 'unblockip',
          'listblockedips', 'changerelayname', 'changerelaydescription', 'changerelayicon'])
          assert.ok(answer.body.result.includes(m), `${name}: ${m} missing`);
      } else {
        assert.match(answer.body.error, /^unauthorized: /, name);
      }
    }
    // The same authorization of a change twice: the second is a replay.
    const body = JSON.stringify({ method: 'unbanpubkey', params: [alice.pubkey] });
    const once = authorization(body);
    assert.equal((await call(relay, 'unbanpubkey', [alice.pubkey], () => once)).status, 200);
    const replay = await call(relay, 'unbanpubkey', [alice.pubkey], () => once);
    assert.equal(replay.status, 401);
    assert.match(replay.body.error, /used already/);
    // Refused requests changed nothing.
    assert.equal((await call(relay, 'banpubkey', [alice.pubkey], (body) => authorization(body, { key: stranger }))).status, 401);
    assert.deepEqual((await call(relay, 'listbannedpubkeys')).body, { result: [], error: null });
    assert.equal((await call(relay, 'nosuchmethod')).status, 400);
    assert.equal((await call(relay, 'banpubkey', ['not hex'])).status, 400);
  });
});

test('bans and relay settings through the API take effect at once and outlive a restart', async () => {
  const relay = await startRelay({ toml });
  try {
    const spam = signed(alice, { content: 'spam' });
    assert.equal(await publish(relay, spam), 'ok');
    assert.deepEqual((await call(relay, 'banpubkey', [alice.pubkey, 'spam'])).body, { result: true, error: null });
    assert.equal(await publish(relay, signed(alice, { content: 'more' })), 'blocked: pubkey is blocked');
    assert.deepEqual((await call(relay, 'listbannedpubkeys')).body.result, [{ pubkey: alice.pubkey, reason: 'spam' }]);
    assert.deepEqual((await call(relay, 'allowkind', [1])).body.result, true);
    assert.deepEqual((await call(relay, 'listallowedkinds')).body.result, [1]);
    assert.deepEqual((await call(relay, 'blockip', ['192.0.2.0/24', 'test'])).body.result, true);
    assert.deepEqual((await call(relay, 'listblockedips')).body.result, [{ ip: '192.0.2.0/24', reason: 'test' }]);
    assert.equal((await call(relay, 'changerelayname', ['Moderated'])).status, 200);
    const info = (r) => relayInfo(r.port);
    assert.equal((await info(relay)).name, 'Moderated');
    assert.deepEqual((await info(relay)).supported_nips.slice(-2), [86, 98]);

    await relay.stop();
    const again = await startRelay({ dir: relay.dir, toml });
    try {
      assert.equal(await publish(again, signed(alice, { content: 'after restart' })), 'blocked: pubkey is blocked');
      assert.equal((await info(again)).name, 'Moderated');
      // The writer deleted the stored event of the banned author.
      const client = await again.connect();
      client.send(['REQ', 's', { ids: [spam.id] }]);
      assert.deepEqual(await client.untilEose('s'), [['EOSE', 's']]);
      client.close();
      assert.equal((await call(again, 'unbanpubkey', [alice.pubkey])).status, 200);
      assert.equal(await publish(again, signed(alice, { content: 'welcome back' })), 'ok');
    } finally {
      await again.stop();
      again.cleanup();
    }
  } finally {
    await relay.stop();
    relay.cleanup();
  }
});

// A lifted ban put back by replaying the ban's request: refused after a restart, and on
// PostgreSQL by another relay on the database too (an SQLite file takes one relay).
test('an authorization obeyed once is refused after a restart and by every relay on the database', async () => {
  const first = await startRelay({ toml });
  const started = [first];
  const replay = async (relay, auth) => {
    const answer = await call(relay, 'banpubkey', [alice.pubkey], () => auth);
    assert.equal(answer.status, 401, JSON.stringify(answer.body));
    assert.match(answer.body.error, /used already/);
    assert.deepEqual((await call(relay, 'listbannedpubkeys')).body.result, []);
  };
  try {
    const ban = authorization(JSON.stringify({ method: 'banpubkey', params: [alice.pubkey] }));
    assert.equal((await call(first, 'banpubkey', [alice.pubkey], () => ban)).status, 200);
    assert.equal((await call(first, 'unbanpubkey', [alice.pubkey])).status, 200);
    if (e2eStore === 'postgresql') {
      const second = await startRelay({ dir: first.dir, toml });
      started.push(second);
      await replay(second, ban);
    }
    await first.stop();
    const again = await startRelay({ dir: first.dir, toml });
    started.push(again);
    await replay(again, ban);
  } finally {
    for (const relay of started.reverse()) {
      await relay.stop();
      relay.cleanup();
    }
  }
});

test('without [admin] pubkeys the API is not there', async () => {
  await withRelay({ toml: `[network]\npublic_url = "${publicUrl}"\n` }, async (relay) => {
    const answer = await call(relay, 'banpubkey', [alice.pubkey]);
    assert.equal(answer.status, 404);
    assert.equal(await publish(relay, signed(alice)), 'ok');
  });
});
