// COUNT answers carry NIP-45 registers for the counts clients merge across relays (one filter,
// one tag value), computed here again from the published events.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { withRelay } from './lib/relay.js';
import { newKey, signed } from './lib/events.js';

function registers(tagValue, pubkeys) {
  let hex = tagValue;
  const address = tagValue.split(':');
  if (!/^[0-9a-f]{64}$/.test(tagValue)) {
    hex = address.length >= 3 && /^[0-9a-f]{64}$/.test(address[1])
      ? address[1]
      : createHash('sha256').update(tagValue).digest('hex');
  }
  const offset = parseInt(hex[32], 16) + 8;
  const out = new Uint8Array(256);
  for (const pubkey of pubkeys) {
    const bytes = Buffer.from(pubkey, 'hex');
    const word = (bytes.readBigUInt64BE(offset) << 8n) & 0xffffffffffffffffn;
    let zeros = 0;
    while (zeros < 64 && !(word & (1n << BigInt(63 - zeros)))) zeros++;
    out[bytes[offset]] = Math.max(out[bytes[offset]], zeros + 1);
  }
  return Buffer.from(out).toString('hex');
}

async function count(client, sub, ...filters) {
  client.send(['COUNT', sub, ...filters]);
  const reply = await client.next((m) => m[0] === 'COUNT' && m[1] === sub);
  return reply[2];
}

test('reaction, follower and address counts carry the registers of their authors', async () => {
  await withRelay({}, async (relay) => {
    const client = await relay.connect();
    const author = newKey();
    const note = signed(author, { content: 'the note' });
    const address = `30023:${author.pubkey}:an-article`;
    const fans = Array.from({ length: 60 }, newKey);
    const events = [note];
    for (const [i, fan] of fans.entries()) {
      events.push(signed(fan, { kind: 7, content: '+', tags: [['e', note.id], ['p', author.pubkey]] }));
      if (i % 2 === 0) events.push(signed(fan, { kind: 3, tags: [['p', author.pubkey]] }));
      if (i % 3 === 0) events.push(signed(fan, { kind: 1, content: 'on it', tags: [['a', address]] }));
    }
    for (const event of events) {
      client.send(['EVENT', event]);
      assert.equal((await client.next((m) => m[0] === 'OK' && m[1] === event.id))[2], true);
    }
    const cases = [
      [{ kinds: [7], '#e': [note.id] }, note.id, fans],
      [{ kinds: [3], '#p': [author.pubkey] }, author.pubkey, fans.filter((_, i) => i % 2 === 0)],
      [{ kinds: [1], '#a': [address] }, address, fans.filter((_, i) => i % 3 === 0)],
      [{ '#t': ['nothing-has-it'] }, 'nothing-has-it', []],
    ];
    for (const [i, [filter, value, keys]] of cases.entries()) {
      const answer = await count(client, `c${i}`, filter);
      assert.deepEqual(answer, { count: keys.length, hll: registers(value, keys.map((k) => k.pubkey)) }, JSON.stringify(filter));
    }
    // No registers when the offset would be ambiguous or undefined.
    assert.deepEqual(await count(client, 'two', { kinds: [7], '#e': [note.id] }, { kinds: [3] }), { count: 60 + 30 });
    assert.deepEqual(await count(client, 'kinds', { kinds: [7] }), { count: 60 });
    assert.deepEqual(await count(client, 'values', { '#p': [author.pubkey, note.id] }), { count: 60 + 30 });
  });
});
