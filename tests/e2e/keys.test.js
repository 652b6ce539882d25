// pellmire-keys against nostr-tools, a client library written apart from it: keys from mnemonics,
// NIP-19 names both ways, signatures both ways, NIP-44 payloads both ways, over random cases.
// A failure names the seed that makes the same cases again (KEYS_SEED=...).
import './lib/webcrypto.js'; // before nostr-tools
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { finalizeEvent, verifyEvent, getPublicKey } from 'nostr-tools/pure';
import * as nip19 from 'nostr-tools/nip19';
import * as nip44 from 'nostr-tools/nip44';
import { accountFromSeedWords, generateSeedWords, validateWords } from 'nostr-tools/nip06';
import { runKeys, fields, inBatches } from './lib/keys.js';

const seed = Number(process.env.KEYS_SEED || Math.floor(Math.random() * 2 ** 31));
const CASES = 100; // per test; with both directions, a few hundred runs of the tool each
const WIDTH = 16;

// mulberry32: small, seedable, and good enough to pick test cases.
function prng(s) {
  return () => {
    s = (s + 0x6d2b79f5) | 0;
    let t = Math.imul(s ^ (s >>> 15), 1 | s);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function randomTools(s) {
  const rnd = prng(s);
  const int = (n) => Math.floor(rnd() * n);
  const bytes = (n) => Uint8Array.from({ length: n }, () => int(256));
  const pick = (list) => list[int(list.length)];
  // Pieces that serializers and normalisers treat differently: escapes, control characters,
  // two-, three- and four-byte UTF-8, a combining accent, and composed and decomposed é.
  const pieces = ['a', 'Z', '0', ' ', '"', '\\', '/', '\n', '\t', '\r', '\u0001', '\u001f', '\u007f', 'é', 'e\u0301', 'ツ', '🥎', '\u2028', 'ß', '\u00ad'];
  const text = (max) => Array.from({ length: int(max + 1) }, () => pick(pieces)).join('');
  return { rnd, int, bytes, pick, text };
}

const hex = (b) => Buffer.from(b).toString('hex');
const fromHex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));

function secretKey(r) {
  // Any 32 bytes below the group order; a random one is that but for odds of 2^-128.
  return r.bytes(32);
}

function withDir(f) {
  const dir = mkdtempSync(join(tmpdir(), 'pellmire-keys-'));
  return f(dir).finally(() => rmSync(dir, { recursive: true, force: true }));
}

function keyFile(dir, name, text) {
  const path = join(dir, name);
  writeFileSync(path, text, { mode: 0o600 });
  chmodSync(path, 0o600);
  return path;
}

test('NIP-06: mnemonics and keys agree with nostr-tools both ways, and a bad checksum is refused', async () => {
  const r = randomTools(seed);
  await withDir(async (dir) => {
    const cases = Array.from({ length: CASES }, (_, i) => ({
      i,
      ours: i % 2 === 0,
      words: r.pick(['12', '24']),
      account: r.pick([0, 1, r.int(1000), 2 ** 31 - 1]),
      // The file's one trailing line end (\n or \r\n) is not part of it, so none ends in \r.
      passphrase: r.int(3) === 0 ? '' : r.text(12).replace(/\r$/, '.'),
      theirs: generateSeedWords(),
      corrupt: r.int(8) === 0,
    }));
    await inBatches(cases, WIDTH, async (c) => {
      const label = `seed ${seed} case ${c.i}`;
      if (c.ours) {
        const out = await runKeys(['generate', '--words', c.words, '--account', String(c.account)]);
        assert.equal(out.code, 0, `${label}: ${out.stderr}`);
        const f = fields(out.stdout);
        assert.equal(f.mnemonic.split(' ').length, Number(c.words), label);
        assert.ok(validateWords(f.mnemonic), `${label}: nostr-tools refuses ${f.mnemonic}`);
        const want = accountFromSeedWords(f.mnemonic, undefined, c.account);
        assert.equal(f.private_key, hex(want.privateKey), label);
        assert.equal(f.public_key, want.publicKey, label);
        assert.equal(f.nsec, nip19.nsecEncode(want.privateKey), label);
        assert.equal(f.npub, nip19.npubEncode(want.publicKey), label);
        return;
      }
      let mnemonic = c.theirs;
      if (c.corrupt) {
        // Another last word: the checksum no longer holds (unless by chance it does: 1 in 16).
        const words = mnemonic.split(' ');
        words[words.length - 1] = words[words.length - 1] === 'abandon' ? 'ability' : 'abandon';
        mnemonic = words.join(' ');
      }
      const args = ['from-mnemonic', '--account', String(c.account)];
      if (c.passphrase) args.push('--passphrase-file', keyFile(dir, `pass${c.i}`, c.passphrase + '\n'));
      // Line breaks and extra spaces between the words do not matter.
      const out = await runKeys(args, { input: mnemonic.replace(/ /g, c.i % 3 ? '  ' : '\n') + '\n' });
      if (!validateWords(mnemonic)) {
        assert.equal(out.code, 1, label);
        assert.match(out.stderr, /matching checksum/, label);
        return;
      }
      assert.equal(out.code, 0, `${label}: ${out.stderr}`);
      const want = accountFromSeedWords(mnemonic, c.passphrase || undefined, c.account);
      const f = fields(out.stdout);
      assert.equal(f.private_key, hex(want.privateKey), `${label}: passphrase ${JSON.stringify(c.passphrase)}`);
      assert.equal(f.public_key, want.publicKey, label);
      assert.equal(f.mnemonic, undefined, 'from-mnemonic does not print the mnemonic back');
    });
  });
});

