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
    assert.ok((await relayInfo(relay.port)).supported_nips.includes(43));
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

test('access modes: who may read and write before and after AUTH, and what NIP-11 says', async () => {
  const member = newKey();
  const stranger = newKey();
  const modes = {
    open: { limitation: [false, false], rows: { member: ['ok', 'ok', 'ok'], stranger: ['ok', 'ok', 'ok'] } },
    'members-write': {
      limitation: [false, true],
      rows: {
        member: ['auth-required: this relay takes events from its members only', 'ok', 'ok'],
        stranger: ['auth-required: this relay takes events from its members only', 'ok', 'restricted: this relay takes events from its members only; join with an invite code'],
      },
    },
    members: {
      limitation: [true, true],
      rows: {
        member: ['auth-required: this relay takes events from its members only', 'auth-required: this relay serves its members only', 'ok'],
        stranger: ['auth-required: this relay takes events from its members only', 'auth-required: this relay serves its members only', 'restricted: this relay takes events from its members only; join with an invite code'],
      },
    },
  };
  for (const [mode, expected] of Object.entries(modes)) {
    const dir = workdir(`[policy]\naccess = "${mode}"`);
    await admin_(dir, ['add-member', member.pubkey]);
    await withRelay({ dir }, async (relay) => {
      const info = await relayInfo(relay.port);
      assert.deepEqual([info.limitation.auth_required, info.limitation.restricted_writes], expected.limitation, mode);
      for (const [who, key] of [['member', member], ['stranger', stranger]]) {
        const c = await relay.connect();
        const write = await publishVerdict(c, signed(key, { content: `${mode} ${who}` }));
        c.send(['REQ', 'r', { kinds: [1] }]);
        const read = await c.next((m) => (m[0] === 'EOSE' || m[0] === 'CLOSED') && m[1] === 'r');
        await authenticate(relay, c, key);
        const after = await publishVerdict(c, signed(key, { content: `${mode} ${who} after AUTH` }));
        assert.deepEqual([write, read[0] === 'EOSE' ? 'ok' : read[2], after], expected.rows[who], `${mode}, ${who}`);
        if (mode === 'members') {
          // Reading after AUTH: the member reads, the stranger is refused.
          c.send(['REQ', 'r2', { kinds: [1] }]);
          const again = await c.next((m) => (m[0] === 'EOSE' || m[0] === 'CLOSED') && m[1] === 'r2');
          assert.deepEqual(again[0] === 'EOSE' ? 'ok' : again[2],
            who === 'member' ? 'ok' : 'restricted: this relay serves its members only; join with an invite code', `${mode}, ${who} reads`);
        }
        c.close();
      }
    });
  }
});

