// Writes judged by the web of trust (follow lists of the roots, to depth 1 or 2) and by proof of
// work for the keys outside it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import './lib/webcrypto.js';
import { finalizeEvent, getEventHash } from 'nostr-tools';
import { getPow } from 'nostr-tools/nip13';
import { metric, relayInfo, sleep, withRelay } from './lib/relay.js';
import { newKey, now, signed } from './lib/events.js';
import { publish, publishVerdict } from './lib/messages.js';

// An event of key whose id has at least bits leading zero bits, its nonce tag committing to
// target (bits unless told otherwise).
function mined(key, bits, { target = bits, kind = 1, content = `mined ${Math.random()}` } = {}) {
  const created_at = now();
  const nonce = ['nonce', '0', String(target)];
  const template = { kind, content, created_at, tags: [nonce], pubkey: key.pubkey };
  for (let n = 1; ; n++) {
    nonce[1] = String(n);
    if (getPow(getEventHash(template)) >= bits) break;
  }
  return JSON.parse(JSON.stringify(finalizeEvent({ kind, content, created_at, tags: [nonce] }, key.secret)));
}

const note = (key) => signed(key, { content: `note ${Math.random()}` });

// Publishes fresh notes of key until the relay's verdict is what want says (the set is computed
// in the background), or fails after a few seconds with the last verdict.
async function untilVerdict(client, key, want) {
  let verdict;
  for (const deadline = Date.now() + 8000; Date.now() < deadline; await sleep(100)) {
    verdict = await publishVerdict(client, note(key));
    if (want(verdict)) return verdict;
  }
  assert.fail(`last verdict for ${key.pubkey.slice(0, 8)}: ${verdict}`);
}

test('proof of work: the floor, the committed target, and the information document', async () => {
  await withRelay({ toml: '[policy]\nmin_pow = 12\n[metrics]\nenabled = true\n' }, async (relay) => {
    const info = await relayInfo(relay.port);
    assert.equal(info.limitation.min_pow_difficulty, 12);
    assert.equal(info.limitation.restricted_writes, true);
    assert.ok(info.supported_nips.includes(13));
    const client = await relay.connect();
    const key = newKey();
    assert.match(await publishVerdict(client, note(key)), /^pow: difficulty \d+ is less than 12$/);
    assert.equal(await publishVerdict(client, mined(key, 12)), 'ok');
    // Work that happens to reach the floor while aiming lower proves nothing.
    assert.match(await publishVerdict(client, mined(key, 12, { target: 4 })), /^pow: committed target 4 is less than 12/);
    assert.match(await publishVerdict(client, mined(key, 12, { target: 'lots' })), /^pow: the nonce tag's target is not/);
    assert.equal(await metric(relay.port, 'pellmire_events_refused_total{reason="pow"}'), 3);
    client.close();
  });
});

for (const depth of [1, 2]) {
  test(`web of trust at depth ${depth}: a follow added and removed changes who may write`, async () => {
    const root = newKey(), friend = newKey(), friendOfFriend = newKey(), stranger = newKey();
    const toml = `[trust]\nroots = ["${root.pubkey}"]\ndepth = ${depth}\nwrites = "trusted"\n[metrics]\nenabled = true\n`;
    await withRelay({ toml }, async (relay) => {
      const client = await relay.connect();
      assert.equal(await publishVerdict(client, note(root)), 'ok');
      assert.match(await publishVerdict(client, note(friend)), /^restricted: .*web of trust/);
      const follows = (keys, created_at) =>
        signed(root, { kind: 3, content: '', created_at, tags: keys.map((k) => ['p', k.pubkey]) });
      assert.equal(await publishVerdict(client, follows([friend], now() - 10)), 'ok');
      await untilVerdict(client, friend, (v) => v === 'ok');
      // The friend's own list reaches one step further at depth 2 only.
      assert.equal(await publishVerdict(client, signed(friend, { kind: 3, content: '', tags: [['p', friendOfFriend.pubkey], ['p', 'zz']] })), 'ok');
      if (depth === 2) await untilVerdict(client, friendOfFriend, (v) => v === 'ok');
      else {
        await sleep(300);
        assert.match(await publishVerdict(client, note(friendOfFriend)), /^restricted:/);
      }
      assert.match(await publishVerdict(client, note(stranger)), /^restricted:/);
      // A request to vanish is followed from anyone.
      assert.equal(await publishVerdict(client, signed(stranger, { kind: 62, content: '', tags: [['relay', 'ALL_RELAYS']] })), 'ok');
      assert.equal(await metric(relay.port, 'pellmire_trusted_keys'), depth === 2 ? 3 : 2);
      // The root unfollows: the friend, and what came through the friend, write no more.
      assert.equal(await publishVerdict(client, follows([], now())), 'ok');
      await untilVerdict(client, friend, (v) => v.startsWith('restricted:'));
      assert.match(await publishVerdict(client, note(friendOfFriend)), /^restricted:/);
      assert.ok((await metric(relay.port, 'pellmire_events_refused_total{reason="untrusted"}')) >= 3);
      client.close();
    });
  });
}

test('trusted-or-pow: outsiders write with enough work, the trusted without', async () => {
  const root = newKey(), stranger = newKey();
  const toml = `[policy]\nmin_pow = 10\n[trust]\nroots = ["${root.pubkey}"]\nwrites = "trusted-or-pow"\n`;
  await withRelay({ toml }, async (relay) => {
    const client = await relay.connect();
    assert.equal(await publishVerdict(client, note(root)), 'ok');
    assert.match(await publishVerdict(client, note(stranger)), /^pow: /);
    assert.equal(await publishVerdict(client, mined(stranger, 10)), 'ok');
    client.close();
  });
});
