// The load of bench/cluster/run.sh, on the cluster's client host. Prints one JSON line.
//
//   node load.mjs ingest URL EVENTS CONNECTIONS WINDOW   OK-true events per second on one relay
//   node load.mjs req URL SECONDS CONNECTIONS            REQs answered per second (one in flight
//                                                        per connection: the newest 20 of kind 1)
//   node load.mjs live FROM_URL TO_URL ROUNDS            from the OK on FROM to the EVENT on TO
//
// An ingest process signs its events before it connects (on worker threads), so that the
// figure is the relays' and the databases', not the signing's; several run at once, one per relay.
import { Client } from '../../tests/e2e/lib/relay.js';
import { newKey, signed, signedMany } from '../../tests/e2e/lib/events.js';

const [mode, ...args] = process.argv.slice(2);
const print = (value) => process.stdout.write(JSON.stringify(value) + '\n');
const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

async function ingest(url, total, connections, window) {
  // Authors of their own per process: events of one author wait on each other's locks.
  const keys = Array.from({ length: 16 }, newKey);
  const share = Math.ceil(total / keys.length);
  const events = (await Promise.all(keys.map((key) =>
    signedMany(key, Array.from({ length: share }, (_, i) => ({ content: `load ${i} ${Math.random()}`, tags: [['t', 'load']] })))))).flat().slice(0, total);
  const clients = await Promise.all(Array.from({ length: connections }, () => Client.open(url, { perMessageDeflate: false })));
  let next = 0;
  let accepted = 0;
  let refused = 0;
  const started = Date.now();
  await Promise.all(clients.map((client) => new Promise((done) => {
    let inFlight = 0;
    const send = () => {
      while (inFlight < window && next < events.length) {
        client.ws.send(JSON.stringify(['EVENT', events[next++]]));
        inFlight++;
      }
      if (inFlight === 0) done();
    };
    client.ws.on('message', (data) => {
      const m = JSON.parse(data.toString());
      if (m[0] !== 'OK') return;
      if (m[2]) accepted++;
      else refused++;
      inFlight--;
      send();
    });
    send();
  })));
  const seconds = (Date.now() - started) / 1000;
  clients.forEach((c) => c.ws.close());
  print({ accepted, refused, seconds, rate: accepted / seconds });
}

async function req(url, seconds, connections) {
  const key = newKey();
  const clients = await Promise.all(Array.from({ length: connections }, () => Client.open(url, { perMessageDeflate: false })));
  const until = Date.now() + seconds * 1000;
  let answered = 0;
  const started = Date.now();
  await Promise.all(clients.map(async (client, c) => {
    for (let i = 0; Date.now() < until; i++) {
      const sub = `q${c}-${i}`;
      client.send(['REQ', sub, { kinds: [1], limit: 20 }]);
      await client.next((m) => m[0] === 'EOSE' && m[1] === sub, 15000);
      client.send(['CLOSE', sub]);
      client.messages.length = 0;
      answered++;
    }
  }));
  clients.forEach((c) => c.ws.close());
  print({ answered, rate: answered / ((Date.now() - started) / 1000), unused: key.pubkey.length });
}

async function live(from, to, rounds) {
  const key = newKey();
  const publisher = await Client.open(from);
  const watcher = await Client.open(to);
  watcher.send(['REQ', 'live', { authors: [key.pubkey], limit: 0 }]);
  await watcher.untilEose('live');
  const delays = [];
  for (let i = 0; i < rounds; i++) {
    const event = signed(key, { content: `live ${i}` });
    let okAt;
    const seen = watcher.next((m) => m[0] === 'EVENT' && m[2].id === event.id, 15000).then(() => process.hrtime.bigint());
    publisher.send(['EVENT', event]);
    await publisher.next((m) => m[0] === 'OK' && m[1] === event.id, 15000).then(() => (okAt = process.hrtime.bigint()));
    const seenAt = await seen;
    // Delivered before the OK came back: counted as no delay.
    delays.push(Math.max(0, Number(seenAt - okAt) / 1e6));
  }
  delays.sort((a, b) => a - b);
  print({ rounds, p50: quantile(delays, 0.5), p99: quantile(delays, 0.99), max: delays.at(-1) });
  publisher.ws.close();
  watcher.ws.close();
}

if (mode === 'ingest') await ingest(args[0], Number(args[1]), Number(args[2]), Number(args[3]));
else if (mode === 'req') await req(args[0], Number(args[1]), Number(args[2]));
else if (mode === 'live') await live(args[0], args[1], Number(args[2]));
else throw new Error(`unknown mode ${mode}`);
process.exit(0);
