// Opens the page in headless Chromium through browser mode: walks the
// navigation, checks the security policy and the preferences' allowed sets,
// and saves the software notices through a scripted save dialog.
// Usage: node browser_test.mjs PROGRAM
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { accessibilityProblems, launchBrowser, ok, startServer as start, stop } from './page_helpers.mjs';

const program = process.argv[2];
const work = mkdtempSync(join(tmpdir(), 'vellora-browser-'));
const saved = join(work, 'out', 'notices.txt');
mkdirSync(dirname(saved));
const script = join(work, 'dialogs.json');
writeFileSync(script, JSON.stringify([saved, null, saved]));

const startServer = (args = ['--serve'], extraEnv = {}) =>
  start(program, args, { VELLORA_DATA_DIR: join(work, 'data'), VELLORA_TEST_DIALOGS: script, ...extraEnv });

const { child, url } = await startServer();
const browser = await launchBrowser();
let failure = null;
try {
  const page = await browser.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  page.on('pageerror', (e) => problems.push(String(e)));

  const response = await page.goto(url);
  assert.equal(response.status(), 200);
  assert.match(response.headers()['content-security-policy'], /^default-src 'self'; script-src 'self';/);
  assert.equal(new URL(page.url()).search, '', 'the token leaves the address bar');
  ok('page served with its security policy; token replaced by the cookie');

  const labels = await page.locator('nav .nav-item').allTextContents();
  assert.deepEqual(labels, ['All Photos', 'Categorize', 'Categories', 'Semantic Search', 'Uncategorized',
    'Duplicates', 'Visualize', 'Statistics', 'Edit Rules', 'Tags & OCR', 'Settings']);
  for (const label of labels) {
    await page.locator('nav .nav-item', { hasText: label }).first().click();
    assert.equal(await page.locator('main h1').textContent(), label);
    assert.equal(await page.locator('nav .nav-item.active').textContent(), label);
  }
  ok('every view of the navigation opens');

  // The keyboard's first stop skips the navigation; every view passes the
  // WCAG 2.1 A and AA rules axe-core checks.
  await page.reload();
  await page.locator('main h1').waitFor();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Skip to the view');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.outerHTML), '<h1 tabindex="-1">All Photos</h1>');
  assert.equal(new URL(page.url()).hash, '');
  for (const label of labels) {
    await page.locator('nav .nav-item', { hasText: label }).first().click();
    await page.waitForLoadState('networkidle');
    assert.deepEqual(await accessibilityProblems(page), [], `axe-core in ${label}`);
  }
  ok('a skip link passes the views\' buttons, and axe-core finds no WCAG 2.1 A or AA violation in any view');

  // A reload keeps working on the cookie alone.
  await page.reload();
  assert.equal(await page.locator('main h1').textContent(), 'All Photos');
  ok('reload authenticates with the cookie');

  // Stored preferences outside their allowed sets fall back to the defaults.
  await page.evaluate(() => localStorage.setItem('vellora-gallery', JSON.stringify({ thumb: 300, captions: false })));
  await page.reload();
  await page.locator('nav .nav-item', { hasText: 'Settings' }).click();
  assert.equal(await page.locator('#pref-thumb').inputValue(), '148');
  assert.equal(await page.locator('#pref-captions').isChecked(), false);
  await page.locator('#pref-distance').check();
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('vellora-gallery'))),
    { thumb: 148, captions: false, distance: true });
  ok('gallery preference: thumb 300 falls back to 148, valid fields kept');

  // A build that trusts no signing key says so and offers nothing that
  // would need one.
  const models = await page.evaluate(async () => (await (await fetch('/bridge/call', { method: 'POST',
    headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ method: 'Models', args: [] }) })).json()).result);
  if (!models.configured) {
    await page.locator('#settings-models .model-untrusted', { hasText: 'trusts no model signing key' }).waitFor();
    assert.equal(await page.locator('#model-downloads, #settings-models .use, #install-model:visible').count(), 0);
    ok('a build without a trusted key says what it lacks and hides install, download and use');
  }

  const button = page.locator('#save-notices');
  await button.click();
  await page.waitForFunction(() => !document.querySelector('#save-notices').disabled);
  assert.ok(existsSync(saved), 'notices saved where the dialog pointed');
  const built = readFileSync(join(dirname(program), 'THIRD_PARTY_NOTICES.txt'), 'utf8');
  assert.equal(readFileSync(saved, 'utf8'), built);
  ok('software notices saved through the scripted save dialog');

  await button.click();  // the dialog is cancelled: nothing is shown
  await page.waitForFunction(() => !document.querySelector('#save-notices').disabled);
  assert.equal(await page.locator('.notice.error').count(), 0);
  await button.click();  // the same path again: refused, file untouched
  await page.locator('.notice.error').waitFor();
  assert.equal(await page.locator('.notice.error .text').textContent(),
    `${basename(saved)} already exists: choose another name (open ${saved}: file exists)`);
  assert.equal(readFileSync(saved, 'utf8'), built);
  ok('a cancelled dialog shows nothing; an existing file is refused with its message');

  const titles = readFileSync(script + '.titles', 'utf8').trim().split('\n');
  assert.deepEqual(titles, ['Save software notices', 'Save software notices', 'Save software notices']);
  assert.deepEqual(problems, [], 'no script errors or policy violations');
  ok('no console errors');
} catch (err) {
  failure = err;
} finally {
  await browser.close();
}
const status = await stop(child);
if (failure) throw failure;
assert.equal(status, 0, 'vellora shuts down cleanly on SIGTERM');
ok('browser mode shuts down cleanly');

// Without a display the program falls back to browser mode by itself.
const fallback = await startServer([], { DISPLAY: '', WAYLAND_DISPLAY: '' });
assert.equal(await stop(fallback.child, 'SIGINT'), 0);
ok('without a display the program serves the page instead, and SIGINT ends it cleanly');
rmSync(work, { recursive: true, force: true });
