// The client's half of the messages most tests exchange with the relay: publishing events and
// reading back what is stored.
import assert from 'node:assert/strict';

// Whether m is the OK that answers event. Ids compare without case, so that the answer to an
// event sent with an upper-case id is found too.
export const isOkFor = (event) => (m) =>
  m[0] === 'OK' && typeof m[1] === 'string' && m[1].toLowerCase() === event.id.toLowerCase();

// Sends event and returns the OK that answers it.
export async function publish(client, event, timeoutMs = 5000) {
  client.send(['EVENT', event]);
  return client.next(isOkFor(event), timeoutMs);
}

// 'ok' when the relay takes event, else the reason it gives for refusing it.
export async function publishVerdict(client, event) {
  const ok = await publish(client, event);
  return ok[2] ? 'ok' : ok[3];
}

// Sends every event before waiting for the first answer; returns their OKs in the events' order.
export async function publishAll(client, events, timeoutMs = 5000) {
  for (const event of events) client.send(['EVENT', event]);
  const oks = [];
  for (const event of events) oks.push(await client.next(isOkFor(event), timeoutMs));
  return oks;
}

// publishAll, failing unless each event is taken as a new one.
export async function publishAccepted(client, events) {
  const oks = await publishAll(client, events);
  events.forEach((event, i) => assert.deepEqual(oks[i], ['OK', event.id, true, ''], `${event.id}: ${oks[i][3]}`));
}

// The ids of the stored events a REQ of filters is answered with, in the order they come, or its
// CLOSED message when the relay refuses it. The subscription is closed after its EOSE.
export async function storedIds(client, filters, timeoutMs = 5000) {
  const sub = `q${Math.random()}`;
  client.send(['REQ', sub, ...filters]);
  const ids = [];
  for (;;) {
    const m = await client.next((x) => Array.isArray(x) && x[1] === sub, timeoutMs);
    if (m[0] === 'CLOSED') return m;
    if (m[0] === 'EOSE') break;
    if (m[0] === 'EVENT') ids.push(m[2].id);
  }
  client.send(['CLOSE', sub]);
  return ids;
}

// storedIds with the default wait.
export const query = (client, ...filters) => storedIds(client, filters);