test('joining with invite codes, leaving, and the member list and its changes signed by the relay', async () => {
  const dir = workdir('[policy]\naccess = "members-write"');
  const [alice, bob, carol] = [newKey(), newKey(), newKey()];
  const single = (await admin_(dir, ['invite'])).trim();
  const twice = (await admin_(dir, ['invite', '--uses', '2', '--expires', '7d'])).trim();
  const soon = (await admin_(dir, ['invite', '--expires', '1s'])).trim();
  assert.match(single, /^[0-9a-f]{8}-[0-9a-f]{24}$/);
  await withRelay({ dir }, async (relay) => {
    const c = await relay.connect();
    const self = (await relayInfo(relay.port)).self;
    assert.equal(single.slice(0, 8), self.slice(0, 8));
    const forged = single.slice(0, 9) + '0'.repeat(24);
    const other = (self[0] === 'a' ? 'b' : 'a') + single.slice(1);
    await sleep(1100); // `soon` expires
    const cases = [
      ['valid', joinRequest(alice, single), true, /^info: welcome to /],
      ['used', joinRequest(bob, single), false, /^restricted: that invite code was used already; ask for a new one$/],
      ['already a member', joinRequest(alice, twice), true, /^duplicate: you are already a member/],
      ['expired', joinRequest(bob, soon), false, /^restricted: that invite code is expired; ask for a new one$/],
      ['forged', joinRequest(bob, forged), false, /^restricted: that is not a valid invite code; do not retry it$/],
      ['no claim', joinRequest(bob, '', { tags: [['-']] }), false, /^invalid: a join request needs a claim tag/],
      ['malformed claim', joinRequest(bob, 'no spaces allowed'), false, /^invalid: the claim is not an invite code$/],
      ['another relay\'s code', joinRequest(bob, other), false, /^invalid: that invite code is another relay's/],
      ['from the future', joinRequest(bob, twice, { created_at: now() + 600 }), false, /^invalid: created_at is more than 5 minutes/],
      ['from the past', joinRequest(bob, twice, { created_at: now() - 600 }), false, /^invalid: created_at is more than 5 minutes/],
      ['leave without -', signed(carol, { kind: 28936, content: '', tags: [] }), false, /^invalid: a leave request needs the "-" tag$/],
      ['second use of a two-use code', joinRequest(bob, twice), true, /^info: welcome/],
    ];
    for (const [name, event, accepted, reason] of cases) {
      const ok = await publish(c, event);
      assert.equal(ok[2], accepted, `${name}: ${ok[3]}`);
      assert.match(ok[3], reason, name);
    }
    // Nothing of the refused requests changed the members; the requests themselves are not stored.
    assert.deepEqual((await admin_(dir, ['members'])).trim().split('\n').sort(), [alice.pubkey, bob.pubkey].sort());
    c.send(['REQ', 'j', { kinds: [28934, 28936] }]);
    assert.deepEqual((await c.untilEose('j')).filter((m) => m[0] === 'EVENT'), []);

    // A new member writes once authenticated; one who left no longer does.
    const d = await relay.connect();
    await authenticate(relay, d, alice);
    assert.equal(await publishVerdict(d, signed(alice, { kind: 10010, content: '', tags: [['r', publicUrl]] })), 'ok');
    const leave = signed(alice, { kind: 28936, content: '', tags: [['-']] });
    assert.deepEqual((await publish(d, leave)).slice(2), [true, 'info: you are no longer a member of this relay']);
    assert.match(await publishVerdict(d, signed(alice, { content: 'gone' })), /^restricted: /);

    const list = await selfEvents(relay, [13534]);
    assert.equal(list.length, 1);
    assert.deepEqual(list[0].tags, [['-'], ['member', bob.pubkey]]);
    const changes = await selfEvents(relay, [8000, 8001]);
    const told = changes.map((e) => [e.kind, e.tags[1]]).sort();
    assert.deepEqual(told, [[8000, ['p', alice.pubkey]], [8000, ['p', bob.pubkey]], [8001, ['p', alice.pubkey]]].sort());
    c.close();
    d.close();
  });
  const invites = (await admin_(dir, ['invites'])).trim().split('\n');
  assert.ok(invites.includes(`${single} uses_left=0 expires_at=0 used`), invites.join('\n'));
  assert.equal((await admin_(dir, ['revoke-invite', twice])).trim(), `revoked ${twice}`);
  assert.equal((await runAdmin(['revoke-invite', twice], { cwd: dir })).code, 1);
});

test('invite requests: a fresh code signed by the relay for whom [policy] invite_requests names', async () => {
  const member = newKey();
  const stranger = newKey();
  for (const [setting, before, strangerAfter] of [
    ['members', 'auth-required: invite codes are given to members only', 'restricted: invite codes are given to members only'],
    ['anyone', null, null],
  ]) {
    const dir = workdir(`[policy]\naccess = "members"\ninvite_requests = "${setting}"`);
    await admin_(dir, ['add-member', member.pubkey]);
    await withRelay({ dir }, async (relay) => {
      const self = (await relayInfo(relay.port)).self;
      const ask = async (client) => {
        client.send(['REQ', 'i', { kinds: [28935] }]);
        const first = await client.next((m) => m[1] === 'i');
        if (first[0] === 'CLOSED') return first[2];
        assert.equal(first[0], 'EVENT');
        assert.deepEqual(await client.next((m) => m[1] === 'i'), ['EOSE', 'i']);
        const event = first[2];
        assert.equal(event.kind, 28935);
        assert.equal(event.pubkey, self);
        assert.ok(verifyEvent(event));
        assert.deepEqual(event.tags[0], ['-']);
        return event.tags.find((t) => t[0] === 'claim')[1];
      };
      const c = await relay.connect();
      const got = await ask(c);
      if (before) {
        assert.equal(got, before);
        await authenticate(relay, c, stranger);
        assert.equal(await ask(c), strangerAfter);
      }
      const m = await relay.connect();
      await authenticate(relay, m, member);
      const code = await ask(m);
      assert.notEqual(code, await ask(m), 'each request gets its own code');
      // The code lets the stranger in: it reads and writes from then on.
      assert.match((await publish(c, joinRequest(stranger, code)))[3], /^info: welcome/);
      if (before) {
        assert.equal(await publishVerdict(c, signed(stranger, { content: 'in' })), 'ok');
      }
      c.close();
      m.close();
    });
  }
});

function authorization(key, body) {
  const tags = [['u', 'https://relay.example.org/'], ['method', 'POST'], ['payload', bytesToHex(sha256(new TextEncoder().encode(body)))]];
  const event = finalizeEvent({ kind: 27235, tags, created_at: now(), content: '' }, key.secret);
  return 'Nostr ' + Buffer.from(JSON.stringify(event)).toString('base64');
}

async function call(relay, key, method, params = []) {
  const body = JSON.stringify({ method, params });
  const response = await fetch(`http://127.0.0.1:${relay.port}/`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/nostr+json+rpc', Authorization: authorization(key, body) },
    body,
  });
  return { status: response.status, body: await response.json() };
}

