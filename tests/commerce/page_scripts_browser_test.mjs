// The scripts the web window runs in the sites' pages, evaluated in headless Chromium on pages of the real
// built-in origins: the fake sites (fake-sites) answer for every built-in host, and Chromium's resolver
// sends those hosts to them. Timers run on Playwright's fake clock where the scripts count ticks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';

const { PAGE_SCRIPTS, FAKE_SITES, PLAYWRIGHT_CORE } = process.env;
if (!PLAYWRIGHT_CORE || !existsSync(PLAYWRIGHT_CORE)) {
  console.log('skipped: playwright-core is not installed (run npm ci in ui/)');
  process.exit(77);
}
const { chromium } = await import(pathToFileURL(PLAYWRIGHT_CORE).href);

const FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
const FORUM_APP_MISSING = '社区资料窗口未能打开，请关闭后重新进入社区。';
// The bound of every wait for an event, as in the other suites: only a test gone wrong reaches it.
const EVENT_WAIT_MS = 60_000;

let sites;
let browser;
let relay, shop, forum;
const events = [];
const waiters = [];

function startSites() {
  sites = spawn(FAKE_SITES, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: sites.stdout });
  return new Promise((resolve, reject) => {
    sites.on('error', reject);
    lines.on('line', (line) => {
      const message = JSON.parse(line);
      if (message.port) resolve(message);
      if (message.event) {
        events.push(message.event);
        for (const waiter of waiters.splice(0)) waiter();
      }
    });
  });
}

async function waitForEvent(match) {
  const deadline = Date.now() + EVENT_WAIT_MS;
  for (;;) {
    const found = events.find(match);
    if (found) return found;
    const left = deadline - Date.now();
    if (left <= 0) throw new Error('no such event');
    await new Promise((resolve) => {
      waiters.push(resolve);
      setTimeout(resolve, left);
    });
  }
}

function scripts(request) {
  return JSON.parse(execFileSync(PAGE_SCRIPTS, { input: JSON.stringify(request) }).toString());
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A page in a context of its own, so that storage starts empty.
async function newPage({ clock = false } = {}) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  context.setDefaultTimeout(EVENT_WAIT_MS);
  const page = await context.newPage();
  if (clock) await page.clock.install();
  return page;
}

// Stops the page's fake clock, so that only runFor moves it: ticks can then be counted exactly.
async function pauseClock(page) {
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
}

// Runs a script that may navigate away: the navigation ends the evaluation's context.
async function run(target, script) {
  await target.evaluate(script).catch((error) => {
    if (!/context was destroyed|navigation/i.test(String(error))) throw error;
  });
}

async function addFrame(page, src) {
  await page.evaluate(
    (address) =>
      new Promise((resolve) => {
        const frame = document.createElement('iframe');
        frame.src = address;
        frame.onload = resolve;
        document.body.appendChild(frame);
      }),
    src,
  );
  return page.frames().find((frame) => frame !== page.mainFrame());
}

const storage = (page) =>
  page.evaluate(() => Object.fromEntries(Object.keys(sessionStorage).map((k) => [k, sessionStorage.getItem(k)])));

before(async () => {
  const ready = await startSites();
  const [relayHost, shopHost, forumHost] = ready.hosts;
  relay = `https://${relayHost}`;
  shop = `https://${shopHost}`;
  forum = `https://${forumHost}`;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [...FLAGS, `--host-resolver-rules=MAP * 127.0.0.1:${ready.port}`],
    timeout: EVENT_WAIT_MS,
  });
});

after(async () => {
  await browser?.close();
  sites?.stdin.end();
});

const STATE = 'S'.repeat(60) + '-_9a';
const shopRequest = () => ({
  shop: {
    state: STATE,
    callback: `${shop}/auth/tessera/callback?state=${STATE}&code=${'c'.repeat(48)}&flow=login`,
    destination: `${shop}/me/orders`,
    intent: { flow: 'login', verifier: 'v'.repeat(43), expiresAt: Date.now() + 300000 },
  },
});

test('the shop script stores intent and destination, then replaces the page by the callback', async () => {
  const page = await newPage();
  await page.goto(`${shop}/`);
  const request = shopRequest();
  const { shop: script } = scripts(request);
  const length = await page.evaluate(() => history.length);
  await Promise.all([page.waitForURL(request.shop.callback), run(page, script)]);
  const stored = await storage(page);
  assert.equal(stored[`tessera_sso:${STATE}`], JSON.stringify(request.shop.intent));
  assert.equal(stored.kovo_client_destination, request.shop.destination);
  assert.equal(await page.evaluate(() => history.length), length, 'the page was replaced, not added');
  await page.context().close();
});

