// pellmire-admin sync between two relays of ours: each side's database starts with chosen events,
// and the tool reconciles one with the other over NIP-77 (or pages by time where it is off).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { rmSync, readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:https';
import WebSocket, { WebSocketServer } from 'ws';
import { makeWorkdir, startRelay } from './lib/relay.js';
import { newKey, signedMany } from './lib/events.js';
import { runAdmin, rows, jsonLines } from './lib/admin.js';

const alice = newKey();
const base = 1700000000;
const events = await signedMany(alice, Array.from({ length: 3000 }, (_, i) => ({
  kind: i % 10 === 0 ? 7 : 1,
  content: `e${i}`,
  created_at: base + Math.floor(i / 3),
})));
const ids = (list) => list.map((e) => e.id).sort();

// A workdir whose database holds list, and a relay on another one holding remote.
async function sides(local, remote, toml) {
  const here = makeWorkdir();
  if (local.length) assert.equal((await runAdmin(['import'], { cwd: here, input: jsonLines(local) })).code, 0);
  const there = makeWorkdir();
  if (remote.length) assert.equal((await runAdmin(['import'], { cwd: there, input: jsonLines(remote) })).code, 0);
  const relay = await startRelay({ dir: there, toml });
  return {
    here,
    relay,
    stored: (dir) => rows(join(dir, 'db', 'pellmire.db'), 'SELECT id FROM event ORDER BY id').map((r) => r.id),
    async done() {
      await relay.stop();
      rmSync(here, { recursive: true, force: true });
      rmSync(there, { recursive: true, force: true });
    },
  };
}

const sync = (s, ...args) => runAdmin(['sync', s.relay.url, ...args], { cwd: s.here, timeoutMs: 120000 });

test('identical sets take one round and move nothing', async () => {
  const s = await sides(events.slice(0, 200), events.slice(0, 200));
  try {
    const out = await sync(s, '--direction', 'both');
    assert.equal(out.code, 0, out.stderr);
    assert.equal(out.stdout, 'rounds 1, have 0, need 0, fetched 0, sent 0, refused 0\n');
  } finally {
    await s.done();
  }
});

test('down fetches what the local store lacks, under the filter only, and again finds nothing', async () => {
  // A large set on the relay's side against a part of it here.
  const s = await sides(events.slice(0, 500), events);
  try {
    const notes = events.filter((e) => e.kind === 1);
    const out = await sync(s, '--filter', '{"kinds":[1]}');
    assert.equal(out.code, 0, out.stderr);
    const missing = notes.length - events.slice(0, 500).filter((e) => e.kind === 1).length;
    assert.match(out.stdout, new RegExp(`have 0, need ${missing}, fetched ${missing}, sent 0, refused 0\n$`));
    assert.deepEqual(s.stored(s.here), [...new Set([...ids(events.slice(0, 500)), ...ids(notes)])].sort());
    const again = await sync(s, '--filter', '{"kinds":[1]}');
    assert.equal(again.stdout, 'rounds 1, have 0, need 0, fetched 0, sent 0, refused 0\n');
  } finally {
    await s.done();
  }
});

test('both ways, beside a relay on the local database: each side ends with the union', async () => {
  const common = events.slice(0, 300);
  const onlyHere = events.slice(300, 320);
  const onlyThere = events.slice(320, 350);
  const s = await sides([...common, ...onlyHere], [...common, ...onlyThere]);
  // The local database is in use by a relay of its own meanwhile, whose client sees what arrives.
  const localRelay = await startRelay({ dir: s.here });
  try {
    const watcher = await localRelay.connect();
    watcher.send(['REQ', 'w', { since: base }]);
    await watcher.untilEose('w', 10000);
    const out = await sync(s, '--direction', 'both');
    assert.equal(out.code, 0, out.stderr);
    assert.match(out.stdout, /have 20, need 30, fetched 30, sent 20, refused 0\n$/);
    const union = ids([...common, ...onlyHere, ...onlyThere]);
    assert.deepEqual(s.stored(s.here), union);
    assert.deepEqual(s.stored(s.relay.dir), union);
    // The relay beside the tool read nothing wrong and still answers.
    watcher.send(['REQ', 'n', { ids: [onlyThere[0].id] }]);
    assert.equal((await watcher.untilEose('n')).length, 2);
  } finally {
    await localRelay.stop();
    await s.done();
  }
});