test('roles through the management API: the methods, their bad input, a moderator who may ban and no more', async () => {
  const moderator = newKey();
  const member = newKey();
  const spammer = newKey();
  const stranger = newKey();
  const dir = workdir(`[policy]\naccess = "members-write"\n[network]\npublic_url = "${publicUrl}"\n[admin]\npubkeys = ["${admin.pubkey}"]`);
  await withRelay({ dir }, async (relay) => {
    const ok = { status: 200, body: { result: true, error: null } };
    const supported = (await call(relay, admin, 'supportedmethods')).body.result;
    for (const m of ['createrole', 'editrole', 'deleterole', 'assignrole', 'unassignrole', 'listeventsneedingmoderation'])
      assert.ok(supported.includes(m), m);
    assert.deepEqual(await call(relay, admin, 'createrole', ['moderator', 'Moderator', 'keeps the peace', 120, 1]), ok);
    assert.deepEqual(await call(relay, admin, 'createrole', ['helper', 'Helper', '', '', '']), ok);
    assert.deepEqual(await call(relay, admin, 'editrole', ['helper', 'Helper', 'helps', 200, 2]), ok);
    const bad = [
      ['createrole', ['r'.repeat(65), '', '', '', ''], 'invalid: a role id has at most 64 characters'],
      ['createrole', ['a\u0001b', '', '', '', ''], "invalid: a role id holds letters, digits, '-', '_' and '.' only"],
      ['createrole', ['moderator', '', '', '', ''], 'invalid: role moderator exists already'],
      ['createrole', ['x', 'label', '', 400, ''], 'invalid: a role\'s color is a hue from 0 to 360'],
      ['editrole', ['nobody', '', '', '', ''], 'invalid: there is no role nobody'],
      ['assignrole', ['not-hex', 'moderator'], 'invalid: assignrole needs a pubkey of 64 hexadecimal characters as its first parameter'],
      ['assignrole', [member.pubkey, 'nobody'], 'invalid: there is no role nobody'],
      ['allowpubkey', [member.pubkey.toUpperCase()], 'invalid: allowpubkey needs 64 hexadecimal characters as its first parameter'],
    ];
    for (const [method, params, error] of bad) {
      assert.deepEqual(await call(relay, admin, method, params), { status: 400, body: { result: null, error } }, `${method} ${params[0]}`);
    }
    assert.deepEqual((await call(relay, admin, 'listroles')).body.result.map((r) => r.id), ['helper', 'moderator']);

    // allowpubkey adds a member while the relay is not open; assignrole makes one too.
    assert.deepEqual(await call(relay, admin, 'allowpubkey', [member.pubkey]), ok);
    assert.deepEqual(await call(relay, admin, 'assignrole', [moderator.pubkey, 'moderator']), ok);
    assert.deepEqual(await call(relay, admin, 'assignrole', [member.pubkey, 'helper']), ok);
    assert.deepEqual((await call(relay, admin, 'listallowedpubkeys')).body.result,
      [{ pubkey: member.pubkey, roles: ['helper'] }, { pubkey: moderator.pubkey, roles: ['moderator'] }]
        .sort((a, b) => (a.pubkey < b.pubkey ? -1 : 1)));

    // A report names a stored event: it needs moderation until it is banned.
    const c = await relay.connect();
    await authenticate(relay, c, member, publicUrl);
    const spam = signed(member, { content: 'spam' });
    assert.equal(await publishVerdict(c, spam), 'ok');
    const report = signed(member, { kind: 1984, content: 'buy now', tags: [['e', spam.id, 'spam'], ['p', member.pubkey]] });
    assert.equal(await publishVerdict(c, report), 'ok');
    assert.deepEqual((await call(relay, moderator, 'listeventsneedingmoderation')).body.result, [{ id: spam.id, reason: 'spam' }]);

    // The moderator bans; it may not manage roles or members. Others may call nothing.
    assert.deepEqual(await call(relay, moderator, 'banevent', [spam.id, 'spam']), ok);
    assert.deepEqual((await call(relay, moderator, 'listeventsneedingmoderation')).body.result, []);
    assert.deepEqual(await call(relay, moderator, 'banpubkey', [spammer.pubkey]), ok);
    for (const [key, method, params] of [[moderator, 'createrole', ['x', '', '', '', '']], [moderator, 'allowpubkey', [stranger.pubkey]],
      [member, 'banpubkey', [stranger.pubkey]], [stranger, 'supportedmethods', []]]) {
      assert.equal((await call(relay, key, method, params)).status, 401, `${method} by ${key === moderator ? 'moderator' : 'other'}`);
    }
    // Unassigned, the moderator bans no more.
    assert.deepEqual(await call(relay, admin, 'unassignrole', [moderator.pubkey, 'moderator']), ok);
    assert.equal((await call(relay, moderator, 'banpubkey', [stranger.pubkey])).status, 401);
    // An admin role holder may do what [admin] pubkeys may.
    assert.deepEqual(await call(relay, admin, 'createrole', ['admin', 'Admin', '', '', '']), ok);
    assert.deepEqual(await call(relay, admin, 'assignrole', [moderator.pubkey, 'admin']), ok);
    assert.deepEqual(await call(relay, moderator, 'deleterole', ['helper']), ok);
    assert.deepEqual(await call(relay, moderator, 'unallowpubkey', [member.pubkey]), ok);

    // Every change is told by events the relay signed: roles, and the member list as it is now.
    const roles = await selfEvents(relay, [33534]);
    assert.deepEqual(roles.map((e) => e.tags.find((t) => t[0] === 'd')[1]).sort(), ['admin', 'moderator']);
    const moderatorRole = roles.find((e) => e.tags.some((t) => t[0] === 'd' && t[1] === 'moderator'));
    assert.deepEqual(moderatorRole.tags, [['-'], ['d', 'moderator'], ['label', 'Moderator'], ['description', 'keeps the peace'], ['color', '120'], ['order', '1']]);
    const list = await selfEvents(relay, [13534]);
    assert.deepEqual(list.map((e) => e.tags), [[['-'], ['member', moderator.pubkey, 'admin']]]);
    c.close();
  });
});

