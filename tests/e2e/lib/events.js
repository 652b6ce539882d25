// Events made and signed by nostr-tools, a real client library, so that interoperability is tested.
import './webcrypto.js'; // before nostr-tools
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools';
import { Worker } from 'node:worker_threads';
import { availableParallelism } from 'node:os';

export const now = () => Math.floor(Date.now() / 1000);

export function newKey() {
  const secret = generateSecretKey();
  return { secret, pubkey: getPublicKey(secret) };
}

export function signed(key, { kind = 1, content = 'hello', tags = [], created_at } = {}) {
  const event = finalizeEvent(
    { kind, content, tags, created_at: created_at ?? now() },
    key.secret,
  );
  // A plain copy, without the library's bookkeeping symbol, compares equal to what the relay sends.
  return JSON.parse(JSON.stringify(event));
}

// Signs one event per template ({ kind, content, tags, created_at }, as signed() takes them) on
// worker threads, in template order: a signature costs about 2 ms here, too slow for thousands in
// one thread.
export async function signedMany(key, templates) {
  const workers = Math.max(1, Math.min(availableParallelism() - 1, 16, Math.ceil(templates.length / 200)));
  const share = Math.ceil(templates.length / workers);
  const parts = await Promise.all(
    Array.from({ length: workers }, (_, w) => new Promise((resolveShare, reject) => {
      const worker = new Worker(new URL('./sign_worker.js', import.meta.url), {
        workerData: { secret: key.secret, templates: templates.slice(w * share, (w + 1) * share) },
      });
      worker.once('message', resolveShare);
      worker.once('error', reject);
    })),
  );
  return parts.flat();
}
