// The page kit in headless Chromium through browser mode, on an empty
// library: views opened many times cost no more than once, a late answer
// never overwrites a newer one, every view fits the window's minimum size,
// and notices never move the page under the pointer.
// Usage: node page_kit_test.mjs PROGRAM
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { finish, launchBrowser, ok, startServer } from './page_helpers.mjs';

const program = process.argv[2];
const work = mkdtempSync(join(tmpdir(), 'vellora-kit-'));
const notPhoto = join(work, 'notes.txt');
writeFileSync(notPhoto, 'not a photo');
const script = join(work, 'dialogs.json');
writeFileSync(script, JSON.stringify([notPhoto, notPhoto, notPhoto]));

// Counts, in the page, the timers that are still pending and the elements
// created, so the test can compare a view opened once with one opened often.
function instrument() {
  const active = new Set();
  const [st, si, ct, ci] = [setTimeout, setInterval, clearTimeout, clearInterval];
  window.setTimeout = (fn, ms, ...a) => {
    const id = st(() => { active.delete(`t${id}`); if (typeof fn === 'function') fn(...a); }, ms);
    active.add(`t${id}`);
    return id;
  };
  window.setInterval = (fn, ms, ...a) => { const id = si(fn, ms, ...a); active.add(`i${id}`); return id; };
  window.clearTimeout = (id) => { active.delete(`t${id}`); ct(id); };
  window.clearInterval = (id) => { active.delete(`i${id}`); ci(id); };
  const create = Document.prototype.createElement;
  window.__created = 0;
  Document.prototype.createElement = function (...args) { window.__created++; return create.apply(this, args); };
  window.__timers = () => active.size;
}

