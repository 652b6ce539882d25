// The relay's page and console in a browser: headless Chromium (Debian's) driven by puppeteer-core,
// with a test NIP-07 signer in the console's window. The HTTP answers are checked without one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { finalizeEvent } from 'nostr-tools';
import { withRelay } from './lib/relay.js';
import { newKey, signed } from './lib/events.js';
import { publishVerdict } from './lib/messages.js';

const admin = newKey();
const stranger = newKey();
const publicUrl = 'wss://relay.example.org';
const toml = `[info]\nname = "Harbour <Relay>"\ndescription = "Notes from the harbour"\n[network]\npublic_url = "${publicUrl}"\n` +
  `[admin]\npubkeys = ["${admin.pubkey}"]\n`;

async function get(port, path, headers = {}) {
  const res = await fetch(`http://127.0.0.1:${port}${path}`, { headers });
  return { status: res.status, headers: res.headers, body: await res.text() };
}

async function publish(relay, event) {
  const client = await relay.connect();
  try {
    return await publishVerdict(client, event);
  } finally {
    client.close();
  }
}

test('HTTP: the page for browsers, NIP-11 for clients, the live figures only where allowed, and [web] enabled = false', async () => {
  await withRelay({ toml: toml + '[web]\nstats_allow = ["10.0.0.0/8"]\n' }, async (relay) => {
    const page = await get(relay.port, '/', { Accept: 'text/html' });
    assert.equal(page.status, 200);
    assert.match(page.headers.get('content-type'), /^text\/html/);
    assert.match(page.headers.get('content-security-policy'), /default-src 'none'; script-src 'self'; style-src 'self';.* connect-src 'self'/);
    assert.ok(page.body.includes('<h1>Harbour &lt;Relay&gt;</h1>'), 'the name is text, not markup');
    assert.ok(page.body.includes(`<code id="address">${publicUrl}</code>`));
    assert.doesNotMatch(page.body, /<(script|link)[^>]+(src|href)="(https?:)?\/\//, 'every asset is the relay\'s own');
    const info = await get(relay.port, '/', { Accept: 'application/nostr+json' });
    assert.equal(JSON.parse(info.body).name, 'Harbour <Relay>');
    // Loopback is not in stats_allow: the figures are refused, the page still served.
    assert.equal((await get(relay.port, '/api/stats')).status, 403);
    for (const [path, type] of [['/web/relay.js', /^text\/javascript/], ['/web/console.js', /^text\/javascript/], ['/web/relay.css', /^text\/css/], ['/admin', /^text\/html/]]) {
      const r = await get(relay.port, path);
      assert.equal(r.status, 200, path);
      assert.match(r.headers.get('content-type'), type, path);
    }
    assert.equal((await get(relay.port, '/web/missing.js')).status, 404);
    // [web] is read again on SIGHUP: loopback may then read the figures.
    writeFileSync(join(relay.dir, 'pellmire.toml'), toml + '[web]\nstats_allow = ["127.0.0.1"]\n');
    process.kill(relay.proc.pid, 'SIGHUP');
    await relay.waitForLog('Configuration reloaded from pellmire.toml: [web] applied');
    const stats = await get(relay.port, '/api/stats');
    assert.equal(stats.status, 200);
    const figures = JSON.parse(stats.body);
    assert.equal(figures.connections, 0);
    assert.ok(figures.series.length >= 1 && figures.database_bytes > 0, stats.body);
  });
  await withRelay({ toml: '[web]\nenabled = false\n' }, async (relay) => {
    assert.equal((await get(relay.port, '/admin')).status, 404);
    assert.equal((await get(relay.port, '/api/stats')).status, 404);
    assert.match((await get(relay.port, '/')).body, /This is a Nostr relay/);
  });
});

// Chromium from Debian, started headless; null (with the reason) where it cannot start.
async function launchBrowser() {
  const executablePath = process.env.PELLMIRE_CHROMIUM || '/usr/bin/chromium';
  if (!existsSync(executablePath)) return { reason: `no browser at ${executablePath} (install Debian's chromium)` };
  const { default: puppeteer } = await import('puppeteer-core');
  const profile = mkdtempSync(join(tmpdir(), 'pellmire-chromium-'));
  try {
    const browser = await puppeteer.launch({
      executablePath,
      headless: true,
      userDataDir: profile,
      // Root has no user namespace sandbox here; the pages are the relay's own.
      args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--disable-background-networking', '--disable-component-update'],
    });
    return { browser, close: async () => { await browser.close(); rmSync(profile, { recursive: true, force: true }); } };
  } catch (e) {
    rmSync(profile, { recursive: true, force: true });
    return { reason: `chromium does not start: ${e.message.split('\n')[0]}` };
  }
}

// A page that records its console errors and every request that leaves the relay's origin.
async function watchedPage(browser, origin) {
  const page = await browser.newPage();
  const errors = [];
  const foreign = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('request', (r) => { if (!r.url().startsWith(origin + '/') && !r.url().startsWith('data:')) foreign.push(r.url()); });
  return { page, errors, foreign };
}

// A NIP-07 signer for the page: it signs with key in the test's process; the page never holds it.
async function injectSigner(page, key) {
  await page.exposeFunction('__testSign', (template) => finalizeEvent(template, key.secret));
  await page.evaluateOnNewDocument((pubkey) => {
    window.nostr = { getPublicKey: async () => pubkey, signEvent: async (template) => window.__testSign(template) };
  }, key.pubkey);
}

test('in a browser: the page draws its figures; the console bans a pubkey and shows a 401 for a wrong key', { timeout: 120000 }, async (t) => {
  const launched = await launchBrowser();
  if (!launched.browser) return t.skip(launched.reason);
  try {
    await withRelay({ toml }, async (relay) => {
      const origin = `http://127.0.0.1:${relay.port}`;
      assert.equal(await publish(relay, signed(newKey())), 'ok');

      // The page: its texts, its figures from /api/stats, nothing from elsewhere, no errors.
      const { page, errors, foreign } = await watchedPage(launched.browser, origin);
      await page.goto(origin + '/', { waitUntil: 'networkidle0' });
      await page.waitForSelector('#live .figure');
      const text = await page.evaluate(() => document.body.innerText);
      for (const expected of ['Harbour <Relay>', 'Notes from the harbour', publicUrl, 'Open: anyone may publish', 'NIP-01', 'NIP-11',
        'Connections', 'Events accepted', 'Events refused', 'Database', '1 since start'])
        assert.ok(text.includes(expected), `the page shows ${expected}`);
      const shots = mkdtempSync(join(tmpdir(), 'pellmire-shot-'));
      try {
        const file = join(shots, 'page.png');
        await page.screenshot({ path: file, fullPage: true });
        assert.ok(statSync(file).size > 10000, 'the screenshot holds a drawn page');
      } finally {
        rmSync(shots, { recursive: true, force: true });
      }
      assert.deepEqual(errors, []);
      assert.deepEqual(foreign, []);

      // The console, signing as an administrator, bans a pubkey; the relay then refuses its EVENT.
      const victim = newKey();
      assert.equal(await publish(relay, signed(victim)), 'ok');
      const adminPage = await watchedPage(launched.browser, origin);
      await injectSigner(adminPage.page, admin);
      await adminPage.page.goto(origin + '/admin', { waitUntil: 'networkidle0' });
      await adminPage.page.type('form[data-method="banpubkey"] input[name="pubkey"]', victim.pubkey);
      await adminPage.page.type('form[data-method="banpubkey"] input[name="reason"]', 'spam');
      await adminPage.page.click('form[data-method="banpubkey"] button');
      await adminPage.page.waitForFunction(() => /HTTP \d+/.test(document.getElementById('answer').textContent));
      const answer = await adminPage.page.$eval('#answer', (e) => e.textContent);
      assert.match(answer, /^banpubkey → HTTP 200\n/);
      assert.match(await publish(relay, signed(victim)), /^blocked: /);
      assert.match(await adminPage.page.$eval('#signer', (e) => e.textContent), new RegExp(admin.pubkey));
      assert.deepEqual(adminPage.errors, []);
      assert.deepEqual(adminPage.foreign, []);

      // Signed by a key the relay does not obey: the 401 and its reason are shown.
      const strangerPage = await watchedPage(launched.browser, origin);
      await injectSigner(strangerPage.page, stranger);
      await strangerPage.page.goto(origin + '/admin', { waitUntil: 'networkidle0' });
      await strangerPage.page.click('form[data-method="listbannedpubkeys"] button');
      await strangerPage.page.waitForFunction(() => /HTTP \d+/.test(document.getElementById('answer').textContent));
      const refused = await strangerPage.page.$eval('#answer', (e) => ({ text: e.textContent, error: e.classList.contains('error') }));
      assert.match(refused.text, /^listbannedpubkeys → HTTP 401\n.+/s);
      assert.equal(refused.error, true);
      // Only the fetch's own failure is logged by the browser, not a script error.
      assert.deepEqual(strangerPage.errors.filter((e) => !/401/.test(e)), []);
    });
  } finally {
    await launched.close();
  }
});