// What nostr-tools' decode gives, in the shape pellmire-keys prints (absent members left out).
function theirDecode(name) {
  const d = nip19.decode(name);
  if (d.type === 'nsec') return { type: 'nsec', data: hex(d.data) };
  if (typeof d.data === 'string') return d;
  const data = Object.fromEntries(Object.entries(d.data).filter(([, v]) => v !== undefined));
  return { type: d.type, data };
}

function randomEntity(r) {
  const relays = Array.from({ length: r.int(4) }, () => 'wss://' + r.text(20).replace(/\u0000/g, ''));
  const type = r.pick(['npub', 'note', 'nsec', 'nprofile', 'nevent', 'naddr']);
  const key = hex(r.bytes(32));
  switch (type) {
    case 'npub':
      return { type, name: nip19.npubEncode(key), args: ['npub', key], decoded: { type, data: key } };
    case 'note':
      return { type, name: nip19.noteEncode(key), args: ['note', key], decoded: { type, data: key } };
    case 'nsec':
      return { type, name: nip19.nsecEncode(fromHex(key)), args: ['nsec'], input: key + '\n', decoded: { type, data: key } };
    case 'nprofile':
      return {
        type,
        name: nip19.nprofileEncode({ pubkey: key, relays }),
        args: ['nprofile', '--pubkey', r.int(2) ? key : nip19.npubEncode(key), ...relays.flatMap((u) => ['--relay', u])],
        decoded: { type, data: { pubkey: key, relays } },
      };
    case 'nevent': {
      const data = { id: key, relays };
      const args = ['nevent', '--id', key, ...relays.flatMap((u) => ['--relay', u])];
      if (r.int(2)) {
        data.author = hex(r.bytes(32));
        args.push('--author', data.author);
      }
      if (r.int(2)) {
        data.kind = r.pick([0, 1, 30023, 65535, 4294967295, r.int(2 ** 32)]);
        args.push('--kind', String(data.kind));
      }
      return { type, name: nip19.neventEncode(data), args, decoded: { type, data } };
    }
    default: {
      const data = { identifier: r.int(4) ? r.text(30) : '', pubkey: key, kind: r.pick([30023, 30000, 0, r.int(2 ** 32)]), relays };
      const args = ['naddr', '--identifier', data.identifier, '--author', key, '--kind', String(data.kind), ...relays.flatMap((u) => ['--relay', u])];
      return { type, name: nip19.naddrEncode(data), args, decoded: { type, data } };
    }
  }
}

