// Relays on hosts of their own over a replicated PostgreSQL (tests/cluster/cluster.sh): the
// primary killed mid-publish and the standby promoted loses no acknowledged event and the relays
// go on without a restart; a relay host cut off from the databases refuses writes within seconds
// and catches up once the link returns. Needs root and network namespaces; skipped otherwise.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, closeSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { relayBinary, sleep } from '../e2e/lib/relay.js';

const here = dirname(fileURLToPath(import.meta.url));
const script = join(here, 'cluster.sh');

function probe() {
  try {
    execFileSync(script, ['probe'], { stdio: 'pipe' });
    return false;
  } catch (e) {
    return e.status === 77 ? String(e.stderr).trim() : `cluster probe failed: ${e.stderr}`;
  }
}
const skip = probe();

const cluster = (dir, ...args) => execFileSync(script, [args[0], dir, ...args.slice(1)], { encoding: 'utf8', timeout: 90000 });

// Brings the cluster up with its output in a file: the servers and relays it leaves running hold
// whatever it was given, and a pipe would keep the call waiting for them.
function clusterUp(dir, k, applyDelayMs) {
  const log = openSync(join(dirname(dir), 'up.log'), 'w');
  try {
    execFileSync(script, ['up', dir, String(k), relayBinary],
      { stdio: ['ignore', log, log], timeout: 90000, env: { ...process.env, CLUSTER_APPLY_DELAY_MS: String(applyDelayMs) } });
  } catch (err) {
    throw new Error(`cluster up failed: ${readFileSync(join(dirname(dir), 'up.log'), 'utf8')}`);
  } finally {
    closeSync(log);
  }
}

// The driver on the client host, its verdict lines gathered as they come.
function startDriver(dir, plan) {
  const child = spawn(script, ['exec', dir, 'client', process.execPath, join(here, 'driver.mjs'), JSON.stringify(plan)],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const verdicts = [];
  let live;
  let rest = '';
  const ended = new Promise((r) => child.on('exit', r));
  child.stdout.on('data', (data) => {
    const lines = (rest + data).split('\n');
    rest = lines.pop();
    for (const line of lines) {
      const value = JSON.parse(line);
      if (value.live) live = value.live;
      else verdicts.push({ ...value, at: Date.now() });
    }
  });
  return {
    verdicts,
    acked: () => verdicts.filter((v) => v.ok),
    async stop() {
      child.stdin.write('stop\n');
      let timer;
      await Promise.race([ended, new Promise((r) => (timer = setTimeout(r, 60000)))]);
      clearTimeout(timer);
      child.kill('SIGKILL');
      return live;
    },
    kill: () => child.kill('SIGKILL'),
  };
}

async function until(what, predicate, ms) {
  const deadline = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`not within ${ms} ms: ${what}`);
    await sleep(50);
  }
}

// Runs fn(dir, relays) on a cluster of k relay hosts, torn down on every way out; the relays' and
// servers' logs are printed when fn fails.
async function withCluster(k, fn, { applyDelayMs = 0 } = {}) {
  const dir = join(mkdtempSync(join(tmpdir(), 'pellmire-cluster-')), 'c');
  // The servers run as an unprivileged user, who must reach their folders inside.
  chmodSync(dirname(dir), 0o755);
  try {
    clusterUp(dir, k, applyDelayMs);
    const relays = Array.from({ length: k }, (_, i) => `ws://10.213.0.${11 + i}:7000`);
    await fn(dir, relays);
  } catch (err) {
    for (const log of ['db1/server.log', 'db2/server.log', ...Array.from({ length: k }, (_, i) => `r${i + 1}/relay.log`)]) {
      try {
        console.error(`--- ${log} ---\n${readFileSync(join(dir, log), 'utf8').split('\n').filter((l) => !/Received WebSocket|Handling EVENT|stored successfully|connection established|closed/.test(l)).slice(-40).join('\n')}`);
      } catch {
        // not made
      }
    }
    throw err;
  } finally {
    try {
      cluster(dir, 'down');
    } finally {
      rmSync(dirname(dir), { recursive: true, force: true });
    }
  }
}

// The ids of ids that host's database holds.
function storedOn(dir, host, ids) {
  if (ids.length === 0) return [];
  const out = cluster(dir, 'psql', host, `SELECT id FROM event WHERE id IN (${ids.map((id) => `'${id}'`).join(',')})`);
  return out.trim() === '' ? [] : out.trim().split('\n');
}

