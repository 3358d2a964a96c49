// The library in headless Chromium through browser mode: add a copy of the
// photo corpus with a scripted folder dialog, watch the import end with its
// summary, page through the grid, open a photo, rescan and forget the source.
// Usage: node library_page_test.mjs PROGRAM
import assert from 'node:assert/strict';
import { copyFileSync, cpSync, existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { accessibilityProblems, finish, launchBrowser, libraryPhotos, ok, printNotices, startServer } from './page_helpers.mjs';

const program = process.argv[2];
const corpus = join(dirname(fileURLToPath(import.meta.url)), 'corpus');
assert.ok(existsSync(join(corpus, 'orientation')), `the photo corpus is missing: ${corpus}`);
const work = mkdtempSync(join(tmpdir(), 'vellora-library-'));
const photos = join(work, 'corpus');
cpSync(corpus, photos, { recursive: true, filter: libraryPhotos });
// A camera file beside one JPEG of the same stem: the pair is one photo.
copyFileSync(join(corpus, 'raw', 'Canon-R6-pruned.CR3'), join(photos, 'orientation', 'Landscape_1.CR3'));
const script = join(work, 'dialogs.json');
writeFileSync(script, JSON.stringify([photos]));

const server = await startServer(program, ['--serve'], { VELLORA_DATA_DIR: join(work, 'data'), VELLORA_TEST_DIALOGS: script });
const { child } = server;
const browser = await launchBrowser();
let failure = null;
try {
  const page = await browser.newPage({ viewport: { width: 1180, height: 780 } });
  page.on('dialog', (d) => d.accept());
  await page.goto(server.url);
  await page.locator('.empty', { hasText: 'No photos yet.' }).waitFor();

  // Started from the keyboard, the button is disabled while its job runs:
  // the focus waits on the view's heading and comes back to the button.
  await page.locator('#add-folder').focus();
  await page.keyboard.press('Enter');
  const summary = page.locator('.notice.info .text', { hasText: /^Import completed/ });
  await summary.waitFor({ timeout: 60000 });
  await page.locator('#add-folder:focus').waitFor();
  const text = await summary.textContent();
  const m = text.match(/^Import completed \((\d+) processed, 0 issues\)\. Photo inventory updated$/);
  assert.ok(m, text);
  const total = Number(m[1]);
  assert.ok(total > 100, text);
  ok(`folder added through the dialog; the job ended with "${text}"`);

  await page.locator('#library-count', { hasText: `${total} photos` }).waitFor();
  assert.equal(await page.locator('.grid .cell').count(), 60);
  await page.waitForFunction(() => [...document.querySelectorAll('.grid img')].slice(0, 12)
    .every((i) => i.complete && i.naturalWidth > 0 && i.naturalWidth <= 288));
  await page.locator('.pager button', { hasText: 'Next' }).click();
  await page.locator('.pager', { hasText: 'Page 2 of' }).waitFor();
  ok('the grid shows pages of 60 thumbnails');

  await page.locator('#library-name').fill('Landscape_1.');
  const paired = page.locator('.grid .cell[title="Landscape_1.jpg"]');
  await paired.locator('.raw-badge', { hasText: 'RAW' }).waitFor();
  assert.equal(await page.locator('.grid .cell .raw-badge').count(), 1);
  await paired.click();
  await page.locator('.photo-dialog .photo-dialog-bar .raw-badge[title="RAW: Landscape_1.CR3"]').waitFor();
  assert.equal(await page.locator('.photo-dialog h2').textContent(), 'Landscape_1.jpg');
  await page.locator('.photo-dialog .close').click();
  // A photo without a companion shows no badge in the dialog.
  await page.locator('#library-name').fill('Landscape_2.');
  await page.locator('.grid .cell[title="Landscape_2.jpg"]').click();
  await page.locator('.photo-dialog h2', { hasText: 'Landscape_2.jpg' }).waitFor();
  assert.equal(await page.locator('.photo-dialog .raw-badge').isVisible(), false);
  await page.locator('.photo-dialog .close').click();
  await page.locator('#library-name').fill('');
  await page.locator('#library-count', { hasText: `${total} photos` }).waitFor();
  ok('a RAW+JPEG pair is one photo with a RAW badge in the grid and the dialog, and only it has the badge');

  await page.locator('#library-name').fill('zzz-no-such-photo');
  await page.locator('#library-count', { hasText: '0 photos' }).waitFor();
  await page.locator('#library-name').fill('');
  await page.locator('#library-count', { hasText: `${total} photos` }).waitFor();
  await page.locator('#library-sort').selectOption('name');
  await page.locator('.grid .cell').first().click();
  await page.waitForFunction(() => {
    const img = document.querySelector('.photo-dialog img.preview');
    return img && img.complete && img.naturalWidth > 0;
  });
  const first = await page.locator('.photo-dialog h2').textContent();
  await page.locator('.photo-dialog .next').click();
  await page.waitForFunction((name) => document.querySelector('.photo-dialog h2').textContent !== name, first);
  await page.locator('.photo-dialog .close').click();
  ok('a photo opens in full and the dialog moves to the next one');

  // Select mode tells which cells are picked; the album form closed with
  // Escape gives the focus back to its button.
  const cells = page.locator('.grid .cell');
  assert.equal(await cells.first().getAttribute('aria-pressed'), null);
  await page.locator('#library-select').click();
  await cells.nth(1).click();
  assert.deepEqual([await cells.nth(0).getAttribute('aria-pressed'), await cells.nth(1).getAttribute('aria-pressed')],
    ['false', 'true']);
  await page.locator('#save-album').focus();
  await page.keyboard.press('Enter');
  await page.locator('#album-name:focus').waitFor();
  await page.keyboard.press('Escape');
  await page.locator('#album-form').waitFor({ state: 'hidden' });
  await page.locator('#save-album:focus').waitFor();
  assert.deepEqual(await accessibilityProblems(page), []);
  await page.locator('#clear-selection').click();
  await page.locator('#library-select').click();
  assert.equal(await cells.nth(1).getAttribute('aria-pressed'), null);
  ok('selected cells are pressed buttons; Escape in the album form returns the focus to "Save as album…"');

  await page.locator('nav .nav-item', { hasText: 'Settings' }).click();
  await page.locator('#source-list li .path', { hasText: photos }).waitFor();
  await page.locator('#source-list .rescan').click();
  await page.locator('.notice.info .text', { hasText: `Import completed (${total} processed, 0 issues).` }).waitFor({ timeout: 120000 });
  await page.locator('#job-list li[data-state=completed]').nth(1).waitFor();
  ok('rescan of the source completes; the activity lists both jobs');

  await page.locator('#source-list .forget').click();
  await page.locator('#source-list li', { hasText: 'No sources yet' }).waitFor();
  await page.locator('nav .nav-item', { hasText: 'All Photos' }).click();
  await page.locator('#library-count', { hasText: '0 photos' }).waitFor();
  ok('forgetting the source removes its photos');
} catch (err) {
  failure = err;
  await printNotices(browser);
}
await finish(browser, child, work, failure);