test('the shop script does nothing in a frame or on another origin', async () => {
  const { shop: script } = scripts(shopRequest());
  const page = await newPage();
  await page.goto(`${shop}/`);
  const frame = await addFrame(page, `${shop}/me`);
  await frame.evaluate(script);
  await staysAt(page, `${shop}/`);
  assert.equal(frame.url(), `${shop}/me`);
  assert.deepEqual(await storage(page), {});

  await page.goto(`${forum}/`);
  await page.evaluate(script);
  await staysAt(page, `${forum}/`);
  assert.deepEqual(await storage(page), {});
  await page.context().close();
});

const communityRequest = (payload) => ({ community: { origin: `${forum}/`, payload } });

test('the community script hands the result to the forum application once it has started', async () => {
  // The forum page's application appears 300 ms after the page; window.app is its <div id="app"> before.
  const payload = { email: 'a@b.c', token: 'T'.repeat(40), provided: ['email'], note: '\u2028 "</script>' };
  const { community: script } = scripts(communityRequest(payload));
  const page = await newPage();
  await page.goto(`${forum}/`);
  const before = events.length;
  await page.evaluate(script);
  const call = await waitForEvent((e, i) => i >= before && e.kind === 'authenticationComplete');
  assert.deepEqual(call.payload, payload);
  await sleep(500);
  assert.equal(events.slice(before).filter((e) => e.kind === 'authenticationComplete').length, 1, 'called once');
  assert.equal(await page.locator('p', { hasText: FORUM_APP_MISSING }).count(), 0);
  await page.context().close();
});

test('the community script takes the first application present, window.app without Flarum', async () => {
  const payload = { loggedIn: true };
  const { community: script } = scripts(communityRequest(payload));
  const page = await newPage();
  await page.goto(`${forum}/no-such-page`);
  await page.evaluate(() => {
    window.__calls = [];
    window.app = { authenticationComplete(p) { window.__calls.push(['app', p, this === window.app]); } };
  });
  await page.evaluate(script);
  await page.waitForFunction(() => window.__calls.length > 0);
  await sleep(300);
  assert.deepEqual(await page.evaluate(() => window.__calls), [['app', payload, true]]);

  // flarum.core.app comes before window.app, also when it has no authenticationComplete yet.
  await page.reload();
  await page.evaluate(() => {
    window.__calls = [];
    window.flarum = { core: { app: {} } };
    window.app = { authenticationComplete(p) { window.__calls.push(['app', p]); } };
  });
  await page.evaluate(script);
  await sleep(350);
  assert.deepEqual(await page.evaluate(() => window.__calls), []);
  await page.evaluate(() => {
    window.flarum.core.app.authenticationComplete = (p) => window.__calls.push(['flarum', p]);
  });
  await page.waitForFunction(() => window.__calls.length > 0);
  assert.deepEqual(await page.evaluate(() => window.__calls), [['flarum', payload]]);

  // The compat module's default export, when nothing else is there.
  await page.reload();
  await page.evaluate(() => {
    window.__calls = [];
    window.flarum = { core: { compat: { app: { default: { authenticationComplete: (p) => window.__calls.push(p) } } } } };
  });
  await page.evaluate(script);
  await page.waitForFunction(() => window.__calls.length > 0);
  assert.deepEqual(await page.evaluate(() => window.__calls), [payload]);
  await page.context().close();
});

test('the community script shows its text after the 201st empty tick, as text', async () => {
  const { community: script } = scripts(communityRequest({ loggedIn: true }));
  const page = await newPage({ clock: true });
  await page.goto(`${forum}/no-such-page`);
  await pauseClock(page);
  const firstChild = () =>
    page.evaluate(() => {
      const node = document.body.firstChild;
      return { tag: node.nodeName, text: node.textContent, html: node.innerHTML };
    });
  const before = await firstChild();
  await page.evaluate(script);
  await page.clock.runFor(20000); // 200 ticks
  assert.deepEqual(await firstChild(), before);
  await page.clock.runFor(100); // the 201st
  assert.deepEqual(await firstChild(), { tag: 'P', text: FORUM_APP_MISSING, html: FORUM_APP_MISSING });
  await page.clock.runFor(10000);
  assert.equal(await page.locator('p', { hasText: FORUM_APP_MISSING }).count(), 1, 'the timer stopped');
  await page.context().close();
});

test('the community script does nothing in a frame or on another origin', async () => {
  const { community: script } = scripts(communityRequest({ loggedIn: true }));
  const define = () => {
    window.__calls = [];
    window.app = { authenticationComplete: (p) => window.__calls.push(p) };
  };
  const page = await newPage();
  await page.goto(`${forum}/no-such-page`);
  const frame = await addFrame(page, `${forum}/no-such-page`);
  await frame.evaluate(define);
  await frame.evaluate(script);
  await sleep(400);
  assert.deepEqual(await frame.evaluate(() => window.__calls), []);

  await page.goto(`${shop}/me`);
  await page.evaluate(define);
  await page.evaluate(script);
  await sleep(400);
  assert.deepEqual(await page.evaluate(() => window.__calls), []);
  await page.context().close();
});