test('what the relay refuses is counted; a relay without NIP-77 is paged through by time', async () => {
  const toml = `[limits]\nmax_negentropy_sessions = 0\n`;
  const s = await sides(events.slice(0, 10), events.slice(0, 700), toml);
  try {
    const out = await sync(s);
    assert.equal(out.code, 0, out.stderr);
    assert.match(out.stderr, /does not serve NIP-77 .*paging through its events by time instead/);
    assert.match(out.stdout, /fetched 690, sent 0, refused 0\n$/);
    assert.deepEqual(s.stored(s.here), ids(events.slice(0, 700)));
    const up = await sync(s, '--direction', 'up');
    assert.equal(up.code, 1);
    assert.match(up.stderr, /nothing can be sent/);
  } finally {
    await s.done();
  }
  // An author the relay blocks: every upload is refused, and said so.
  const blocked = await sides(events.slice(0, 5), [], `[policy]\npubkey_block = ["${alice.pubkey}"]\n`);
  try {
    const out = await sync(blocked, '--direction', 'up');
    assert.equal(out.code, 0, out.stderr);
    assert.match(out.stdout, /have 5, need 0, fetched 0, sent 0, refused 5\n$/);
    assert.match(out.stderr, /refused by the relay: [0-9a-f]{64}: blocked: /);
  } finally {
    await blocked.done();
  }
});

test('a set over the relay\'s cap is reconciled in halves of its time range', async () => {
  const s = await sides(events.slice(0, 20), events.slice(0, 300), '[limits]\nmax_negentropy_items = 100\n');
  try {
    const out = await sync(s);
    assert.equal(out.code, 0, out.stderr);
    assert.match(out.stderr, /blocked: more than 100 events match this filter; reconciling \d+\.\.\d+ and \d+\.\.\d+ apart/);
    assert.match(out.stdout, /have 0, need 280, fetched 280, sent 0, refused 0\n$/);
    assert.deepEqual(s.stored(s.here), ids(events.slice(0, 300)));
  } finally {
    await s.done();
  }
});

// A TLS front for a relay (as a reverse proxy would be), with a certificate made for the test.
async function tlsFront(dir, target) {
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', join(dir, 'key.pem'), '-out',
    join(dir, 'cert.pem'), '-days', '1', '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost'], { stdio: 'ignore' });
  const server = createServer({ key: readFileSync(join(dir, 'key.pem')), cert: readFileSync(join(dir, 'cert.pem')) });
  const wss = new WebSocketServer({ server });
  wss.on('connection', (client) => {
    const up = new WebSocket(target);
    const early = [];
    up.on('open', () => early.splice(0).forEach((m) => up.send(m)));
    up.on('message', (m) => client.send(m.toString()));
    up.on('error', () => client.close());
    client.on('message', (m) => (up.readyState === WebSocket.OPEN ? up.send(m.toString()) : early.push(m.toString())));
    client.on('close', () => up.close());
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { port: server.address().port, close: () => { wss.close(); server.close(); } };
}

test('wss:// is verified against the trusted certificates', async () => {
  const s = await sides([], events.slice(0, 50));
  const front = await tlsFront(s.here, s.relay.url);
  const url = `wss://localhost:${front.port}`;
  const before = process.env.SSL_CERT_FILE;
  try {
    // A certificate nobody trusts is refused.
    process.env.SSL_CERT_FILE = '/nonexistent';
    const refused = await runAdmin(['sync', url], { cwd: s.here });
    assert.equal(refused.code, 1);
    assert.match(refused.stderr, /cannot connect to wss:/);
    process.env.SSL_CERT_FILE = join(s.here, 'cert.pem');
    const out = await runAdmin(['sync', url], { cwd: s.here });
    assert.equal(out.code, 0, out.stderr);
    assert.match(out.stdout, /need 50, fetched 50, sent 0, refused 0\n$/);
  } finally {
    if (before === undefined) delete process.env.SSL_CERT_FILE;
    else process.env.SSL_CERT_FILE = before;
    front.close();
    await s.done();
  }
});

test('bad arguments are refused before anything is read', async () => {
  const dir = makeWorkdir();
  try {
    for (const [args, err] of [
      [['sync'], /sync needs the relay's URL/],
      [['sync', 'http://example.com'], /not a ws:\/\/ or wss:\/\/ URL/],
      [['sync', 'ws://127.0.0.1:1', '--direction', 'sideways'], /--direction needs down, up or both/],
      [['sync', 'ws://127.0.0.1:1', '--filter', '[1]'], /--filter needs one JSON filter object/],
      [['export', '--filter', '{}'], /--filter and --direction belong to sync/],
    ]) {
      const out = await runAdmin(args, { cwd: dir });
      assert.equal(out.code, 1, args.join(' '));
      assert.match(out.stderr, err);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
