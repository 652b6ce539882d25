// Gift wraps (kind 1059) under the inbox's rules: AUTH before handing one over, one recipient
// each, the recipients the relay keeps mail for, and a rate per recipient.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import './lib/webcrypto.js';
import { makeAuthEvent } from 'nostr-tools/nip42';
import { wrapEvent } from 'nostr-tools/nip59';
import { metric, withRelay } from './lib/relay.js';
import { newKey, now, signed } from './lib/events.js';
import { publishVerdict, query } from './lib/messages.js';

const wrapFor = (recipient) => JSON.parse(JSON.stringify(
  wrapEvent({ kind: 14, content: `hi ${Math.random()}`, tags: [['p', recipient.pubkey]], created_at: now() }, newKey().secret, recipient.pubkey)));

test('auth_to_write: a gift wrap waits for AUTH; one naming several recipients is refused', async () => {
  await withRelay({ toml: '[inbox]\nauth_to_write = true\n[metrics]\nenabled = true\n' }, async (relay) => {
    const client = await relay.connect();
    const alice = newKey(), bob = newKey();
    const wrap = wrapFor(bob);
    assert.match(await publishVerdict(client, wrap), /^auth-required: /);
    const challenge = (await client.next((m) => m[0] === 'AUTH'))[1];
    const auth = signed(alice, makeAuthEvent(relay.url, challenge));
    client.send(['AUTH', auth]);
    assert.equal((await client.next((m) => m[0] === 'OK' && m[1] === auth.id))[2], true);
    assert.equal(await publishVerdict(client, wrap), 'ok');
    const several = signed(newKey(), { kind: 1059, content: 'x', tags: [['p', alice.pubkey], ['p', bob.pubkey]] });
    assert.equal(await publishVerdict(client, several), 'invalid: a gift wrap must p-tag exactly one recipient');
    assert.equal(await metric(relay.port, 'pellmire_events_refused_total{reason="inbox"}'), 2);
    // Other kinds are not the inbox's business.
    assert.equal(await publishVerdict(client, signed(newKey(), {})), 'ok');
    client.close();
  });
});

test('per-recipient rate and recipients from the web of trust; inbox relay lists replace each other', async () => {
  const root = newKey(), outsider = newKey(), other = newKey();
  const toml = `[inbox]\nrecipient_events_per_minute = 3\nrecipients = "trusted"\n[trust]\nroots = ["${root.pubkey}", "${other.pubkey}"]\n`;
  await withRelay({ toml }, async (relay) => {
    const client = await relay.connect();
    // Fresh throwaway keys each time: the rate goes by the recipient, not the author or address.
    for (let i = 0; i < 3; i++) assert.equal(await publishVerdict(client, wrapFor(root)), 'ok');
    assert.match(await publishVerdict(client, wrapFor(root)), /^rate-limited: too many gift wraps for this recipient/);
    assert.equal(await publishVerdict(client, wrapFor(other)), 'ok');
    assert.match(await publishVerdict(client, wrapFor(outsider)), /^restricted: .*web of trust/);
    const older = signed(root, { kind: 10050, content: '', tags: [['relay', 'wss://old.example.org']], created_at: now() - 5 });
    const newer = signed(root, { kind: 10050, content: '', tags: [['relay', 'wss://inbox.example.org']] });
    assert.equal(await publishVerdict(client, older), 'ok');
    assert.equal(await publishVerdict(client, newer), 'ok');
    assert.deepEqual(await query(client, { kinds: [10050], authors: [root.pubkey] }), [newer.id]);
    client.close();
  });
});