test('the primary killed mid-publish and the standby promoted: no acknowledged event is lost, writes resume on every relay without a restart, reads on the lagging standby see each connection\'s own writes, and live subscribers on every relay keep receiving', { skip, timeout: 240000 }, async () => {
  await withCluster(2, async (dir, relays) => {
    const driver = startDriver(dir, { relays, readBack: true });
    try {
      await until('acknowledgements on both relays', () => [0, 1].every((r) => driver.acked().filter((v) => v.relay === r).length >= 20), 30000);
      cluster(dir, 'kill-db', 'db1');
      const killedAt = Date.now();
      // No primary for a while: the relays refuse with a reason instead of holding the writes.
      await until('a refusal while no primary is reachable', () => driver.verdicts.some((v) => v.at > killedAt && v.reason === 'error: database unavailable'), 20000);
      cluster(dir, 'promote', 'db2');
      const promotedAt = Date.now();
      await until('acknowledgements on both relays after the promotion', () => [0, 1].every((r) => driver.acked().filter((v) => v.relay === r && v.at > promotedAt).length >= 20), 60000);
      const live = await driver.stop();
      const acked = driver.acked().map((v) => v.id);
      assert.deepEqual(new Set(storedOn(dir, 'db2', acked)), new Set(acked), 'acknowledged events missing on the new primary');
      for (const v of driver.verdicts) {
        assert.equal(v.error, undefined, `no answer for ${v.id} on relay ${v.relay}`);
        if (!v.ok) assert.match(v.reason, /^error: /, v.id);
      }
      assert.deepEqual(driver.acked().filter((v) => !v.seen).map((v) => v.id), [], 'acknowledged events a REQ on their connection did not find');
      // Every relay delivers what either took after the failover, once.
      const after = driver.acked().filter((v) => v.at > promotedAt + 100).map((v) => v.id);
      live.forEach((ids, r) => {
        assert.equal(new Set(ids).size, ids.length, `relay ${r + 1} delivered an event twice`);
        const got = new Set(ids);
        assert.deepEqual(after.filter((id) => !got.has(id)), [], `relay ${r + 1} missed live events after the failover`);
      });
    } finally {
      driver.kill();
    }
    // A standby that replays late: a REQ right after its own OK true must find the event all the same.
  }, { applyDelayMs: 200 });
});

test('a relay host cut off from the databases refuses writes with a reason within seconds, and once the link returns it takes them again and delivers them, losing and repeating nothing', { skip, timeout: 180000 }, async (t) => {
  await withCluster(1, async (dir, relays) => {
    const driver = startDriver(dir, { relays, waitMs: 30000 });
    try {
      await until('acknowledgements', () => driver.acked().length >= 10, 30000);
      cluster(dir, 'cut', 'r1');
      const cutAt = Date.now();
      await until('a refusal after the cut', () => driver.verdicts.some((v) => v.at > cutAt && v.reason === 'error: database unavailable'), 20000);
      const refusedAfter = driver.verdicts.find((v) => v.at > cutAt && !v.ok).at - cutAt;
      assert.ok(refusedAfter < 10000, `first refusal ${refusedAfter} ms after the cut`);
      t.diagnostic(`first refusal ${refusedAfter} ms after the cut`);
      cluster(dir, 'heal', 'r1');
      const healedAt = Date.now();
      await until('acknowledgements after the link returned', () => driver.acked().filter((v) => v.at > healedAt).length >= 10, 60000);
      const live = await driver.stop();
      const acked = driver.acked().map((v) => v.id);
      assert.deepEqual(new Set(storedOn(dir, 'db1', acked)), new Set(acked), 'acknowledged events missing');
      assert.equal(driver.verdicts.filter((v) => v.error).length, 0, 'a write got no answer');
      const got = live[0];
      assert.equal(new Set(got).size, got.length, 'an event delivered twice');
      const afterHeal = driver.acked().filter((v) => v.at > healedAt + 100).map((v) => v.id);
      assert.deepEqual(afterHeal.filter((id) => !got.includes(id)), [], 'live events missed after the link returned');
    } finally {
      driver.kill();
    }
  });
});
