// Visualize and the catalog settings in headless Chromium through browser
// mode: with the colour pack installed and the photo corpus imported, each
// explore mode draws, the newest of quickly chosen modes is the one left
// drawn, points and map dots open their photo; the catalog is backed up, the
// library exported, cleared with a confirmation and imported again through
// scripted dialogs.
// Usage: node explore_page_test.mjs PROGRAM
import assert from 'node:assert/strict';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { bridge, finish, jobsEnded, launchBrowser, libraryPhotos, ok, startServer, writePacks } from './page_helpers.mjs';

// The shown labels over the stage that do not lie wholly inside it, and
// the pairs of them that cover each other, once a frame has placed them.
async function labelFaults(page) {
  return page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))).then(() => {
    const stage = document.querySelector('#explore-stage').getBoundingClientRect();
    const shown = [...document.querySelectorAll('.explore-label')].filter((el) => !el.hidden)
      .map((el) => ({ text: el.textContent, box: el.getBoundingClientRect() }));
    const outside = shown.filter(({ box }) => box.left < stage.left || box.right > stage.right ||
      box.top < stage.top || box.bottom > stage.bottom).map((l) => l.text);
    const overlapping = [];
    for (let i = 0; i < shown.length; i++) {
      for (let j = i + 1; j < shown.length; j++) {
        const a = shown[i].box, b = shown[j].box;
        if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) {
          overlapping.push(`${shown[i].text} / ${shown[j].text}`);
        }
      }
    }
    return { outside, overlapping };
  }));
}

const program = process.argv[2];
const corpus = join(dirname(fileURLToPath(import.meta.url)), 'corpus');
assert.ok(existsSync(join(corpus, 'orientation')), `the photo corpus is missing: ${corpus}`);
const work = mkdtempSync(join(tmpdir(), 'vellora-explore-'));
const photos = join(work, 'corpus');
cpSync(corpus, photos, { recursive: true, filter: libraryPhotos });
const backupFile = join(work, 'out', 'catalog.sqlite3');
const archiveFile = join(work, 'out', 'library.json');
mkdirSync(join(work, 'out'));
const { key, packs } = await writePacks(program, work, ['clip']);
const script = join(work, 'dialogs.json');
// In order: the model pack, the photo folder, the backup, the export's parent
// folder and archive, the import's archive and parent folder.
writeFileSync(script, JSON.stringify([packs[0], photos, backupFile, photos, archiveFile, archiveFile, photos]));

// The service finds the OCR program on its search path; without it tagging
// classifies only, which is all the nebula needs and takes seconds, not minutes.
const noPrograms = join(work, 'bin');
mkdirSync(noPrograms);
const server = await startServer(program, ['--serve'], {
  VELLORA_DATA_DIR: join(work, 'data'), VELLORA_TEST_DIALOGS: script, VELLORA_TEST_PACK_KEY: key, PATH: noPrograms,
});
const { child } = server;
const browser = await launchBrowser();
let failure = null;

// Waits until the job has ended and no other runs, by the service's own list.
async function ended(page, job) {
  assert.ok(job?.id, 'the command started no job');
  await jobsEnded(page, job);
}

// Pixels of the explore canvas that differ from its background.
const litPixels = (page) => page.evaluate(() => {
  const canvas = document.querySelector('#explore-stage canvas:not([hidden])');
  if (!canvas) return { lit: 0 };
  const copy = document.createElement('canvas');
  copy.width = canvas.width;
  copy.height = canvas.height;
  const g = copy.getContext('2d');
  g.drawImage(canvas, 0, 0);
  const data = g.getImageData(0, 0, copy.width, copy.height).data;
  let lit = 0;
  let bright = null;
  const scale = canvas.clientWidth / canvas.width;
  for (let i = 0; i < data.length; i += 4) {
    if (Math.abs(data[i] - 0x11) + Math.abs(data[i + 1] - 0x15) + Math.abs(data[i + 2] - 0x1c) > 30) lit++;
    // A point's centre, far brighter than the faint links between points.
    if (!bright && Math.max(data[i], data[i + 1], data[i + 2]) > 150) {
      const p = i / 4;
      const r = canvas.getBoundingClientRect();
      bright = { x: r.left + (p % copy.width) * scale + 1, y: r.top + Math.floor(p / copy.width) * scale + 1 };
    }
  }
  return { lit, bright };
});

const stage = '#explore-stage';
// Drawn, and on screen: the stage marks `painted` after the scene's frame.
const drawnAs = (page, mode) =>
  page.locator(`${stage}[data-state=drawn][data-mode=${mode}][data-painted=${mode}]`).waitFor({ timeout: 30000 });

