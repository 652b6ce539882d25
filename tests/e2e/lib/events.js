// Events made and signed by nostr-tools, a real client library, so that interoperability is tested.
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools';

export function newKey() {
  const secret = generateSecretKey();
  return { secret, pubkey: getPublicKey(secret) };
}

export function signed(key, { kind = 1, content = 'hello', tags = [], created_at } = {}) {
  const event = finalizeEvent(
    { kind, content, tags, created_at: created_at ?? Math.floor(Date.now() / 1000) },
    key.secret,
  );
  // A plain copy, without the library's bookkeeping symbol, compares equal to what the relay sends.
  return JSON.parse(JSON.stringify(event));
}
