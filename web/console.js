// The console: each call is a management request signed by the browser's signer (window.nostr);
// the page never sees a secret key. It shows the relay's answer as it came, 401s included.
'use strict';
(function () {
  const root = document.getElementById('console');
  const url = root.dataset.url; // the relay's public URL as http(s): what the relay checks `u` against
  const status = document.getElementById('signer');
  const answer = document.getElementById('answer');

  // Methods and their parameters, as the relay takes them.
  const groups = [
    ['Pubkeys', [['banpubkey', ['pubkey', 'reason']], ['unbanpubkey', ['pubkey']], ['listbannedpubkeys', []],
      ['allowpubkey', ['pubkey', 'reason']], ['unallowpubkey', ['pubkey']], ['listallowedpubkeys', []]]],
    ['Events', [['banevent', ['event id', 'reason']], ['allowevent', ['event id']], ['listbannedevents', []],
      ['listeventsneedingmoderation', []]]],
    ['Kinds', [['allowkind', ['kind']], ['disallowkind', ['kind']], ['listallowedkinds', []]]],
    ['Addresses', [['blockip', ['address or range', 'reason']], ['unblockip', ['address or range']], ['listblockedips', []]]],
    ['Relay', [['changerelayname', ['name']], ['changerelaydescription', ['description']], ['changerelayicon', ['icon URL']],
      ['supportedmethods', []]]],
    ['Members and invites', [['createinvite', ['uses', 'seconds valid']], ['listinvites', []], ['revokeinvite', ['code']]]],
    ['Roles', [['createrole', ['id', 'label', 'description', 'color', 'order']], ['editrole', ['id', 'label', 'description', 'color', 'order']],
      ['deleterole', ['id']], ['assignrole', ['pubkey', 'role id']], ['unassignrole', ['pubkey', 'role id']], ['listroles', []]]],
  ];
  const numeric = new Set(['kind', 'uses', 'seconds valid']);

  // SHA-256, since crypto.subtle exists only on https and localhost pages.
  function sha256hex(text) {
    const k = new Uint32Array([0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
      0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb,
      0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f,
      0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2]);
    const h = new Uint32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
    const data = new TextEncoder().encode(text);
    const length = Math.ceil((data.length + 9) / 64) * 64;
    const m = new Uint8Array(length);
    m.set(data);
    m[data.length] = 0x80;
    const view = new DataView(m.buffer);
    view.setUint32(length - 4, data.length * 8);
    view.setUint32(length - 8, Math.floor(data.length / 0x20000000));
    const w = new Uint32Array(64);
    const rotr = (x, n) => (x >>> n) | (x << (32 - n));
    for (let off = 0; off < length; off += 64) {
      for (let i = 0; i < 16; i++) w[i] = view.getUint32(off + i * 4);
      for (let i = 16; i < 64; i++) {
        const s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >>> 3);
        const s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >>> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
      }
      let [a, b, c, d, e, f, g, hh] = h;
      for (let i = 0; i < 64; i++) {
        const t1 = (hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i]) >>> 0;
        const t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) >>> 0;
        hh = g; g = f; f = e; e = (d + t1) >>> 0; d = c; c = b; b = a; a = (t1 + t2) >>> 0;
      }
      h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
    }
    return Array.from(h, (x) => x.toString(16).padStart(8, '0')).join('');
  }

  function show(text, bad) {
    answer.textContent = text;
    answer.classList.toggle('error', !!bad);
  }

  async function call(method, params) {
    if (!window.nostr) return show('No signer: install a browser extension that provides window.nostr (NIP-07).', true);
    const body = JSON.stringify({ method, params });
    let event;
    try {
      event = await window.nostr.signEvent({
        kind: 27235, created_at: Math.floor(Date.now() / 1000), content: '',
        tags: [['u', url], ['method', 'POST'], ['payload', sha256hex(body)]],
      });
    } catch (e) {
      return show(`The signer refused: ${e && e.message ? e.message : e}`, true);
    }
    const token = btoa(String.fromCharCode(...new TextEncoder().encode(JSON.stringify(event))));
    show(`${method}: waiting for the relay…`);
    try {
      const res = await fetch('/', { method: 'POST', headers: { 'Content-Type': 'application/nostr+json+rpc', Authorization: `Nostr ${token}` }, body });
      const text = await res.text();
      let shown = text;
      try { shown = JSON.stringify(JSON.parse(text), null, 2); } catch (e) { /* not JSON: as it came */ }
      show(`${method} → HTTP ${res.status}\n${shown}`, !res.ok || /"error":\s*"[^"]/.test(text));
    } catch (e) {
      show(`${method}: the request failed: ${e.message}`, true);
    }
  }

  const forms = document.getElementById('methods');
  for (const [title, methods] of groups) {
    const h = document.createElement('h2');
    h.textContent = title;
    forms.append(h);
    for (const [method, params] of methods) {
      const form = document.createElement('form');
      form.className = 'call';
      form.dataset.method = method;
      const label = document.createElement('code');
      label.textContent = method;
      const inputs = document.createElement('div');
      inputs.className = 'params';
      for (const p of params) {
        const input = document.createElement('input');
        input.name = p;
        input.placeholder = p;
        inputs.append(input);
      }
      const go = document.createElement('button');
      go.type = 'submit';
      go.textContent = 'Send';
      form.append(label, inputs, go);
      form.addEventListener('submit', (ev) => {
        ev.preventDefault();
        const values = params.map((p) => form.elements[p].value.trim());
        // Optional trailing parameters (a reason) are left out when empty.
        while (values.length && values[values.length - 1] === '') values.pop();
        call(method, values.map((v, i) => (numeric.has(params[i]) && v !== '' ? Number(v) : v)));
      });
      forms.append(form);
    }
  }

  async function showSigner() {
    if (!window.nostr) {
      status.textContent = 'No NIP-07 signer found: install one in this browser to sign the calls.';
      status.classList.add('error');
      return;
    }
    try {
      status.textContent = `Signing as ${await window.nostr.getPublicKey()}`;
    } catch (e) {
      status.textContent = 'A signer is present; it will ask before each call.';
    }
  }
  if (!url) {
    status.textContent = 'Set [network] public_url: the relay checks each signed call against it.';
    status.classList.add('error');
  } else {
    // An extension may put window.nostr in place just after the page loads.
    setTimeout(showSigner, 300);
  }
})();