try {
  const page = await browser.newPage({ viewport: { width: 1180, height: 780 } });
  const confirms = [];
  page.on('dialog', (d) => {
    confirms.push(d.message());
    void d.accept();
  });
  await page.goto(server.url);
  await page.locator('.empty', { hasText: 'No photos yet.' }).waitFor();
  // Before any model: the scene says what it needs instead of failing.
  await page.locator('nav .nav-item', { hasText: 'Visualize' }).click();
  await page.locator('#explore-stage[data-state=no-model] .explore-message',
    { hasText: 'Cluster Space needs a model.' }).waitFor();
  // The mode tabs take the arrow keys: from Cluster Space, ← wraps to Photo Map.
  await page.locator('.mode-tab[aria-selected=true]', { hasText: 'Cluster Space' }).focus();
  await page.keyboard.press('ArrowLeft');
  await page.locator('.mode-tab[aria-selected=true][tabindex="0"]:focus', { hasText: 'Photo Map' }).waitFor();
  assert.equal(await page.locator('.mode-tab[tabindex="-1"]').count(), 3);
  await page.locator('#explore-stage[data-state=empty] .explore-message', { hasText: 'No photos yet.' }).waitFor();
  assert.equal(await page.locator('.notice.error').count(), 0);
  await page.locator('nav .nav-item', { hasText: 'All Photos' }).click();
  ok('without a model or photos the modes say so');
  await ended(page, await bridge(page, 'ImportModel'));
  await ended(page, await bridge(page, 'ChooseFolder'));
  const models = await bridge(page, 'Models');
  assert.ok(models.pack && models.indexed > 100 && models.indexed === models.ready, JSON.stringify(models));
  const total = (await bridge(page, 'Browse', [{ limit: 1 }])).total;
  await ended(page, await bridge(page, 'TagLibrary', [false]));
  // The page refreshes its views once it has seen the job end: wait for that
  // before looking at them.
  await page.locator('.notice.info .text', { hasText: /^Tagging completed/ }).waitFor();
  ok(`colour pack installed, ${total} corpus photos imported, indexed and tagged`);

  // Cluster Space: every indexed photo is a point; one under the pointer
  // names itself and opens its photo.
  await page.locator('nav .nav-item', { hasText: 'Visualize' }).click();
  await drawnAs(page, 'cluster');
  assert.equal(await page.locator(stage).getAttribute('data-count'), String(models.indexed));
  await page.waitForFunction(() => !!document.querySelector('#explore-stage canvas'));
  const pixels = await litPixels(page);
  assert.ok(pixels.bright, JSON.stringify(pixels));
  assert.ok(pixels.lit > 200, JSON.stringify(pixels));
  await page.mouse.move(pixels.bright.x, pixels.bright.y);
  const tipName = page.locator('.explore-tip:not([hidden]) .tip-name');
  await tipName.waitFor();
  const hovered = await tipName.textContent();
  await page.mouse.click(pixels.bright.x, pixels.bright.y);
  await page.locator('.photo-dialog[open] h2', { hasText: hovered }).waitFor();
  await page.waitForFunction(() => {
    const img = document.querySelector('.photo-dialog img.preview');
    return img && img.complete && img.naturalWidth > 0;
  });
  await page.mouse.move(pixels.bright.x + 1, pixels.bright.y);
  await page.waitForFunction(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))).then(() => true));
  assert.equal(await page.locator('.explore-tip').isHidden(), true, 'no tooltip over the open photo');
  await page.locator('.photo-dialog .close').click();
  ok(`Cluster Space draws ${models.indexed} points (${pixels.lit} pixels lit); clicking "${hovered}" opens it, without a tooltip over it`);

  // Tag Nebula: the tags the service lays out, the heaviest named.
  const nebula = await bridge(page, 'Nebula', [['classification', 'animal', 'face', 'text'], 1, 1]);
  assert.ok(nebula.points.length > 1, 'tagging gave the nebula no tags');
  await page.locator('.mode-tab', { hasText: 'Tag Nebula' }).click();
  await drawnAs(page, 'nebula');
  assert.equal(await page.locator(stage).getAttribute('data-count'), String(nebula.points.length));
  assert.ok((await litPixels(page)).lit > 500);
  await page.locator('.explore-label.tag', { hasText: nebula.points[0].label }).waitFor();
  assert.deepEqual(await labelFaults(page), { outside: [], overlapping: [] });
  await page.locator('#nebula-min-photos').fill('100000');
  await page.locator('.explore-message', { hasText: 'No tags to show.' }).waitFor();
  // Values the service cannot take are said beside the field and never sent.
  for (const bad of ['2.5', '1e30', '0']) {
    await page.locator('#nebula-min-photos').fill(bad);
    await page.locator('#nebula-min-photos-note',
      { hasText: 'Photos per tag at least: enter a whole number from 1 to 1,000,000' }).waitFor();
    assert.equal(await page.locator('#nebula-min-photos').getAttribute('aria-invalid'), 'true', bad);
    assert.equal(await page.locator('.notice.error').count(), 0, bad);
  }
  await page.locator('#nebula-min-photos').fill('1');
  await drawnAs(page, 'nebula');
  assert.equal(await page.locator('#nebula-min-photos-note').textContent(), '');
  ok(`Tag Nebula draws ${nebula.points.length} tags, "${nebula.points[0].label}" named, no name over another; high minimums leave none`);

  // EXIF Explorer: focal length against aperture at 60 columns, then 20.
  const terrain = await bridge(page, 'Terrain', ['focal', 'aperture', 60]);
  assert.ok(terrain.peak > 0, JSON.stringify(terrain.samples));
  await page.locator('.mode-tab', { hasText: 'EXIF Explorer' }).click();
  await drawnAs(page, 'terrain');
  assert.equal(await page.locator('#terrain-x').inputValue(), 'focal');
  assert.equal(await page.locator('#terrain-z').inputValue(), 'aperture');
  assert.equal(await page.locator('#terrain-resolution').inputValue(), '60');
  await page.locator('#explore-status', { hasText: `${terrain.samples} photos with both values · 60 × 45 cells` }).waitFor();
  await page.locator('.explore-label.axis-name', { hasText: 'Focal length' }).waitFor();
  await page.locator('.explore-label.axis-name', { hasText: 'Aperture' }).waitFor();
  assert.deepEqual(await labelFaults(page), { outside: [], overlapping: [] });
  assert.match(await page.locator('.explore-help').textContent(), /share the same focal length and aperture\./);
  assert.ok((await litPixels(page)).lit > 2000);
  await page.locator('#terrain-resolution').selectOption('20');
  await page.locator('#explore-status', { hasText: '20 × 20 cells' }).waitFor();
  ok(`EXIF Explorer draws ${terrain.samples} photos on focal length and aperture, its labels whole; the resolution changes the grid`);

  // Photo Map: every geotagged photo as a dot; a dot shows its thumbnail and
  // opens its photo; a camera filter keeps that camera's photos.
  const map = await bridge(page, 'PhotoMap', [{ categories: [], cameras: [], from: '', to: '', tag: '', hotspots: true }]);
  assert.ok(map.photos.length > 1, JSON.stringify(map.geolocated));
  await page.locator('.mode-tab', { hasText: 'Photo Map' }).click();
  await drawnAs(page, 'map');
  assert.equal(await page.locator('.explore-map circle.map-photo').count(), map.photos.length);
  assert.equal(await page.locator('.explore-map circle.map-hotspot').count(), map.hotspots.length);
  assert.ok(await page.locator('#map-hotspots').isChecked());
  // The last dot is drawn over any that share its place.
  const dot = page.locator('.explore-map circle.map-photo').last();
  const pointed = map.photos[map.photos.length - 1];
  await dot.hover();
  await page.waitForFunction(() => {
    const img = document.querySelector('.explore-tip:not([hidden]) img');
    return img && img.complete && img.naturalWidth > 0;
  });
  assert.equal(await tipName.textContent(), pointed.name);
  await dot.click();
  await page.locator('.photo-dialog[open] h2', { hasText: pointed.name }).waitFor();
  await page.locator('.photo-dialog .close').click();
  const camera = map.photos.find((p) => p.camera)?.camera;
  assert.ok(camera);
  await page.locator('#map-cameras summary').click();
  await page.locator('#map-cameras label', { hasText: camera }).locator('input').check();
  const kept = map.photos.filter((p) => p.camera === camera).length;
  await page.waitForFunction((n) => document.querySelector('#explore-stage')?.dataset.count === String(n) &&
    document.querySelectorAll('.explore-map circle.map-photo').length === n, kept);
  ok(`Photo Map shows ${map.photos.length} photos and ${map.hotspots.length} hot spots; a dot opens its photo; ` +
     `the camera filter keeps ${kept}`);

  // Modes chosen in quick succession: only the last one's answer is drawn,
  // also after every earlier request has settled.
  let open = 0;
  let idle = null;
  const started = () => open++;
  const settled = () => {
    if (--open === 0) idle?.();
  };
  page.on('request', (r) => r.url().includes('/bridge/call') && started());
  page.on('requestfinished', (r) => r.url().includes('/bridge/call') && settled());
  page.on('requestfailed', (r) => r.url().includes('/bridge/call') && settled());
  for (const label of ['Cluster Space', 'Photo Map', 'Tag Nebula', 'Cluster Space', 'EXIF Explorer']) {
    await page.locator('.mode-tab', { hasText: label }).click();
  }
  await drawnAs(page, 'terrain');
  if (open > 0) await new Promise((resolve) => (idle = resolve));
  await page.waitForFunction(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))).then(() => true));
  assert.equal(await page.locator(stage).getAttribute('data-mode'), 'terrain');
  assert.equal(await page.locator('.explore-map').count(), 0);
  assert.equal(await page.locator('.explore-label.tag').count(), 0);
  assert.equal(await page.locator('#explore-stage canvas').count(), 1);
  await page.locator('.explore-label.axis-name', { hasText: 'Focal length' }).waitFor();
  ok('after five quick mode changes only EXIF Explorer is drawn');

  // The catalog: a backup, an export, clearing with a confirmation, and the
  // export imported again under the same parent folder.
  await page.locator('nav .nav-item', { hasText: 'Settings' }).click();
  await page.locator('#desktop-search-note', { hasText: 'Desktop search is not available on this system.' }).waitFor();
  assert.ok(await page.locator('#desktop-search').isDisabled());
  await page.locator('#catalog-backup').click();
  await page.locator('#catalog-working').waitFor({ state: 'hidden' });
  assert.equal(await page.locator('.notice.error').count(), 0);
  assert.equal(readFileSync(backupFile).subarray(0, 16).toString('latin1'), 'SQLite format 3\0');
  await page.locator('.notice.info .text', { hasText: `Catalog backed up to ${backupFile}` }).waitFor();
  // The button is focused again once the backup is written, and the view
  // did not scroll away from it.
  await page.locator('#catalog-backup:focus:enabled').waitFor();
  assert.ok(await page.locator('#catalog-backup').evaluate((b) => {
    const r = b.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= innerHeight;
  }), 'the backup button is in view');
  ok('the catalog is backed up to the chosen file, the page says where, and the button keeps the focus');

  await page.locator('#library-export').click();
  await page.locator('#catalog-working').waitFor({ state: 'hidden' });
  assert.equal(await page.locator('.notice.error').count(), 0);
  const archive = JSON.parse(readFileSync(archiveFile, 'utf8'));
  assert.equal(archive.schema, 1);
  assert.equal(archive.photos.length, total);
  assert.ok(archive.photos.every((p) => p.relative && p.sha256), 'a photo without its relative path');
  await page.locator('.notice.info .text', { hasText: `Library exported to ${archiveFile}` }).waitFor();
  ok(`the library is exported with ${archive.photos.length} photos, and the page says where`);

  await page.locator('#library-clear').click();
  await page.locator('.notice.info .text', { hasText: 'The library was cleared.' }).waitFor();
  assert.equal(confirms.length, 1);
  assert.match(confirms[0], /photo, source and job/);
  assert.match(confirms[0], /not touched/);
  assert.equal((await bridge(page, 'Browse', [{ limit: 1 }])).total, 0);
  ok('clearing asks first, says what goes, and empties the library');

  await page.locator('#library-import').click();
  await page.locator('#library-import-report',
    { hasText: `Library imported: ${total} photos, ${total} found under the chosen folder, 0 not found.` }).waitFor();
  assert.equal((await bridge(page, 'Browse', [{ limit: 1 }])).total, total);
  const categorized = archive.photos.filter((p) => p.category).length;
  const back = await bridge(page, 'Browse', [{ limit: 1000 }]);
  assert.equal(back.photos.filter((p) => p.category).length, categorized);
  ok(`the archive is imported again: ${total} photos found, ${categorized} with their categories`);
} catch (err) {
  failure = err;
  const page = browser.contexts()[0]?.pages()[0];
  if (page) {
    console.log('page notices:', await page.locator('.notices').textContent().catch(() => '?'));
    await page.screenshot({ path: join(tmpdir(), 'vellora-explore-failure.png') }).catch(() => undefined);
  }
}
await finish(browser, child, work, failure);
