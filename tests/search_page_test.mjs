// Semantic Search in headless Chromium through browser mode, with the colour
// pack (whose encoders put "red", "lime" and "blue" where pictures of those
// colours land) and the photo corpus beside a few plain-colour pictures:
// searching without a model, ranking by a description with distances, the
// limit and the adaptive cut-off, paging and the photo dialog across pages,
// saving as an album and as a category, the history, a reference photo
// with a crop, and file names.
// Usage: node search_page_test.mjs PROGRAM
import assert from 'node:assert/strict';
import { cpSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { bridge, finish, jobsEnded, launchBrowser, libraryPhotos, ok, startServer, writePacks } from './page_helpers.mjs';

const program = process.argv[2];
const corpus = join(dirname(fileURLToPath(import.meta.url)), 'corpus');
assert.ok(existsSync(join(corpus, 'orientation')), `the photo corpus is missing: ${corpus}`);
const work = mkdtempSync(join(tmpdir(), 'vellora-search-'));

// A 24-bit BMP whose columns take the colour `at(x / width)`.
function bmp(width, height, at) {
  const row = Math.ceil((width * 3) / 4) * 4;
  const out = Buffer.alloc(54 + row * height);
  out.write('BM', 0);
  out.writeUInt32LE(out.length, 2);
  out.writeUInt32LE(54, 10);
  out.writeUInt32LE(40, 14);
  out.writeInt32LE(width, 18);
  out.writeInt32LE(height, 22);
  out.writeUInt16LE(1, 26);
  out.writeUInt16LE(24, 28);
  out.writeUInt32LE(row * height, 34);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const [r, g, b] = at(x / width);
      const o = 54 + y * row + x * 3;
      out[o] = b;
      out[o + 1] = g;
      out[o + 2] = r;
    }
  }
  return out;
}

const photos = join(work, 'photos');
cpSync(corpus, join(photos, 'corpus'), { recursive: true, filter: libraryPhotos });
mkdirSync(join(photos, 'colours'));
// Reds close together, far from everything else: the adaptive cut-off ends after them.
const reds = [[255, 0, 0], [250, 5, 5], [245, 0, 0], [240, 8, 8], [235, 0, 0], [230, 5, 5]];
reds.forEach((c, i) => writeFileSync(join(photos, 'colours', `red-${i + 1}.bmp`), bmp(48, 32, () => c)));
[[0, 0, 255], [5, 5, 240], [0, 0, 230]].forEach((c, i) =>
  writeFileSync(join(photos, 'colours', `blue-${i + 1}.bmp`), bmp(48, 32, () => c)));
[[0, 255, 0], [5, 240, 5]].forEach((c, i) => writeFileSync(join(photos, 'colours', `lime-${i + 1}.bmp`), bmp(48, 32, () => c)));
// The reference: red on its left quarter, blue elsewhere; as a whole it is blue.
mkdirSync(join(work, 'reference'));
const referencePath = join(work, 'reference', 'flag.bmp');
writeFileSync(referencePath, bmp(320, 160, (f) => (f < 0.25 ? [255, 0, 0] : [0, 0, 255])));

const { key, packs } = await writePacks(program, join(work, 'packs'), ['clip']);
const script = join(work, 'dialogs.json');
writeFileSync(script, JSON.stringify([packs[0], photos, referencePath]));

const server = await startServer(program, ['--serve'], {
  VELLORA_DATA_DIR: join(work, 'data'), VELLORA_TEST_DIALOGS: script, VELLORA_TEST_PACK_KEY: key,
});
const { child } = server;
const browser = await launchBrowser();
let failure = null;