// ---- The destination script ----

async function destinationPage(path, destination, { token } = {}) {
  const { destination: script } = scripts({});
  const page = await newPage({ clock: true });
  await page.goto(`${shop}${path}`);
  await pauseClock(page);
  await page.evaluate(
    ([value, userToken]) => {
      if (value !== null) sessionStorage.setItem('kovo_client_destination', value);
      if (userToken) localStorage.setItem('user_token', userToken);
    },
    [destination, token ?? null],
  );
  return { page, script };
}

// A move starts after the tick that asked for it; give it time before saying that none came.
async function staysAt(page, address, what) {
  await sleep(300);
  assert.equal(page.url(), address, what);
}

const destinationKey = (page) => page.evaluate(() => sessionStorage.getItem('kovo_client_destination'));

test('the destination script waits for the shop sign-in, then moves on', async () => {
  const { page, script } = await destinationPage('/me', `${shop}/me/orders`);
  await page.evaluate(script);
  await page.clock.runFor(5000);
  await staysAt(page, `${shop}/me`);
  assert.equal(await destinationKey(page), `${shop}/me/orders`);
  await page.evaluate(() => localStorage.setItem('user_token', 'signed-in'));
  await Promise.all([page.waitForURL(`${shop}/me/orders`), page.clock.runFor(100)]);
  assert.equal(await destinationKey(page), null);
  await page.context().close();
});

test('the destination script keeps a query and fragment, and waits on the callback page', async () => {
  const kept = await destinationPage('/', `${shop}/me?tab=1#top`, { token: 't' });
  await kept.page.evaluate(kept.script);
  await Promise.all([kept.page.waitForURL(`${shop}/me?tab=1#top`), kept.page.clock.runFor(100)]);
  await kept.page.context().close();

  const callback = await destinationPage('/auth/tessera/callback?state=x', `${shop}/me`, { token: 't' });
  await callback.page.evaluate(callback.script);
  await callback.page.clock.runFor(3000);
  await staysAt(callback.page, `${shop}/auth/tessera/callback?state=x`);
  assert.equal(await destinationKey(callback.page), `${shop}/me`);
  await callback.page.context().close();
});

test('the destination script stops without moving for a destination it may not take', async () => {
  for (const destination of [`${forum}/`, `${shop}/me/orders/`, `${shop}/cart`, `${shop}:8443/me`, '/me', 'not an address']) {
    const { page, script } = await destinationPage('/me', destination, { token: 't' });
    await page.evaluate(script);
    await page.clock.runFor(100);
    // Set a sound destination now: a stopped timer does not take it.
    await page.evaluate((d) => sessionStorage.setItem('kovo_client_destination', d), `${shop}/`);
    await page.clock.runFor(1000);
    await staysAt(page, `${shop}/me`, destination);
    assert.equal(await destinationKey(page), `${shop}/`, destination);
    await page.context().close();
  }
});

test('the destination script removes a destination equal to the page without reloading it', async () => {
  const { page, script } = await destinationPage('/me/orders', `${shop}/me/orders`, { token: 't' });
  await page.evaluate(() => (window.__marker = 1));
  await page.evaluate(script);
  await page.clock.runFor(300);
  assert.equal(await destinationKey(page), null);
  assert.equal(await page.evaluate(() => window.__marker), 1);
  await page.context().close();
});

test('the destination script runs one timer per page and gives up after 6000 ticks', async () => {
  const twice = await destinationPage('/me', `${shop}/`);
  await twice.page.evaluate(() => {
    window.__intervals = 0;
    const original = window.setInterval;
    window.setInterval = (...args) => {
      window.__intervals++;
      return original(...args);
    };
  });
  await twice.page.evaluate(twice.script);
  await twice.page.evaluate(twice.script);
  assert.equal(await twice.page.evaluate(() => window.__intervals), 1);
  await twice.page.context().close();

  // Tick 6000 still looks; tick 6001 stops.
  const last = await destinationPage('/me', `${shop}/`);
  await last.page.evaluate(last.script);
  await last.page.clock.runFor(599900);
  await last.page.evaluate(() => localStorage.setItem('user_token', 't'));
  await Promise.all([last.page.waitForURL(`${shop}/`), last.page.clock.runFor(100)]);
  await last.page.context().close();

  const late = await destinationPage('/me', `${shop}/`);
  await late.page.evaluate(late.script);
  await late.page.clock.runFor(600000);
  await late.page.evaluate(() => localStorage.setItem('user_token', 't'));
  await late.page.clock.runFor(1000);
  await staysAt(late.page, `${shop}/me`);
  await late.page.context().close();
});

