// The page while the service fills the vector index of the active model,
// in headless Chromium through browser mode: an indexed library of four
// one-colour photos starts with its fill held by a named pipe after the
// first photo; the page says how far the fill is in one standing line, in
// every view, while the review queue and a search wait for it; once the
// fill may go on, the search answers and the line goes.
// Usage: node fill_page_test.mjs PROGRAM TEST_LIBRARY
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, openSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { accessibilityProblems, finish, launchBrowser, ok, printNotices, startServer } from './page_helpers.mjs';

const [program, testLibrary] = process.argv.slice(2);
const work = mkdtempSync(join(tmpdir(), 'vellora-fill-'));
const data = join(work, 'data');
const library = JSON.parse(execFileSync(testLibrary,
  [data, join(work, 'photos'), 'red.jpg=ff0000', 'blue.jpg=0000ff', 'lime.jpg=00ff00', 'grey.jpg=808080'],
  { encoding: 'utf8' }));

// The program fills the index a photo a step, each step only as this pipe
// lets it: "." lets one through, "o" opens the gate.
const gate = join(work, 'fill-gate');
execFileSync('mkfifo', [gate]);
const server = await startServer(program, ['--serve'], {
  VELLORA_DATA_DIR: data, VELLORA_TEST_PACK_KEY: library.key, VELLORA_TEST_FILL_GATE: gate,
});
const { child } = server;
const gateWriter = openSync(gate, 'w');
const browser = await launchBrowser();
let failure = null;

const view = (page, label) => page.locator('nav .nav-item', { hasText: label }).click();
const line = (page) => page.locator('.notice-status .notice.info');

try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  await page.goto(server.url);
  await line(page).filter({ hasText: 'Preparing search: 1 of 4 photos' }).waitFor();
  assert.equal(await line(page).count(), 1);
  assert.equal(await page.locator('.notice-stack .notice').count(), 0, 'the line is not a notice of its own each poll');
  ok('while the fill is held the page says "Preparing search: 1 of 4 photos" once');

  // The review queue waits for the fill; the line stays where it is.
  await view(page, 'Uncategorized');
  await page.locator('main h1', { hasText: 'Uncategorized' }).waitFor();
  assert.equal(await line(page).textContent(), 'Preparing search: 1 of 4 photos');
  assert.equal(await page.locator('.triage-card').count(), 0);

  // So does a search.
  await view(page, 'Semantic Search');
  await page.locator('#search-query').fill('red');
  const asked = page.waitForRequest((r) => /"method":"Search"/.test(r.postData() ?? ''));
  await page.locator('#search-go').click();
  await asked;
  assert.equal(await line(page).textContent(), 'Preparing search: 1 of 4 photos');
  assert.equal(await page.locator('.search .grid .cell').count(), 0);
  assert.deepEqual(await accessibilityProblems(page), []);
  ok('the review queue and a search wait while the line stays');

  // One more photo: the line follows.
  writeSync(gateWriter, '.');
  await line(page).filter({ hasText: 'Preparing search: 2 of 4 photos' }).waitFor();
  assert.equal(await page.locator('.search .grid .cell').count(), 0);
  ok('the line counts the photos read');

  writeSync(gateWriter, 'o');
  await page.locator('.search .grid .cell .caption', { hasText: 'red.jpg' }).first().waitFor();
  await line(page).waitFor({ state: 'detached' });
  assert.equal(await page.locator('.search .grid .cell .caption').first().textContent(), 'red.jpg');
  await view(page, 'Uncategorized');
  await page.locator('#triage-count', { hasText: /to review$/ }).waitFor();
  assert.equal(await line(page).count(), 0);
  ok('once the fill ends the search answers, the queue shows and the line is gone');
} catch (err) {
  failure = err;
  await printNotices(browser);
}
await finish(browser, child, work, failure);
