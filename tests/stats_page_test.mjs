// Statistics and albums in headless Chromium through browser mode: the
// statistics of an empty library, then of the photo corpus sorted by a
// colour pack, read again when the import ends; albums saved from a grid
// selection and from a name filter, shown, emptied and deleted.
// Usage: node stats_page_test.mjs PROGRAM
import assert from 'node:assert/strict';
import { cpSync, existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { bridge, finish, jobsEnded, launchBrowser, libraryPhotos, ok, printNotices, startServer, writePacks } from './page_helpers.mjs';

const program = process.argv[2];
const corpus = join(dirname(fileURLToPath(import.meta.url)), 'corpus');
assert.ok(existsSync(join(corpus, 'orientation')), `the photo corpus is missing: ${corpus}`);
const work = mkdtempSync(join(tmpdir(), 'vellora-stats-'));
const photos = join(work, 'corpus');
cpSync(corpus, photos, { recursive: true, filter: libraryPhotos });
const { key, packs } = await writePacks(program, work, ['clip']);
const script = join(work, 'dialogs.json');
writeFileSync(script, JSON.stringify([packs[0], photos]));

const server = await startServer(program, ['--serve'],
  { VELLORA_DATA_DIR: join(work, 'data'), VELLORA_TEST_DIALOGS: script, VELLORA_TEST_PACK_KEY: key });
const { child } = server;
const browser = await launchBrowser();
let failure = null;

const nav = (page, label) => page.locator('nav .nav-item', { hasText: label }).click();
// Set-up waits for the jobs it started to end (polling the service).
const idle = (page) => jobsEnded(page, null, 60000);
// Every photo ID a Browse filter selects, over all its pages.
const browseAll = async (page, filter) => {
  const ids = [];
  for (let offset = 0; ; offset += 200) {
    const p = await bridge(page, 'Browse', [{ sort: 'name', ...filter, offset, limit: 200 }]);
    ids.push(...(p.photos ?? []).map((x) => x.id));
    if (offset + 200 >= p.total) return ids;
  }
};
const albumNamed = async (page, name) => ((await bridge(page, 'Albums')) ?? []).find((a) => a.name === name);
const gridIds = (page) => page.locator('.grid .cell').evaluateAll((cells) => cells.map((c) => c.dataset.id));
const same = (a, b) => assert.deepEqual([...a].sort(), [...b].sort());

try {
  const page = await browser.newPage({ viewport: { width: 1180, height: 780 } });
  page.on('dialog', (d) => d.accept());
  await page.goto(server.url);

  await nav(page, 'Statistics');
  await page.locator('.stats-empty', { hasText: 'No photos yet.' }).waitFor();
  assert.equal(await page.locator('#stats-counts').count(), 0);
  ok('an empty library shows the empty state instead of zero counts');

  // The view stays open while the pack is installed and the corpus imported:
  // the end of the import alone must bring the numbers.
  await bridge(page, 'ImportModel');
  await idle(page);
  await bridge(page, 'ChooseFolder');
  await idle(page);
  const stats = await bridge(page, 'Stats');
  assert.ok(stats.total > 100 && stats.categorized > 0 && stats.distribution.length > 1, JSON.stringify(stats));
  await page.locator('[data-stat=total] .stat-value', { hasText: stats.total.toLocaleString('en-US') }).waitFor();
  // A reload while the job ran may have shown the total before the last
  // photo was filed: wait for the reload at the job's end.
  for (const k of ['total', 'categorized', 'uncategorized', 'categories', 'tagged', 'sessions']) {
    const shown = stats[k].toLocaleString('en-US');
    await page.locator(`[data-stat=${k}] .stat-value`, { hasText: new RegExp(`^${shown}$`) }).waitFor({ timeout: 10000 });
  }
  const bars = await page.locator('#stats-distribution-bars li').evaluateAll((rows) =>
    rows.map((r) => ({ id: r.dataset.id, label: r.querySelector('.bar-label').textContent,
      count: Number(r.querySelector('.bar-count').textContent.replace(/\D/g, '')) })));
  assert.deepEqual(bars, stats.distribution);
  const bins = await page.locator('#stats-histogram .hist-bin').evaluateAll((b) => b.map((x) => Number(x.dataset.count)));
  assert.deepEqual(bins, stats.histogram);
  assert.equal(await page.locator('#stats-histogram .mean').textContent(), `Mean ${stats.mean.toFixed(3)}`);
  assert.equal(await page.locator('#stats-histogram .median').textContent(), `Median ${stats.median.toFixed(3)}`);
  // The chart's range is fixed: when no distance falls in it, it says on which side they are.
  const outside = page.locator('#stats-histogram .stats-outside');
  if (stats.histogram.some((n) => n > 0)) {
    assert.equal(await outside.count(), 0);
  } else {
    assert.equal(await outside.textContent(), 'Every distance lies outside the range shown (1.10 to 1.50): ' +
      `their median, ${stats.median.toFixed(3)}, is ${stats.median < 1.1 ? 'below 1.10' : 'above 1.50'}.`);
  }
  assert.equal(await page.locator('#stats-recent li').count(), stats.recent.length);
  assert.match(await page.locator('#stats-recent li').first().textContent(), new RegExp(`Completed.*${stats.total} photos`));
  assert.equal(await page.locator('#stats-tags .hint').textContent(), 'No tags yet. Tag the library in Tags & OCR.');
  ok(`the view shows what Stats returns: ${stats.total} photos, ${stats.distribution.length} categories with photos, ` +
     `histogram, mean ${stats.mean.toFixed(3)}, median ${stats.median.toFixed(3)}, the import`);

  // A selection: Ctrl-click two photos, Shift-click a range; a plain click
  // still opens the photo and leaves the selection alone.
  await nav(page, 'All Photos');
  await page.locator('#library-count', { hasText: `${stats.total} photos` }).waitFor();
  const cells = page.locator('.grid .cell');
  await cells.nth(0).click({ modifiers: ['Control'] });
  await cells.nth(2).click({ modifiers: ['Control'] });
  await cells.nth(5).click({ modifiers: ['Shift'] });
  await page.locator('#selection-count', { hasText: '5 photos selected' }).waitFor();
  const shown = await gridIds(page);
  const picked = [shown[0], ...shown.slice(2, 6)];
  same(await page.locator('.grid .cell.selected').evaluateAll((c) => c.map((x) => x.dataset.id)), picked);
  await cells.nth(1).click();
  await page.locator('.photo-dialog').waitFor();
  await page.locator('.photo-dialog .close').click();
  await page.locator('#selection-count', { hasText: '5 photos selected' }).waitFor();
  ok('Ctrl- and Shift-click select photos; a plain click opens the photo');

  await page.locator('#save-album').click();
  assert.ok(await page.locator('#album-selected').isChecked());
  await page.locator('#album-name').fill('  Picks  ');
  await page.locator('#album-save').click();
  await page.locator('.notice.info', { hasText: 'Album “Picks” now holds 5 photos.' }).waitFor();
  await page.locator('#library-selection').waitFor({ state: 'hidden' });
  const picks = await albumNamed(page, 'Picks');
  assert.equal(picks?.count, 5);
  same(await browseAll(page, { album: picks.id }), picked);
  ok('the selection is saved as an album under its trimmed name');

  // The whole view under a name filter, nothing selected.
  await page.locator('#library-name').fill('DSCN');
  const matching = await browseAll(page, { name: 'DSCN' });
  assert.ok(matching.length > 1 && matching.length < 60, String(matching.length));
  await page.locator('#library-count', { hasText: `${matching.length} photos` }).waitFor();
  await page.locator('#save-album').click();
  assert.ok(await page.locator('#album-all').isChecked());
  assert.ok(await page.locator('#album-selected').isDisabled());
  await page.locator('#album-name').fill('Nikon');
  await page.locator('#album-save').click();
  await page.locator('.notice.info', { hasText: `Album “Nikon” now holds ${matching.length} photos.` }).waitFor();
  const nikon = await albumNamed(page, 'Nikon');
  same(await browseAll(page, { album: nikon.id }), matching);
  // A filter that matches nothing makes an empty album.
  await page.locator('#library-name').fill('zzz-no-such-photo');
  await page.locator('#library-count', { hasText: '0 photos' }).waitFor();
  await page.locator('#save-album').click();
  await page.locator('#album-name').fill('Nothing');
  await page.locator('#album-save').click();
  await page.locator('.notice.info', { hasText: 'Album “Nothing” now holds 0 photos.' }).waitFor();
  await page.locator('#library-name').fill('');
  await page.locator('#library-count', { hasText: `${stats.total} photos` }).waitFor();
  ok(`the filtered view is saved as an album of its ${matching.length} photos; a view of none, as an empty album`);

  // Showing an album, removing two of its photos, deleting it.
  await page.locator('#library-album').selectOption({ label: 'Picks (5)' });
  await page.locator('#library-count', { hasText: '5 photos' }).waitFor();
  same(await gridIds(page), picked);
  await page.locator('#library-album').selectOption({ label: 'Nothing (0)' });
  await page.locator('.album-empty', { hasText: 'This album is empty.' }).waitFor();
  await page.locator('#library-album').selectOption({ label: 'Picks (5)' });
  await page.locator('#library-count', { hasText: '5 photos' }).waitFor();
  const inAlbum = await gridIds(page);
  await page.locator('#library-select').click();
  await cells.nth(1).click();
  await cells.nth(3).click();
  await page.locator('#selection-count', { hasText: '2 photos selected' }).waitFor();
  assert.equal(await page.locator('.photo-dialog').count(), 0);
  await page.locator('#remove-from-album').click();
  await page.locator('#library-count', { hasText: '3 photos' }).waitFor();
  same(await gridIds(page), [inAlbum[0], inAlbum[2], inAlbum[4]]);
  assert.equal((await albumNamed(page, 'Picks')).count, 3);
  await page.locator('#library-album option', { hasText: 'Picks (3)' }).waitFor({ state: 'attached' });
  ok('an album shows its photos; removing two of them leaves three');

  await page.locator('#delete-album').click();
  await page.locator('.notice.info', { hasText: 'Album “Picks” deleted.' }).waitFor();
  await page.locator('#library-count', { hasText: `${stats.total} photos` }).waitFor();
  assert.equal(await page.locator('#library-album').inputValue(), '');
  assert.equal(await page.locator('#delete-album').isVisible(), false);
  assert.deepEqual(((await bridge(page, 'Albums')) ?? []).map((a) => a.name), ['Nikon', 'Nothing']);
  assert.equal((await bridge(page, 'Stats')).total, stats.total);
  ok('deleting the album returns to the whole library, whose photos stay');
} catch (err) {
  failure = err;
  await printNotices(browser);
}
await finish(browser, child, work, failure);