test('the destination script stops when there is no destination', async () => {
  const { page, script } = await destinationPage('/me', null, { token: 't' });
  await page.evaluate(script);
  await page.clock.runFor(100);
  await page.evaluate((d) => sessionStorage.setItem('kovo_client_destination', d), `${shop}/`);
  await page.clock.runFor(1000);
  await staysAt(page, `${shop}/me`);
  await page.context().close();
});

test('the destination script does nothing in a frame or on another origin', async () => {
  const { page, script } = await destinationPage('/me', `${shop}/`, { token: 't' });
  const frame = await addFrame(page, `${shop}/me/orders`);
  await frame.evaluate(script);
  await page.clock.runFor(1000);
  assert.equal(await frame.evaluate(() => window.__kovoDestinationTimer), undefined);
  await staysAt(page, `${shop}/me`);
  assert.equal(frame.url(), `${shop}/me/orders`);

  await page.goto(`${forum}/`);
  await page.evaluate(script);
  assert.equal(await page.evaluate(() => window.__kovoDestinationTimer), undefined);
  await page.context().close();
});

// ---- The error script of the window's own sign-on ----

test('the error script replaces the relay page by the message, as plain text', async () => {
  const message = '<b>统一登录</b> "回调" \\ \n \u2028 <img src=x onerror="window.__hit=1"> 结束';
  const { error: script } = scripts({ error: message });
  const page = await newPage();
  await page.goto(`${relay}/commerce-sso/?state=${STATE}`);
  const before = events.length;
  await page.evaluate(script);
  assert.equal(await page.evaluate(() => document.body.textContent), message);
  assert.equal(await page.evaluate(() => document.body.childElementCount), 0);
  await sleep(200);
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  // The relay page reports what it now shows, as a window test will read it.
  const shown = await waitForEvent((e, i) => i >= before && e.kind === 'relay-body' && e.text === message);
  assert.equal(shown.children, 0);
  await page.context().close();
});

test('the error script does nothing in a frame or on another origin', async () => {
  const { error: script } = scripts({ error: '失败' });
  const page = await newPage();
  await page.goto(`${relay}/forum-sso/?state=${STATE}`);
  const frame = await addFrame(page, `${relay}/forum-sso/?state=${STATE}`);
  await frame.evaluate(script);
  assert.notEqual(await frame.evaluate(() => document.body.textContent), '失败');
  assert.notEqual(await page.evaluate(() => document.body.textContent), '失败');

  await page.goto(`${shop}/me`);
  await page.evaluate(script);
  assert.notEqual(await page.evaluate(() => document.body.textContent), '失败');
  await page.context().close();
});

// ---- The shop's sign-in road through the fakes, as the web window will travel it ----

test('a shop sign-in started by the shop page ends on the destination once the shop has its user', async () => {
  const { destination: destinationScript } = scripts({});
  const page = await newPage();
  // The shop's own sign-in button opens a transaction and sends the window to the relay's page.
  await page.goto(`${shop}/login`);
  await page.waitForURL(new RegExp(`^${relay}/commerce-sso/\\?state=`));
  const state = new URL(page.url()).searchParams.get('state');
  // What the sign-on task does there: the relay authorises the transaction for the signed-in account.
  const redirect = await page.evaluate(async (s) => {
    const post = (path, body, token) =>
      fetch(path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
        body: JSON.stringify(body),
      }).then((r) => r.json());
    const signIn = await post('/api/v1/auth/login', { email: 'alice@example.com', password: 'correct horse' });
    return (await post('/commerce-sso/authorize', { state: s }, signIn.data.access_token)).data.redirect_url;
  }, state);
  // The window goes to the callback, whose page completes the sign-in and goes on to the shop's root;
  // the root's application stores the user's token a moment after it has loaded.
  await page.goto(redirect);
  await page.waitForURL(`${shop}/`);
  await waitForEvent((e) => e.kind === 'shop-signed-in' && e.email === 'alice@example.com');
  // A shop hand-off had left the destination; the destination script runs on the finished page.
  await page.evaluate(
    ([destination, script]) => {
      sessionStorage.setItem('kovo_client_destination', destination);
      (0, eval)(script);
    },
    [`${shop}/me/orders`, destinationScript],
  );
  await page.waitForURL(`${shop}/me/orders`);
  assert.equal(await page.evaluate(() => localStorage.getItem('user_token')).then((t) => t.length), 40);
  assert.equal(await destinationKey(page), null);
  await page.context().close();
});
