// The configuration file as the relay reads it: errors stop it before anything is opened; the
// settings reach the information document, the limits and the write policy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, rmSync, writeFileSync, readFileSync } from 'node:fs';
import { request } from 'node:http';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { runRelay, withRelay, startRelay, makeWorkdir, freePort, schemaPath, projectRoot, sleep } from './lib/relay.js';
import { runAdmin } from './lib/admin.js';
import { newKey, now, signed } from './lib/events.js';
import { publish } from './lib/messages.js';
import { npubEncode, nsecEncode } from 'nostr-tools/nip19';

const alice = newKey();
const bob = newKey();
const carol = newKey();
const plainLines = (stdout) => stdout.replace(/\x1b\[[0-9;]*m/g, '');

// A working directory with a db directory and, when toml is given, pellmire.toml in it.
function workdir(toml, { schema = true } = {}) {
  const dir = makeWorkdir({ schema });
  if (toml !== undefined) writeFileSync(join(dir, 'pellmire.toml'), toml);
  return dir;
}

async function withConfiguredRelay(toml, fn) {
  const dir = workdir(toml);
  try {
    return await withRelay({ dir }, fn);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

function getInfo(port) {
  return new Promise((resolveGet, reject) => {
    const req = request({ host: '127.0.0.1', port, path: '/', headers: { Accept: 'application/nostr+json' } }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolveGet({ status: res.statusCode, type: res.headers['content-type'], body }));
    });
    req.on('error', reject);
    req.end();
  });
}

test('a bad configuration names file, line and key, exits 1 and opens nothing', async () => {
  const cases = [
    { name: 'unknown section', toml: '[info]\nname = "x"\n[nonsense]\nx = 1\n', at: '3: nonsense: unknown section' },
    { name: 'unknown key', toml: '[limits]\nmax_filter = 2\n', at: '2: limits.max_filter: unknown key' },
    { name: 'wrong type', toml: '[info]\n\nname = 5\n', at: '3: info.name: must be a string' },
    { name: 'wrong type in a list', toml: '[policy]\nkind_block = [1, "7"]\n', at: '2: policy.kind_block: must be an integer' },
    { name: 'out of range', toml: '[limits]\nmax_filters = 0\n', at: '2: limits.max_filters: must be between 1 and 10000' },
    { name: 'no events in flight', toml: '[limits]\nmax_events_in_flight = 0\n', at: '2: limits.max_events_in_flight: must be between 1 and 1000000' },
    { name: 'port out of range', toml: '[network]\nport = 70000\n', at: '2: network.port: must be between 1 and 65535' },
    { name: 'readers out of range', toml: '[database]\nreaders = -1\n', at: '2: database.readers: must be between 0 and 256' },
    { name: 'bad pubkey', toml: '[info]\npubkey = "ABC"\n', at: '2: info.pubkey: is not a pubkey: a hex pubkey is 64 characters, this one is 3' },
    {
      name: 'secret key as the operator pubkey',
      toml: `[info]\npubkey = "${nsecEncode(alice.secret)}"\n`,
      at: '2: info.pubkey: is not a pubkey: this is a secret key (nsec): use the public key (npub), and keep the nsec out of any file or list others may read',
    },
    // A name could resolve to several addresses or none; an interface name to whichever comes first.
    { name: 'host name as bind', toml: '[network]\nbind = "localhost"\n', at: '2: network.bind: must be empty or a numeric IPv4 or IPv6 address' },
    { name: 'interface name as bind', toml: '[network]\nbind = "lo"\n', at: '2: network.bind: must be empty or a numeric IPv4 or IPv6 address' },
    { name: 'http URL as public_url', toml: '[network]\npublic_url = "https://relay.example.org"\n', at: '2: network.public_url: must be empty or a ws:// or wss:// URL with a host' },
    {
      name: 'bad pubkey in a list',
      toml: `[policy]\npubkey_allow = [\n  "${alice.pubkey}",\n  "${bob.pubkey.toUpperCase()}",\n]\n`,
      at: '4: policy.pubkey_allow: holds something that is not a pubkey: a hex pubkey is written in lowercase',
    },
    {
      name: 'npub with a bad checksum',
      toml: `[limits]\nrate_exempt_pubkeys = ["${npubEncode(alice.pubkey).slice(0, -1)}${npubEncode(alice.pubkey).endsWith('q') ? 'p' : 'q'}"]\n`,
      at: '2: limits.rate_exempt_pubkeys: holds something that is not a pubkey: the npub\'s checksum does not match: a character is mistyped (copy it again from its source)',
    },
    {
      name: 'secret key in a pubkey list',
      toml: `[policy]\npubkey_allow = ["${nsecEncode(bob.secret)}"]\n`,
      at: '2: policy.pubkey_allow: holds something that is not a pubkey: this is a secret key (nsec): use the public key (npub), and keep the nsec out of any file or list others may read',
    },
    { name: 'unknown backend', toml: '[database]\nbackend = "mysql"\n', at: '2: database.backend: must be "sqlite" or "postgresql"' },
    { name: 'not a PostgreSQL URL', toml: '[database]\nurl = "mysql://db/x"\n', at: '2: database.url: must be empty or a postgresql:// or postgres:// URL or a key=value connection string' },
    { name: 'postgresql without a URL', toml: '[database]\nbackend = "postgresql"\n', at: ' database.url: must be set when database.backend is "postgresql"' },
    { name: 'trust depth out of range', toml: '[trust]\ndepth = 3\n', at: '2: trust.depth: must be between 1 and 2' },
    { name: 'trusted writes without roots', toml: '[trust]\nwrites = "trusted"\n', at: ' trust.writes: needs trust.roots, whose follow lists say who is trusted' },
    {
      name: 'trusted-or-pow without a floor',
      toml: `[trust]\nroots = ["${alice.pubkey}"]\nwrites = "trusted-or-pow"\n`,
      at: ' trust.writes: "trusted-or-pow" needs policy.min_pow above 0',
    },
    { name: 'min_pow out of range', toml: '[policy]\nmin_pow = 300\n', at: '2: policy.min_pow: must be between 0 and 256' },
    { name: 'not TOML', toml: '[info\n', at: "1: Error while parsing table header: expected ']', saw '\\n'" },
    {
      name: 'unquoted address',
      toml: '[network]\nbind = 127.0.0.1\n',
      at: "2: Error while parsing floating-point: expected decimal digit or exponent, saw '.' (text values need quotes: bind = \"127.0.0.1\")",
    },
    { name: 'unquoted name', toml: '[info]\nname = My relay # ours\n', at: '2: Error while parsing value: could not determine value type (text values need quotes: name = "My relay")' },
  ];
  for (const c of cases) {
    // The default file and one named with -c are read alike.
    for (const viaFlag of [false, true]) {
      const dir = makeWorkdir({ schema: false });
      try {
        const file = viaFlag ? 'relay.toml' : 'pellmire.toml';
        writeFileSync(join(dir, file), c.toml);
        const args = ['-p', String(await freePort()), ...(viaFlag ? ['-c', file] : [])];
        const r = await runRelay(args, { cwd: dir });
        const label = `${c.name} (${file})`;
        assert.equal(r.code, 1, `${label}: status`);
        assert.equal(plainLines(r.stdout), `[ERROR] Invalid configuration: ${file}:${c.at}\n`, label);
        assert.equal(existsSync(join(dir, 'db', 'pellmire.db')), false, `${label}: database created`);
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    }
  }
});

test('-c naming a directory, a device or no file: status 1 with what is wrong, before anything opens', async () => {
  const dir = makeWorkdir({ schema: false });
  try {
    mkdirSync(join(dir, 'conf.d'));
    const cases = [
      { file: 'conf.d', why: 'not a regular file' },
      { file: '/dev/zero', why: 'not a regular file' },
      { file: 'missing.toml', why: 'cannot open: No such file or directory' },
    ];
    for (const c of cases) {
      const r = await runRelay(['-c', c.file, '-p', String(await freePort())], { cwd: dir });
      assert.equal(r.code, 1, c.file);
      assert.equal(plainLines(r.stdout), `[ERROR] Invalid configuration: ${c.file}: ${c.why}\n`, c.file);
    }
    assert.equal(existsSync(join(dir, 'db', 'pellmire.db')), false);
    // /dev/null is the way to say "the defaults", and stays so.
    assert.equal((await runAdmin(['-c', '/dev/null', '-d', 'none.db', 'stats'], { cwd: dir })).stderr, 'pellmire-admin: no database at none.db (create it with: sqlite3 none.db < db/schema.sql)\n');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('configured information and limits appear in the information document and are enforced', async () => {
  const operator = newKey();
  const toml = `# a comment
[info]
name = "Test Relay"
description = "for tests"
pubkey = "${npubEncode(operator.pubkey)}"
contact = "mailto:ops@example.org"

[limits]
max_filters = 2
max_filter_values = 3
max_connection_values = 5
max_subscription_id_length = 20
max_event_tags = 2
max_future_seconds = 60
max_past_seconds = 3600
`;
  await withConfiguredRelay(toml, async (relay) => {
    const info = await getInfo(relay.port);
    assert.equal(info.status, 200);
    assert.equal(info.type, 'application/nostr+json');
    const doc = JSON.parse(info.body);
    assert.equal(doc.name, 'Test Relay');
    assert.equal(doc.description, 'for tests');
    assert.equal(doc.pubkey, operator.pubkey, 'an npub is published as hex');
    assert.equal(doc.contact, 'mailto:ops@example.org');
    assert.equal(doc.limitation.max_filters, 2);
    assert.equal(doc.limitation.max_subid_length, 20);
    assert.equal(doc.limitation.max_event_tags, 2);
    assert.equal(doc.limitation.created_at_lower_limit, 3600);
    assert.equal(doc.limitation.created_at_upper_limit, 60);

    const client = await relay.connect();
    client.send(['REQ', 'three', { kinds: [1] }, { kinds: [2] }, { kinds: [3] }]);
    assert.deepEqual(await client.next(), ['CLOSED', 'three', 'invalid: too many filters']);
    client.send(['REQ', 'two', { kinds: [1] }, { kinds: [2] }]);
    assert.deepEqual(await client.next(), ['EOSE', 'two']);
    // 'two' holds 2 values of the 5 the connection may hold.
    const reqs = [
      { sub: 'x'.repeat(21), filter: { kinds: [1] }, reply: ['CLOSED', 'x'.repeat(21), 'invalid: subscription id must be 1 to 20 characters'] },
      { sub: 'x'.repeat(20), filter: { kinds: [1] }, reply: ['EOSE', 'x'.repeat(20)] },
      { sub: 'four', filter: { kinds: [1, 2, 3, 4] }, reply: ['CLOSED', 'four', 'invalid: too many values in a filter'] },
      { sub: 'three', filter: { kinds: [1, 2, 3] }, reply: ['CLOSED', 'three', 'invalid: too many values held in subscriptions'] },
      { sub: 'two', filter: { kinds: [1, 2, 3] }, reply: ['EOSE', 'two'] }, // replaces 'two': 3 + 1 held
    ];
    for (const r of reqs) {
      client.send(['REQ', r.sub, r.filter]);
      assert.deepEqual(await client.next(), r.reply, r.sub);
    }

    const cases = [
      { event: signed(alice, { tags: [['t', 'a'], ['t', 'b'], ['t', 'c']] }), ok: [false, 'invalid: too many tags'] },
      { event: signed(alice, { tags: [['t', 'a'], ['t', 'b']] }), ok: [true, ''] },
      { event: signed(alice, { created_at: now() + 600 }), ok: [false, 'invalid: created_at out of range'] },
      { event: signed(alice, { created_at: now() - 7200 }), ok: [false, 'invalid: created_at out of range'] },
      { event: signed(alice, { created_at: now() + 30, content: 'soon' }), ok: [true, ''] },
      { event: signed(alice, { created_at: now() - 1800, content: 'recent' }), ok: [true, ''] },
    ];
    for (const c of cases) {
      const reply = await publish(client, c.event);
      assert.deepEqual(reply.slice(2), c.ok, `created_at ${c.event.created_at - now()}, ${c.event.tags.length} tags`);
    }
  });
});

test('allow- and block-lists refuse events with the blocked reply', async () => {
  const relays = [
    {
      // An npub and the hex of the same key name the same author.
      toml: `[policy]\npubkey_allow = ["${npubEncode(alice.pubkey)}", "${bob.pubkey}"]\npubkey_block = ["${npubEncode(bob.pubkey)}"]\nkind_block = [7]\n`,
      cases: [
        { event: signed(alice, { kind: 1 }), ok: [true, ''] },
        { event: signed(carol, { kind: 1 }), ok: [false, 'blocked: pubkey not allowed'] },
        { event: signed(bob, { kind: 1 }), ok: [false, 'blocked: pubkey is blocked'] },
        { event: signed(alice, { kind: 7, content: '+' }), ok: [false, 'blocked: kind is blocked'] },
      ],
    },
    {
      toml: '[policy]\nkind_allow = [1, 30023]\n',
      cases: [
        { event: signed(carol, { kind: 1 }), ok: [true, ''] },
        { event: signed(carol, { kind: 30023, tags: [['d', 'x']] }), ok: [true, ''] },
        { event: signed(carol, { kind: 0, content: '{}' }), ok: [false, 'blocked: kind not allowed'] },
      ],
    },
  ];
  for (const { toml, cases } of relays) {
    await withConfiguredRelay(toml, async (relay) => {
      const client = await relay.connect();
      for (const c of cases) {
        const reply = await publish(client, c.event);
        assert.deepEqual(reply.slice(2), c.ok, `${toml}: kind ${c.event.kind}`);
      }
      const stored = execFileSync('sqlite3', [join(relay.dir, 'db', 'pellmire.db'), 'SELECT COUNT(*) FROM event'], { encoding: 'utf8' });
      assert.equal(Number(stored), cases.filter((c) => c.ok[0]).length, 'only accepted events are stored');
    });
  }
});

test('[database] path is where the relay and pellmire-admin keep the events', async () => {
  const dir = workdir('[database]\npath = "data/events.db"\n', { schema: false });
  try {
    mkdirSync(join(dir, 'data'));
    execFileSync('sqlite3', [join(dir, 'data', 'events.db')], { input: readFileSync(schemaPath) });
    const event = signed(alice, { content: 'where am I' });
    await withRelay({ dir }, async (relay) => {
      const client = await relay.connect();
      assert.deepEqual(await publish(client, event), ['OK', event.id, true, '']);
    });
    assert.equal(existsSync(join(dir, 'db', 'pellmire.db')), false);
    const exported = await runAdmin(['export'], { cwd: dir });
    assert.equal(exported.code, 0, exported.stderr);
    assert.equal(JSON.parse(exported.stdout).id, event.id);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('[database] readers: one reader thread per core the relay may run on, or as many as it says', async () => {
  // The relay's threads once the last of them (the signature checkers) has started.
  const threads = async (options) => {
    const relay = await startRelay({ dir: makeWorkdir(), removeDir: true, ...options });
    try {
      let count = 0;
      for (let same = 0; same < 5; ) {
        await sleep(50);
        const now = readdirSync(`/proc/${relay.proc.pid}/task`).length;
        same = now === count ? same + 1 : 0;
        count = now;
      }
      return count;
    } finally {
      await relay.stop();
      relay.cleanup();
    }
  };
  const oneCore = await threads({ cpus: '0' });
  // A second core: one more reader, one more service thread and one signature checker.
  assert.equal(await threads({ cpus: '0,1' }), oneCore + 3);
  assert.equal(await threads({ cpus: '0', toml: '[database]\nreaders = 4\n' }), oneCore + 3);
});

test('the example configuration holds every default: the relay starts with it and advertises the same', async () => {
  const example = join(projectRoot, 'pellmire.example.toml');
  // Each relay made a key of its own: the documents differ in self alone.
  const info = (body) => body.replace(/"self":"[0-9a-f]{64}",/, '');
  const withExample = await withRelay({ args: ['-c', example] }, async (relay) => info((await getInfo(relay.port)).body));
  const without = await withRelay({}, async (relay) => info((await getInfo(relay.port)).body));
  assert.equal(withExample, without);
});

test('[log] color and timestamps: plain lines with a UTC time for files and journald; a bad value is refused', async () => {
  const relay = await startRelay({ toml: '[log]\ncolor = "never"\ntimestamps = true\n' });
  const client = await relay.connect();
  client.send(['REQ', 'x', {}]);
  await client.next();
  await relay.stop('SIGTERM');
  const lines = relay.stdout.split('\n').filter((l) => l);
  assert.ok(!relay.stdout.includes('\x1b'), 'no colour codes');
  assert.equal(lines[0], '=== Pellmire Server ===');
  const logLines = lines.filter((l) => l !== lines[0] && !l.startsWith('[INFO] Received shutdown signal'));
  assert.ok(logLines.length > 5);
  for (const line of logLines) assert.match(line, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[(INFO|SUCCESS|WARNING|ERROR)\] /, line);

  const dir = makeWorkdir({ schema: false });
  try {
    writeFileSync(join(dir, 'pellmire.toml'), '[log]\ncolor = "sometimes"\n');
    const r = await runRelay(['-p', String(await freePort())], { cwd: dir });
    assert.equal(r.code, 1);
    assert.equal(plainLines(r.stdout), '[ERROR] Invalid configuration: pellmire.toml:2: log.color: must be "always", "auto" or "never"\n');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('SIGHUP reads the configuration again: [policy] and [limits] apply at once, [network] waits for a restart', async () => {
  const relay = await startRelay({ toml: '[policy]\nkind_block = [1]\n' });
  try {
    const client = await relay.connect();
    const note = signed(alice, { content: 'before the reload' });
    assert.deepEqual(await publish(client, note), ['OK', note.id, false, 'blocked: kind is blocked']);
    writeFileSync(join(relay.dir, 'pellmire.toml'), '[policy]\nkind_block = [7]\n[limits]\nmax_subscriptions = 1\n[network]\nport = 1\n');
    process.kill(relay.proc.pid, 'SIGHUP');
    await relay.waitForLog('Configuration reloaded from pellmire.toml: [policy], [limits] applied');
    await relay.waitForLog('Configuration: [network] changed; it takes effect at the next start');
    const after = signed(alice, { content: 'after the reload' });
    assert.deepEqual(await publish(client, after), ['OK', after.id, true, '']);
    const reaction = signed(alice, { kind: 7, content: '+' });
    assert.deepEqual(await publish(client, reaction), ['OK', reaction.id, false, 'blocked: kind is blocked']);
    client.send(['REQ', 'one', {}]);
    await client.untilEose('one');
    client.send(['REQ', 'two', {}]);
    assert.deepEqual(await client.next((m) => m[1] === 'two'), ['CLOSED', 'two', 'error: too many subscriptions']);
    // A file that no longer reads changes nothing, and the relay goes on.
    writeFileSync(join(relay.dir, 'pellmire.toml'), '[policy\n');
    process.kill(relay.proc.pid, 'SIGHUP');
    await relay.waitForLog('Configuration not reloaded: pellmire.toml:1:');
    const last = signed(alice, { content: 'still served' });
    assert.deepEqual(await publish(client, last), ['OK', last.id, true, '']);
  } finally {
    await relay.stop();
  }
});
