// The clients of the cluster tests, run on the cluster's client host (the test process itself
// cannot reach into the namespaces). Publishes events one after another on each relay it is
// given and watches every relay's live subscription; prints one JSON line per verdict:
//   {"relay":i,"id":...,"ok":true|false,"reason":...,"ms":answer time,"seen":read back}
// ("seen": a REQ of the id on the same connection right after its OK true found it; null when
// not asked), and {"error":...} for a publisher that got no answer within the wait. On the line
// "stop" from its input it stops publishing, waits for the live deliveries to settle, prints
// {"live":[[ids of relay 1], ...]} and exits.
//
//   node driver.mjs '{"relays":["ws://..."],"publishOn":[0,1],"readBack":true,"waitMs":20000}'
import { createInterface } from 'node:readline';
import { Client, sleep } from '../e2e/lib/relay.js';
import { newKey, signed } from '../e2e/lib/events.js';
import { isOkFor } from '../e2e/lib/messages.js';

const plan = JSON.parse(process.argv[2]);
const key = newKey();
const print = (value) => process.stdout.write(JSON.stringify(value) + '\n');

const watchers = await Promise.all(plan.relays.map((url) => Client.open(url)));
const live = plan.relays.map(() => []);
watchers.forEach((w, i) => {
  w.send(['REQ', 'live', { authors: [key.pubkey], limit: 0 }]);
  w.ws.on('message', (data) => {
    const m = JSON.parse(data.toString());
    if (m[0] === 'EVENT' && m[1] === 'live') live[i].push(m[2].id);
  });
});
await Promise.all(watchers.map((w) => w.next((m) => m[0] === 'EOSE' && m[1] === 'live', 15000)));

let stopping = false;
let counter = 0;
async function publisher(index) {
  let client = await Client.open(plan.relays[index]);
  while (!stopping) {
    const event = signed(key, { content: `round ${++counter} on ${index}` });
    const started = Date.now();
    client.send(['EVENT', event]);
    let ok;
    try {
      ok = await client.next(isOkFor(event), plan.waitMs ?? 20000);
    } catch (err) {
      print({ relay: index, id: event.id, error: 'no answer' });
      client.ws.terminate();
      client = await Client.open(plan.relays[index]);
      continue;
    }
    const verdict = { relay: index, id: event.id, ok: ok[2], reason: ok[3], ms: Date.now() - started, seen: null };
    if (ok[2] && plan.readBack) {
      const sub = `r${counter}`;
      client.send(['REQ', sub, { ids: [event.id] }]);
      const got = [];
      for (;;) {
        const m = await client.next((x) => x[1] === sub, 15000);
        if (m[0] !== 'EVENT') break;
        got.push(m[2].id);
      }
      verdict.seen = got.includes(event.id);
    }
    print(verdict);
    // A refusal comes at once while the database is away: paced, not spun on.
    if (!ok[2]) await sleep(100);
  }
  client.ws.close();
}

const running = (plan.publishOn ?? plan.relays.map((_, i) => i)).map((i) => publisher(i));
createInterface({ input: process.stdin }).on('line', async (line) => {
  if (line.trim() !== 'stop' || stopping) return;
  stopping = true;
  await Promise.all(running);
  await sleep(2000);
  print({ live });
  process.exit(0);
});