const server = await startServer(program, ['--serve'], { VELLORA_DATA_DIR: join(work, 'data'), VELLORA_TEST_DIALOGS: script });
const browser = await launchBrowser();
let failure = null;
try {
  const page = await browser.newPage({ viewport: { width: 1180, height: 780 } });
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error' && !/ERR_FAILED|cancel/i.test(m.text())) problems.push(m.text()); });
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.addInitScript(instrument);
  let jobsAnswers = 0;
  page.on('requestfinished', (r) => { if (r.postData()?.includes('"method":"Jobs"')) jobsAnswers++; });
  const polls = async (n) => {
    const target = jobsAnswers + n;
    while (jobsAnswers < target) await page.waitForEvent('requestfinished');
  };
  await page.goto(server.url);
  await page.locator('.empty', { hasText: 'No photos yet.' }).waitFor();
  await polls(1);

  const nav = (label) => page.locator('nav .nav-item', { hasText: label }).first().click();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const measure = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    const { metrics } = await cdp.send('Performance.getMetrics');
    const value = (name) => metrics.find((m) => m.name === name).value;
    return { listeners: value('JSEventListeners'), nodes: value('Nodes'),
             timers: await page.evaluate(() => window.__timers()) };
  };
  // Elements the page creates over three polls on the Settings view.
  const idleCreation = async () => {
    await nav('Settings');
    await polls(1);
    const before = await page.evaluate(() => window.__created);
    await polls(3);
    const created = (await page.evaluate(() => window.__created)) - before;
    await nav('All Photos');
    return created;
  };

  await nav('Settings');
  await nav('All Photos');
  await polls(2);
  const once = await measure();
  const idleOnce = await idleCreation();
  for (let i = 0; i < 30; i++) {
    await nav('Settings');
    await page.locator('#settings-activity').waitFor();
    await nav('All Photos');
  }
  await polls(2);
  const often = await measure();
  const idleOften = await idleCreation();
  assert.ok(often.listeners <= once.listeners, `listeners: ${once.listeners} after one visit, ${often.listeners} after 31`);
  assert.ok(often.nodes <= once.nodes, `nodes: ${once.nodes} after one visit, ${often.nodes} after 31`);
  assert.equal(often.timers, once.timers, 'pending timers');
  assert.equal(idleOften, idleOnce, 'elements created by the idle Settings view per three polls');
  assert.equal(idleOnce, 0, 'an idle view creates no elements');
  ok(`Settings opened 31 times costs what once does (${often.listeners} listeners, ${often.nodes} nodes, ${often.timers} timers)`);

  // A Browse that answers after a newer one never replaces the newer page.
  let release;
  const gate = new Promise((r) => { release = r; });
  const stalePage = { result: { photos: [{ id: '0b6f3c1e-8a52-4d3e-9f10-2c7a5e4b9d01', name: 'stale.jpg', size: 1,
    status: 'ready', present: true, category: '', categoryName: '', manual: false,
    metadata: { width: 1, height: 1 }, processed: 1 }], total: 1 } };
  await page.route('**/bridge/call*', async (route) => {
    if (!/"name":"hold-/.test(route.request().postData() ?? '')) return route.continue();
    await gate;
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(stalePage) })
      .catch(() => undefined);
  });
  const held = (name) => page.waitForRequest((r) => r.postData()?.includes(`"name":"${name}"`));
  const failed = (request) => page.waitForEvent('requestfailed', (r) => r === request);

  let request = held('hold-1');
  await page.locator('#library-name').fill('hold-1');
  const first = await request;
  const firstFailed = failed(first);
  const newer = page.waitForResponse((r) => r.request().postData()?.includes('"name":"other"'));
  await page.locator('#library-name').fill('other');
  await newer;
  await page.locator('.nothing-matches', { hasText: 'No photos match “other”.' }).waitFor();
  await firstFailed; // the older call was cancelled when the newer one started
  release();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  assert.equal(await page.locator('.grid .cell').count(), 0, 'the late answer was dropped');
  ok('a newer Browse wins; the older call is cancelled and its answer dropped');

  const gate2 = new Promise((r) => { release = r; });
  await page.unroute('**/bridge/call*');
  await page.route('**/bridge/call*', async (route) => {
    if (!/"name":"hold-/.test(route.request().postData() ?? '')) return route.continue();
    await gate2;
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(stalePage) })
      .catch(() => undefined);
  });
  request = held('hold-2');
  await page.locator('#library-name').fill('hold-2');
  const second = await request;
  const secondFailed = failed(second);
  await nav('Settings');
  await secondFailed;
  release();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  assert.equal(await page.locator('main h1').textContent(), 'Settings');
  assert.equal(await page.locator('.grid').count(), 0);
  assert.equal(await page.locator('.notice').count(), 0, 'a cancelled call shows nothing');
  await page.unroute('**/bridge/call*');
  ok('leaving a view cancels its outstanding Browse; nothing of it appears later');

  // Notices float: a command that clears or shows them moves nothing.
  await nav('All Photos');
  const places = () => page.evaluate(() => ['#add-folder', '#add-photos', '#library-name', 'main h1']
    .map((s) => { const r = document.querySelector(s).getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; }));
  const before = await places();
  await page.locator('#add-folder').click();
  await page.locator('.notice.error', { hasText: 'no folders or supported photos were selected' }).waitFor();
  assert.deepEqual(await places(), before, 'an error notice moves nothing');
  await page.locator('#add-photos').click(); // clears the notice, then shows its own
  await page.locator('.notice.error').waitFor();
  assert.deepEqual(await places(), before, 'clearing notices moves nothing');
  await page.locator('.notice .dismiss').click();
  assert.deepEqual(await places(), before);
  ok('showing, clearing and dismissing notices keep the layout where it is');

  // The window's minimum size: every view fits without horizontal scrolling.
  await page.setViewportSize({ width: 720, height: 500 });
  const labels = await page.locator('nav .nav-item').allTextContents();
  for (const label of labels) {
    await nav(label);
    const fit = await page.evaluate(() => {
      const main = document.querySelector('main');
      const outside = [...main.querySelectorAll('button, input, select')].filter((el) => {
        const r = el.getBoundingClientRect();
        return r.width > 0 && (r.left < 0 || r.right > window.innerWidth);
      }).map((el) => el.id || el.className || el.textContent);
      return { page: document.documentElement.scrollWidth, width: document.documentElement.clientWidth,
               main: main.scrollWidth, mainWidth: main.clientWidth, outside };
    });
    assert.ok(fit.page <= fit.width, `${label}: the page scrolls sideways (${fit.page} > ${fit.width})`);
    assert.ok(fit.main <= fit.mainWidth, `${label}: the view scrolls sideways (${fit.main} > ${fit.mainWidth})`);
    assert.deepEqual(fit.outside, [], `${label}: controls outside the window`);
  }
  ok('every view fits at 720 × 500');
  assert.deepEqual(problems, [], 'no script errors');
} catch (err) {
  failure = err;
}
await finish(browser, server.child, work, failure);