test('NIP-19: names agree with nostr-tools both ways, and a changed character is refused by both', async () => {
  const r = randomTools(seed + 1);
  const cases = Array.from({ length: CASES }, (_, i) => ({ i, ...randomEntity(r), at: r.rnd() }));
  await inBatches(cases, WIDTH, async (c) => {
    const label = `seed ${seed} case ${c.i} (${c.type})`;
    const encoded = await runKeys(['encode', ...c.args], { input: c.input ?? '' });
    assert.equal(encoded.code, 0, `${label}: ${encoded.stderr}`);
    const ours = encoded.stdout.trim();
    // Bare keys and ids have one spelling; a pointer's values may come in any order.
    if (['npub', 'note', 'nsec'].includes(c.type)) assert.equal(ours, c.name, label);
    assert.deepEqual(theirDecode(ours), c.decoded, `${label}: nostr-tools reading ours`);

    const decoded = await runKeys(['decode'], { input: c.name + '\n' });
    assert.equal(decoded.code, 0, `${label}: ${decoded.stderr}`);
    assert.deepEqual(JSON.parse(decoded.stdout), c.decoded, `${label}: ours reading nostr-tools'`);

    // One data character changed: bech32's checksum catches every single substitution.
    const sep = c.name.lastIndexOf('1');
    const pos = sep + 1 + Math.floor(c.at * (c.name.length - sep - 1));
    const alphabet = 'qpzry9x8gf2tvdw0s3jn54khce6mua7l';
    const swapped = alphabet[(alphabet.indexOf(c.name[pos]) + 1) % 32];
    const bad = c.name.slice(0, pos) + swapped + c.name.slice(pos + 1);
    assert.throws(() => nip19.decode(bad), undefined, `${label}: nostr-tools took ${bad}`);
    const refused = await runKeys(['decode', bad]);
    assert.equal(refused.code, 1, `${label}: ours took ${bad}`);
  });
});

function randomTemplate(r) {
  const tags = Array.from({ length: r.int(4) }, () => Array.from({ length: 1 + r.int(3) }, () => r.text(8)));
  return { kind: r.pick([0, 1, 7, 30023, r.int(65536)]), content: r.text(60), tags, created_at: 1700000000 + r.int(100000000) };
}

test('signatures: events signed by either verify with the other, and a changed event fails both', async () => {
  const r = randomTools(seed + 2);
  await withDir(async (dir) => {
    const cases = Array.from({ length: CASES }, (_, i) => ({ i, sk: secretKey(r), template: randomTemplate(r), viaFile: r.int(2) === 0, asNsec: r.int(2) === 0 }));
    await inBatches(cases, WIDTH, async (c) => {
      const label = `seed ${seed} case ${c.i}`;
      const pk = getPublicKey(c.sk);
      const keyText = c.asNsec ? nip19.nsecEncode(c.sk) : hex(c.sk);
      const args = c.viaFile ? ['sign', '--key-file', keyFile(dir, `key${c.i}`, keyText + '\n')] : ['sign'];
      const input = (c.viaFile ? '' : keyText + '\n') + JSON.stringify(c.template);
      const out = await runKeys(args, { input });
      assert.equal(out.code, 0, `${label}: ${out.stderr}`);
      const ours = JSON.parse(out.stdout);
      assert.equal(ours.pubkey, pk, label);
      assert.deepEqual({ kind: ours.kind, content: ours.content, tags: ours.tags, created_at: ours.created_at }, c.template, label);
      assert.ok(verifyEvent({ ...ours }), `${label}: nostr-tools refuses ${out.stdout}`);

      const theirs = JSON.parse(JSON.stringify(finalizeEvent({ ...c.template }, c.sk)));
      const verified = await runKeys(['verify'], { input: JSON.stringify(theirs) });
      assert.deepEqual([verified.code, verified.stdout], [0, 'valid\n'], label);

      const changed = { ...theirs, content: theirs.content + '.' };
      assert.equal(verifyEvent(changed), false, label);
      const refused = await runKeys(['verify'], { input: JSON.stringify(changed) });
      assert.deepEqual([refused.code, refused.stdout], [1, 'invalid: the id is not the hash of the event\n'], label);
    });
  });
});