// The grid as the user sees it: names and distances of the cells.
async function cells(page) {
  return page.locator('.search .grid .cell').evaluateAll((els) => els.map((e) => ({
    name: e.querySelector('.caption')?.textContent ?? '',
    distance: e.querySelector('.distance') ? Number(e.querySelector('.distance').textContent) : null,
  })));
}
const total = (page) => page.locator('#search-count').getAttribute('data-total').then(Number);
// Waits for a count from `min` to `max` and returns it.
async function waitTotal(page, min, max) {
  await page.waitForFunction(([lo, hi]) => {
    const n = document.querySelector('#search-count')?.dataset.total;
    return n !== undefined && Number(n) >= lo && Number(n) <= hi;
  }, [min, max]);
  return total(page);
}
async function setLimit(page, value) {
  await page.locator('#search-limit').evaluate((el, v) => {
    el.value = String(v);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, value);
}
// Waits until the job has ended, and no other job runs.
async function jobEnds(page, job) {
  assert.ok(job?.id, JSON.stringify(job));
  await jobsEnded(page, job, 90000);
}

try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  await page.addInitScript(() => localStorage.setItem('vellora-model-setup', 'dismissed'));
  await page.goto(server.url);
  await page.locator('nav .nav-item', { hasText: 'Semantic Search' }).click();

  // Without a model the view says so, and a search gets the service's message.
  await page.locator('.search-no-model', { hasText: 'No model is active' }).waitFor();
  await page.locator('.search-empty', { hasText: 'Searching by description needs a model.' }).waitFor();
  await page.locator('#search-query').fill('red');
  await page.locator('#search-go').click();
  await page.locator('.notice.error .text', { hasText: 'install a model before searching' }).waitFor();
  ok('without a model the view explains it and a search fails with "install a model before searching"');

  await jobEnds(page, await bridge(page, 'ImportModel'));
  assert.equal((await bridge(page, 'Models')).active, 'clip');
  await jobEnds(page, await bridge(page, 'ChooseFolder'));
  const status = await bridge(page, 'Models');
  assert.ok(status.indexed > 100 && status.indexed === status.ready, JSON.stringify(status));
  const indexed = status.indexed;
  await page.locator('nav .nav-item', { hasText: 'All Photos' }).click();
  await page.locator('nav .nav-item', { hasText: 'Semantic Search' }).click();
  await page.locator('.search-empty', { hasText: 'Describe what you are looking for' }).waitFor();
  assert.equal(await page.locator('.search-no-model').isHidden(), true);
  ok(`colour pack installed and ${indexed} photos imported and indexed`);

  // Nothing to search by: the service says so, the page keeps its place.
  await page.locator('#search-go').click();
  await page.locator('.notice.error').first().waitFor();
  const said = await page.locator('.notice.error').first().textContent();
  assert.match(said, /enter a description|no inputs to embed/, said);
  ok(`an empty description is answered by the service: "${said}"`);

  // A description: the reds first, nearest first, with their distances; the
  // adaptive cut-off ends after them.
  await page.locator('#search-query').fill('red');
  await page.locator('#search-query').press('Enter');
  await page.locator('.search .grid .cell').first().waitFor();
  assert.equal(await total(page), reds.length);
  let shown = await cells(page);
  assert.deepEqual(shown.map((c) => c.name).sort(), reds.map((_, i) => `red-${i + 1}.bmp`));
  assert.ok(shown.every((c) => c.distance !== null && c.distance < 0.1), JSON.stringify(shown));
  assert.deepEqual(shown.map((c) => c.distance), [...shown.map((c) => c.distance)].sort((a, b) => a - b));
  assert.equal(await page.locator('#search-limit').inputValue(), '1.35');
  assert.equal(await page.locator('#search-adaptive').isChecked(), true);
  const lastRed = shown[shown.length - 1].distance;
  ok(`"red" ranks the ${reds.length} red pictures first with distances up to ${lastRed}, cut off after them`);

  // Without the adaptive cut-off the limit alone decides; moving it changes the count.
  await page.locator('#search-adaptive').uncheck();
  const all = await waitTotal(page, 61, 1e9);
  assert.ok(all <= indexed);
  shown = await cells(page);
  assert.equal(shown.length, 60);
  assert.deepEqual(shown.slice(0, reds.length).map((c) => c.name).sort(), reds.map((_, i) => `red-${i + 1}.bmp`));
  await setLimit(page, 0.1);
  assert.equal(await waitTotal(page, 0, 59), reds.length);
  await setLimit(page, 0);
  await page.locator('.search-empty', { hasText: 'No photos within the limit 0.000.' }).waitFor();
  assert.equal(await total(page), 0);
  await setLimit(page, 2);
  assert.equal(await waitTotal(page, 61, 1e9), indexed);
  ok(`adaptive off: ${all} within 1.35, ${reds.length} within 0.1, none within 0, all ${indexed} within 2`);

  // Pages of 60; the photo dialog moves across the page boundary.
  await page.locator('.search .pager .page-next').click();
  await page.locator('.search .pager', { hasText: 'Page 2 of' }).waitFor();
  const second = await cells(page);
  assert.ok(second.length > 0 && second.every((c) => c.distance >= shown[59].distance));
  await page.locator('.search .pager .page-prev').click();
  await page.locator('.search .pager', { hasText: 'Page 1 of' }).waitFor();
  await page.locator('.search .grid .cell').nth(59).click();
  await page.locator('.photo-dialog .photo-position', { hasText: `60 of ${indexed}` }).waitFor();
  await page.locator('.photo-dialog .next').click();
  await page.locator('.photo-dialog .photo-position', { hasText: `61 of ${indexed}` }).waitFor();
  await page.locator('.photo-dialog h2', { hasText: second[0].name }).waitFor();
  await page.locator('.photo-dialog .prev').click();
  await page.locator('.photo-dialog .photo-position', { hasText: `60 of ${indexed}` }).waitFor();
  await page.locator('.photo-dialog .close').click();
  ok('results page by 60 and the photo dialog moves from the first page into the second and back');

  // Saved as an album: the whole set within the limit; as a category: the
  // last match's distance rounded up.
  await page.locator('#search-adaptive').check();
  await setLimit(page, 1.35);
  assert.equal(await waitTotal(page, 0, 59), reds.length);
  await page.locator('#search-save-name').fill('Reds');
  await page.locator('#search-save-album').click();
  await page.locator('.notice.info .text', { hasText: `Added ${reds.length} photos to the album “Reds”.` }).waitFor();
  const album = (await bridge(page, 'Albums')).find((a) => a.name === 'Reds');
  assert.equal(album?.count, reds.length);
  const members = await bridge(page, 'Browse', [{ category: '', album: album.id, name: '', tags: null, allTags: false,
    sort: 'name', offset: 0, limit: 60, runId: '', outcome: '', runCategory: '' }]);
  assert.deepEqual(members.photos.map((p) => p.name), reds.map((_, i) => `red-${i + 1}.bmp`));
  await page.locator('#search-save-name').fill('Reddish');
  await page.locator('#search-save-category').click();
  const created = page.locator('.notice.info .text', { hasText: /^Created the category “Reddish” with the limit (\d\.\d{3})\.$/ });
  await created.waitFor();
  const category = (await bridge(page, 'Categories')).find((c) => c.name === 'Reddish');
  assert.equal(category?.query, 'red');
  assert.equal(category.siglip, 1.369);
  assert.equal(category.clip.toFixed(3), (await created.textContent()).match(/(\d\.\d{3})/)[1]);
  assert.ok(category.clip > lastRed && category.clip <= lastRed + 0.0015, `${category.clip} for ${lastRed}`);
  ok(`saved as the album "Reds" (${reds.length} photos) and the category "Reddish" with CLIP limit ${category.clip}`);

  // Within a category: only its photos are ranked.
  await bridge(page, 'Assign', [members.photos.find((p) => p.name === 'red-3.bmp').id, category.id]);
  await page.locator('#search-category option', { hasText: 'Reddish' }).waitFor({ state: 'attached' });
  await page.locator('#search-category').selectOption({ label: 'Reddish' });
  await page.locator('#search-go').click();
  await page.locator('#search-count', { hasText: /^1 of 1 photo within/ }).waitFor();
  assert.deepEqual((await cells(page)).map((c) => c.name), ['red-3.bmp']);
  ok('a search within the category "Reddish" ranks only its one photo');

  // Another view and back: the same results, query and scope.
  await page.locator('nav .nav-item', { hasText: 'Statistics' }).click();
  await page.locator('nav .nav-item', { hasText: 'Semantic Search' }).click();
  await page.locator('#search-count', { hasText: /^1 of 1 photo within/ }).waitFor();
  assert.equal(await page.locator('#search-query').inputValue(), 'red');
  await page.locator('#search-category option:checked', { hasText: 'Reddish' }).waitFor({ state: 'attached' });
  assert.deepEqual((await cells(page)).map((c) => c.name), ['red-3.bmp']);
  await page.locator('#search-category').selectOption('');
  ok('the results, query and category are there again after a visit to another view');

  // The history: newest first, click to search again, remove an entry.
  await page.locator('#search-query').fill('blue');
  await page.locator('#search-go').click();
  await page.locator('.search .grid .cell .caption', { hasText: 'blue-1.bmp' }).first().waitFor();
  await page.waitForFunction(() => document.querySelector('#search-history li .history-text')?.textContent === 'blue');
  assert.deepEqual(await page.locator('#search-history .history-text').allTextContents(), ['blue', 'red']);
  await page.locator('#search-history .history-text', { hasText: 'red' }).click();
  await page.waitForFunction(() => document.querySelector('.search .grid .cell .caption')?.textContent.startsWith('red-'));
  assert.equal(await page.locator('#search-query').inputValue(), 'red');
  await page.locator('#search-history li', { hasText: 'blue' }).locator('.history-delete').click();
  await page.waitForFunction(() => ![...document.querySelectorAll('#search-history .history-text')]
    .some((e) => e.textContent === 'blue'));
  assert.deepEqual((await bridge(page, 'History')).map((q) => q.text), ['red']);
  ok('history lists searches newest first, reruns one on a click and removes one');

  // A reference photo: as a whole it finds the blues; its red corner, drawn
  // as a crop on the preview, finds the reds.
  await page.locator('#search-reference').click();
  await page.locator('.reference-name', { hasText: 'flag.bmp' }).waitFor();
  await page.waitForFunction(() => {
    const img = document.querySelector('.reference-preview');
    return img && img.complete && img.naturalWidth > 0;
  });
  assert.equal(await page.locator('#search-use-reference').isChecked(), true);
  assert.equal(await page.locator('#search-crop').textContent(), 'Whole image');
  await page.locator('#search-query').fill('');
  await page.locator('#search-go').click();
  await page.waitForFunction(() => document.querySelector('.search .grid .cell .caption')?.textContent.startsWith('blue-'));
  const box = await page.locator('.reference-preview').boundingBox();
  await page.mouse.move(box.x + box.width * 0.02, box.y + box.height * 0.05);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.12, box.y + box.height * 0.5, { steps: 4 });
  await page.mouse.move(box.x + box.width * 0.2, box.y + box.height * 0.95, { steps: 4 });
  await page.mouse.up();
  assert.match(await page.locator('#search-crop').textContent(), /^Part: 1[78]% × 9\d% from [12]%, [45]%$/);
  await page.locator('#search-go').click();
  await page.waitForFunction(() => document.querySelector('.search .grid .cell .caption')?.textContent.startsWith('red-'));
  shown = await cells(page);
  assert.ok(shown.slice(0, reds.length).every((c) => c.name.startsWith('red-')), JSON.stringify(shown.slice(0, 8)));
  await page.locator('#search-history .history-text', { hasText: 'Reference photo search' }).waitFor();
  assert.equal((await bridge(page, 'History'))[0].text, '[Image Search]');
  await page.locator('#search-crop-reset').click();
  assert.equal(await page.locator('#search-crop').textContent(), 'Whole image');
  ok('a reference photo searches by its colour as a whole, and by its red corner once that is cropped');

  // File names: no distances, no limit.
  await page.locator('#search-mode').selectOption('filename');
  assert.equal(await page.locator('.search-reference').isHidden(), true);
  await page.locator('#search-query').fill('portrait_3');
  await page.locator('#search-query').press('Enter');
  await page.locator('#search-count', { hasText: '2 photos' }).waitFor();
  shown = await cells(page);
  assert.deepEqual(shown.map((c) => c.name).sort(), ['Portrait_3.jpg', 'portrait_3.jpg']);
  assert.ok(shown.every((c) => c.distance === null));
  assert.equal(await page.locator('.search-limit').isHidden(), true);
  await page.locator('#search-query').fill('no-such-name');
  await page.locator('#search-go').click();
  await page.locator('.search-empty', { hasText: 'No photos with “no-such-name” in their file name.' }).waitFor();
  await page.locator('#search-mode').selectOption('ocr');
  await page.locator('#search-query').fill('   ');
  await page.locator('#search-go').click();
  await page.locator('.notice.error .text', { hasText: 'enter a search of up to 512 bytes' }).waitFor();
  await page.locator('#search-query').fill('harbour');
  await page.locator('#search-go').click();
  await page.locator('.search-empty', { hasText: 'No text has been recognised in your photos yet.' }).waitFor();
  await page.locator('#search-history-clear').click();
  await page.locator('#search-history li', { hasText: 'Searches you make appear here.' }).waitFor();
  assert.deepEqual(await bridge(page, 'History'), []);
  ok('file-name mode finds both Portrait_3.jpg, whatever the case, without distances; text mode says when nothing was recognised; the history clears');
} catch (err) {
  failure = err;
  const page = browser.contexts()[0]?.pages()[0];
  if (page) console.log('page notices:', await page.locator('.notices').textContent().catch(() => '?'),
    'count:', await page.locator('#search-count').textContent().catch(() => '?'));
}
await finish(browser, child, work, failure);
