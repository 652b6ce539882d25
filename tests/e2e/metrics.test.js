// GET /metrics: Prometheus text, counters that move, and access limited to allowed addresses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { withRelay, makeWorkdir } from './lib/relay.js';
import { newKey, signed } from './lib/events.js';

function get(port, path) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, path }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

const SAMPLE = /^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="(\\.|[^"\\])*"(,[a-zA-Z_][a-zA-Z0-9_]*="(\\.|[^"\\])*")*)?\})? (-?[0-9.eE+-]+|\+Inf|NaN)$/;

// Parses the text format line by line; every line must be a comment or a sample.
function parse(text) {
  const samples = new Map();
  for (const line of text.split('\n')) {
    if (line === '') continue;
    if (line.startsWith('# HELP ') || line.startsWith('# TYPE ')) continue;
    const m = SAMPLE.exec(line);
    assert.ok(m, `not a sample line: ${JSON.stringify(line)}`);
    samples.set(line.slice(0, line.lastIndexOf(' ')), Number(line.slice(line.lastIndexOf(' ') + 1)));
  }
  return samples;
}

function dirWithConfig(toml) {
  const dir = makeWorkdir();
  writeFileSync(join(dir, 'pellmire.toml'), toml);
  return dir;
}

test('metrics are off by default', async () => {
  await withRelay({}, async (relay) => {
    assert.equal((await get(relay.port, '/metrics')).status, 404);
  });
});

test('metrics parse as Prometheus text and their counters move', async () => {
  await withRelay({ removeDir: true, dir: dirWithConfig('[metrics]\nenabled = true\n') }, async (relay) => {
    const before = parse((await get(relay.port, '/metrics')).body);
    assert.equal(before.get('pellmire_events_accepted_total'), 0);

    const key = newKey();
    const c = await relay.connect();
    c.send(['REQ', 'live', { kinds: [1] }]);
    await c.untilEose('live');
    const good = signed(key);
    c.send(['EVENT', good]);
    await c.next((m) => m[0] === 'OK');
    await c.next((m) => m[0] === 'EVENT');
    const bad = { ...signed(key), content: 'tampered' };
    c.send(['EVENT', bad]);
    await c.next((m) => m[0] === 'OK');
    c.send('not json');
    c.send(['REQ', 'q', {}]);
    await c.untilEose('q');

    const res = await get(relay.port, '/metrics');
    assert.equal(res.status, 200);
    assert.match(res.headers['content-type'], /^text\/plain/);
    const after = parse(res.body);
    assert.equal(after.get('pellmire_connections_open'), 1);
    assert.equal(after.get('pellmire_events_accepted_total'), 1);
    assert.equal(after.get('pellmire_events_refused_total{reason="invalid: id"}'), 1);
    assert.equal(after.get('pellmire_messages_received_total{type="EVENT"}'), 2);
    assert.equal(after.get('pellmire_messages_received_total{type="REQ"}'), 2);
    assert.equal(after.get('pellmire_subscriptions_open'), 2);
    assert.equal(after.get('pellmire_live_deliveries_total'), 1);
    assert.equal(after.get('pellmire_query_duration_seconds_count'), 2);
    assert.ok(after.get('pellmire_commit_batch_events_count') >= 1);
    assert.ok(after.get('pellmire_database_bytes') > 0);
    // Bucket bounds are the shortest decimals of their values, as configured.
    assert.ok(after.has('pellmire_query_duration_seconds_bucket{le="0.0005"}'), 'le="0.0005" is printed in full digits');
    for (const key of after.keys()) assert.doesNotMatch(key, /le="[0-9.]{12,}"/);
  });
});

test('metrics are refused to addresses the allow list does not name', async () => {
  await withRelay({ removeDir: true, dir: dirWithConfig('[metrics]\nenabled = true\nallow = ["192.0.2.1"]\n') }, async (relay) => {
    assert.equal((await get(relay.port, '/metrics')).status, 403);
  });
  await withRelay({ removeDir: true, dir: dirWithConfig('[metrics]\nenabled = true\nallow = ["127.0.0.1"]\n') }, async (relay) => {
    assert.equal((await get(relay.port, '/metrics')).status, 200);
  });
});