test('NIP-44: payloads made by either decrypt with the other, across the 6-byte length prefix', async () => {
  const r = randomTools(seed + 3);
  await withDir(async (dir) => {
    const cases = Array.from({ length: CASES }, (_, i) => {
      // Mostly short texts; a few past 65535 bytes, where the length prefix grows.
      const plaintext = i % 25 === 0 ? 'x'.repeat(65530 + r.int(20)) + r.text(5) : r.text(1 + r.int(300)) || 'a';
      return { i, a: secretKey(r), b: secretKey(r), third: secretKey(r), plaintext, viaFile: r.int(2) === 0, npub: r.int(2) === 0 };
    });
    await inBatches(cases, WIDTH, async (c) => {
      const label = `seed ${seed} case ${c.i} (${Buffer.byteLength(c.plaintext)} bytes)`;
      const A = getPublicKey(c.a);
      const B = getPublicKey(c.b);
      const keyArgs = (sk, name) => (c.viaFile ? ['--key-file', keyFile(dir, `${name}${c.i}`, hex(sk))] : []);
      const keyLine = (sk) => (c.viaFile ? '' : nip19.nsecEncode(sk) + '\n');

      const enc = await runKeys(['encrypt', '--to', c.npub ? nip19.npubEncode(B) : B, ...keyArgs(c.a, 'a')], { input: keyLine(c.a) + c.plaintext });
      assert.equal(enc.code, 0, `${label}: ${enc.stderr}`);
      const payload = enc.stdout.trim();
      assert.equal(nip44.decrypt(payload, nip44.getConversationKey(c.b, A)), c.plaintext, `${label}: nostr-tools decrypting ours`);

      const theirs = nip44.encrypt(c.plaintext, nip44.getConversationKey(c.a, B));
      const dec = await runKeys(['decrypt', '--from', A, ...keyArgs(c.b, 'b')], { input: keyLine(c.b) + theirs + '\n' });
      assert.equal(dec.code, 0, `${label}: ${dec.stderr}`);
      assert.ok(dec.stdout === c.plaintext, `${label}: ours decrypting nostr-tools'`);

      // Not from the third key: the MAC does not hold.
      const wrong = await runKeys(['decrypt', '--from', getPublicKey(c.third), ...keyArgs(c.b, 'b')], { input: keyLine(c.b) + theirs });
      assert.equal(wrong.code, 1, label);
      assert.equal(wrong.stdout, '', label);
    });
  });
});

test('secrets: a key file others may read is refused, --key warns, and every command has its --help', async () => {
  await withDir(async (dir) => {
    const sk = fromHex('67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa');
    const open = join(dir, 'open.key');
    writeFileSync(open, hex(sk));
    for (const mode of [0o644, 0o640, 0o604, 0o660]) {
      chmodSync(open, mode);
      const out = await runKeys(['sign', '--key-file', open], { input: '{"kind":1}' });
      assert.equal(out.code, 1, mode.toString(8));
      assert.equal(out.stdout, '');
      assert.match(out.stderr, new RegExp(`refusing .*open\\.key: its mode 0${mode.toString(8)} .*chmod 600`), mode.toString(8));
    }
    chmodSync(open, 0o400);
    assert.equal((await runKeys(['encode', 'nsec', '--key-file', open])).stdout, nip19.nsecEncode(sk) + '\n', 'mode 0400 is private enough');

    const inline = await runKeys(['encode', 'nsec', '--key', hex(sk)]);
    assert.equal(inline.stdout, nip19.nsecEncode(sk) + '\n');
    assert.match(inline.stderr, /^pellmire-keys: warning: a key given with --key can be seen by other users/);

    const cases = [
      { args: ['sign'], input: 'not a key\n{"kind":1}', err: /neither an nsec nor 64 hexadecimal digits/ },
      { args: ['sign'], input: '0'.repeat(64) + '\n{"kind":1}', err: /not a valid secp256k1 key/ },
      { args: ['sign', '--key', hex(sk)], input: '{"kind":1,"content":"x"} trailing', err: /not a JSON object/ },
      { args: ['sign', '--key', hex(sk)], input: '{"content":"x"}', err: /no kind/ },
      { args: ['encrypt', '--key', hex(sk)], input: 'x', err: /encrypt needs --to PUBKEY/ },
      { args: ['decrypt', '--from', 'npub1nope', '--key', hex(sk)], input: 'x', err: /--from needs a pubkey/ },
      { args: ['decrypt', '--from', getPublicKey(sk), '--key', hex(sk)], input: '#' + 'A'.repeat(140), err: /not a NIP-44 version 2 payload/ },
      { args: ['generate', '--words', '13'], err: /--words needs 12 or 24/ },
      { args: ['encode', 'naddr', '--identifier', 'x', '--kind', '1'], err: /naddr needs --author and --kind/ },
      { args: ['frob'], err: /unknown command 'frob'/ },
    ];
    for (const c of cases) {
      const out = await runKeys(c.args, { input: c.input ?? '' });
      assert.equal(out.code, 1, c.args.join(' '));
      assert.match(out.stderr, c.err, c.args.join(' '));
    }

    for (const command of ['generate', 'from-mnemonic', 'encode', 'decode', 'sign', 'verify', 'encrypt', 'decrypt']) {
      const help = await runKeys([command, '--help']);
      assert.equal(help.code, 0, command);
      assert.ok(help.stdout.startsWith(`Usage: pellmire-keys ${command}`), command);
    }
    const help = await runKeys(['--help']);
    assert.ok(help.stdout.startsWith('Usage: pellmire-keys COMMAND'));
  });
});
