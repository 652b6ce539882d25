// A relay with its own key, members, invite codes and roles: the access modes, joining and
// leaving, the events the relay signs about them, and the management API's role methods.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import './lib/webcrypto.js';
import { finalizeEvent, verifyEvent } from 'nostr-tools';
import { makeAuthEvent } from 'nostr-tools/nip42';
import { decode } from 'nostr-tools/nip19';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';
import { makeWorkdir, relayInfo, runRelay, sleep, startRelay, withRelay, workdirDatabaseUrl } from './lib/relay.js';
import { runAdmin } from './lib/admin.js';
import { databaseToml, e2eStore } from './lib/postgresql.js';
import { newKey, now, signed } from './lib/events.js';
import { publish, publishVerdict } from './lib/messages.js';

const admin = newKey();
const publicUrl = 'wss://relay.example.org';

// A workdir whose pellmire.toml (read by the relay and by pellmire-admin) holds extra.
function workdir(extra) {
  const dir = makeWorkdir();
  const url = workdirDatabaseUrl(dir);
  writeFileSync(join(dir, 'pellmire.toml'), `${extra}\n${url ? databaseToml(url) : ''}`);
  return dir;
}

async function admin_(dir, args) {
  const r = await runAdmin(args, { cwd: dir });
  assert.equal(r.code, 0, `${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

async function authenticate(relay, client, key, url = relay.url) {
  // An open relay sends its challenge only once something needs it: a request for direct messages.
  if (!client.messages.some((m) => m[0] === 'AUTH')) await client.quiet(100);
  if (!client.messages.some((m) => m[0] === 'AUTH')) client.send(['REQ', 'dm', { kinds: [4] }]);
  const challenge = (await client.next((m) => m[0] === 'AUTH'))[1];
  const event = signed(key, makeAuthEvent(url, challenge));
  client.send(['AUTH', event]);
  const ok = await client.next((m) => m[0] === 'OK' && m[1] === event.id);
  assert.equal(ok[2], true, ok[3]);
}

// The stored events of kinds by the relay's own key, newest first; each verified as signed by it.
async function selfEvents(relay, kinds, reader) {
  const { self } = await relayInfo(relay.port);
  const client = reader ?? (await relay.connect());
  const sub = `s${Math.random()}`;
  client.send(['REQ', sub, { kinds, authors: [self] }]);
  const events = (await client.untilEose(sub)).filter((m) => m[0] === 'EVENT').map((m) => m[2]);
  if (!reader) client.close();
  for (const event of events) {
    assert.equal(event.pubkey, self);
    assert.ok(verifyEvent(event), `kind ${event.kind} verifies`);
    if (event.kind !== 5) assert.deepEqual(event.tags[0], ['-'], `kind ${event.kind} is protected`);
  }
  return events;
}

const joinRequest = (key, code, { created_at, tags } = {}) =>
  signed(key, { kind: 28934, content: '', created_at, tags: tags ?? [['-'], ['claim', code]] });

test('the relay key: made 0600 on first start, named by NIP-11 self and relay-key, and a readable or malformed file refused', async () => {
  const dir = makeWorkdir();
  const keyFile = join(dir, 'db', 'relay.key');
  let self;
  await withRelay({ dir }, async (relay) => {
    self = (await relayInfo(relay.port)).self;
    assert.match(self, /^[0-9a-f]{64}$/);
  });
  assert.equal(statSync(keyFile).mode & 0o777, 0o600);
  const secret = readFileSync(keyFile, 'utf8').trim();
  const [hex, npub] = (await admin_(dir, ['relay-key'])).trim().split('\n');
  assert.equal(hex, self);
  assert.deepEqual(decode(npub), { type: 'npub', data: self });
  // Restarted, the relay keeps its key.
  await withRelay({ dir }, async (relay) => assert.equal((await relayInfo(relay.port)).self, self));

  const cases = [
    { name: 'readable by others', mode: 0o644, text: secret + '\n', error: /group or others may read or write it/ },
    { name: 'writable by the group', mode: 0o620, text: secret + '\n', error: /group or others may read or write it/ },
    { name: 'not hex', mode: 0o600, text: 'x'.repeat(64) + '\n', error: /not 32 bytes, nor 64 hexadecimal digits/ },
    { name: 'too short', mode: 0o600, text: secret.slice(2) + '\n', error: /not 32 bytes, nor 64 hexadecimal digits/ },
    { name: 'no valid key', mode: 0o600, text: 'f'.repeat(64), error: /not a valid secp256k1 key/ },
  ];
  for (const c of cases) {
    writeFileSync(keyFile, c.text);
    chmodSync(keyFile, c.mode);
    const r = await runRelay(['-p', '1'], { cwd: dir });
    assert.equal(r.code, 1, c.name);
    assert.match(r.stdout, c.error, c.name);
    assert.ok(!r.stdout.includes(secret) && !r.stderr.includes(secret), `${c.name}: the key is not shown`);
    const tool = await runAdmin(['relay-key'], { cwd: dir });
    assert.equal(tool.code, 1, c.name);
    assert.match(tool.stderr, c.error, c.name);
  }
  // 32 raw bytes are a key too, and [relay] key_file names another file.
  const raw = join(dir, 'raw.key');
  writeFileSync(raw, Buffer.from(secret, 'hex'), { mode: 0o600 });
  const tomlPath = join(dir, 'pellmire.toml');
  writeFileSync(tomlPath, `[relay]\nkey_file = "raw.key"\n${existsSync(tomlPath) ? readFileSync(tomlPath, 'utf8') : ''}`);
  assert.equal((await admin_(dir, ['relay-key'])).split('\n')[0], self);
});