test('a membership change made through one relay is in force on another relay on the same database', { skip: e2eStore !== 'postgresql' && 'an SQLite file takes one relay' }, async () => {
  const dir = workdir('[policy]\naccess = "members-write"');
  const code = (await admin_(dir, ['invite'])).trim();
  const joiner = newKey();
  const first = await startRelay({ dir });
  const second = await startRelay({ dir });
  try {
    const c = await first.connect();
    assert.match((await publish(c, joinRequest(joiner, code)))[3], /^info: welcome/);
    const d = await second.connect();
    await authenticate(second, d, joiner);
    // The moderation poll's delay: about a second.
    let verdict;
    for (let i = 0; i < 30; i++) {
      verdict = await publishVerdict(d, signed(joiner, { content: `attempt ${i}` }));
      if (verdict === 'ok') break;
      await sleep(100);
    }
    assert.equal(verdict, 'ok');
    c.close();
    d.close();
  } finally {
    for (const relay of [first, second]) {
      await relay.stop();
      relay.cleanup();
    }
  }
});

test('a relay that serves its members only stops live delivery to one who is no longer a member', async () => {
  const alice = newKey();
  const bob = newKey();
  const dir = workdir('[policy]\naccess = "members"');
  await admin_(dir, ['add-member', alice.pubkey]);
  // A second process's member list in the same second would tie with the first's.
  await sleep(1100);
  await admin_(dir, ['add-member', bob.pubkey]);
  await withRelay({ dir }, async (relay) => {
    const readers = {};
    for (const [who, key] of [['alice', alice], ['bob', bob]]) {
      const c = await relay.connect();
      await authenticate(relay, c, key);
      c.send(['REQ', 'live', { kinds: [1] }]);
      await c.untilEose('live');
      readers[who] = c;
    }
    const leave = signed(alice, { kind: 28936, content: '', tags: [['-']] });
    assert.equal((await publish(readers.alice, leave))[2], true);
    const note = signed(bob, { content: 'for members' });
    assert.equal((await publish(readers.bob, note))[2], true);
    await readers.bob.next((m) => m[0] === 'EVENT' && m[1] === 'live' && m[2].id === note.id);
    await readers.alice.quiet(300);
    assert.ok(!readers.alice.messages.some((m) => m[0] === 'EVENT' && m[2].id === note.id), 'no longer a member, alice is sent nothing');
  });
});
