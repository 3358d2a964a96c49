// The duplicates view and the export dialog in headless Chromium through
// browser mode, over a library indexed by the colour pack: a corpus photo
// with a byte copy and a smaller re-encoded copy (alike at every
// sensitivity), two flat blues 0.14 apart (alike only at the loosest) and
// a red alone. Scan, compare, keep, undo, dismiss, change the sensitivity;
// then export the library through the scripted folder dialog and check the
// copies on disk, and a destination whose export folder would hold the
// originals is refused. Last, four more copies and a third blue are added:
// keeping one of the larger group asks first, and the blues chain into a
// group whose ends lie farther apart than the sensitivity, which it says.
// Usage: node duplicates_page_test.mjs PROGRAM
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { accessibilityProblems, bridge, finish, jobsEnded, launchBrowser, ok, startServer, writePacks } from './page_helpers.mjs';

const program = process.argv[2];
const corpus = join(dirname(fileURLToPath(import.meta.url)), 'corpus');
const original = join(corpus, 'orientation', 'Landscape_1.jpg');
assert.ok(existsSync(original), `the photo corpus is missing: ${corpus}`);
const work = mkdtempSync(join(tmpdir(), 'vellora-duplicates-'));

// The library lives in a folder named like an export folder, so that
// exporting into its parent would put copies among the originals.
const photos = join(work, 'lib', 'Vellora Export');
mkdirSync(photos, { recursive: true });
copyFileSync(original, join(photos, 'landscape.jpg'));
copyFileSync(original, join(photos, 'landscape copy.jpg'));
execFileSync('vips', ['thumbnail', original, join(photos, 'landscape-small.jpg[Q=60]'), '480']);
const flat = (name, rgb, folder = photos) => {
  const black = join(work, 'black.v');
  execFileSync('vips', ['black', black, '320', '240', '--bands', '3']);
  execFileSync('vips', ['linear', black, join(folder, name), '1 1 1', rgb.join(' '), '--uchar']);
};
flat('blue.jpg', [40, 70, 210]);
flat('blue-lighter.jpg', [40, 105, 210]);
flat('red.jpg', [210, 40, 40]);
const names = readdirSync(photos).sort();
const digest = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');
const bytes = names.reduce((sum, n) => sum + statSync(join(photos, n)).size, 0);

const notAFolder = join(work, 'not-a-folder.txt');
writeFileSync(notAFolder, 'x');
const destination = join(work, 'dest');
mkdirSync(destination);
mkdirSync(join(work, 'dest-sidecars'));
const { key, packs } = await writePacks(program, work, ['clip']);
const script = join(work, 'dialogs.json');
writeFileSync(script, JSON.stringify([
  packs[0], photos, // set-up: the pack, then the folder
  notAFolder, null, destination, destination, // the export dialog
  notAFolder, destination, // the same dialog after its copy
  join(work, 'dest-sidecars'), // the export with the photos' sidecars
  join(work, 'lib'), // the export that would write among the originals
  join(work, 'more'), // four more copies of the corpus photo
]));

// The page's sizes, for the space an export needs.
function sizeText(n) {
  if (n < 1024) return `${n} bytes`;
  const units = ['KB', 'MB', 'GB'];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}

const server = await startServer(program, ['--serve'], {
  VELLORA_DATA_DIR: join(work, 'data'), VELLORA_TEST_DIALOGS: script, VELLORA_TEST_PACK_KEY: key,
});
const { child } = server;
const browser = await launchBrowser();
let failure = null;
try {
  const page = await browser.newPage({ viewport: { width: 1180, height: 820 } });
  await page.goto(server.url);
  await page.locator('#add-folder').waitFor();

  await bridge(page, 'ImportModel');
  assert.equal((await jobsEnded(page))[0].state, 'completed');
  await bridge(page, 'ChooseFolder');
  assert.equal((await jobsEnded(page))[0].state, 'completed');
  const library = await bridge(page, 'Browse', [{ sort: 'name', limit: 60 }]);
  assert.equal(library.total, names.length);
  const idOf = Object.fromEntries(library.photos.map((p) => [p.name, p.id]));
  const nameOf = Object.fromEntries(library.photos.map((p) => [p.id, p.name]));
  // The default categories take them all in as events.
  assert.ok(library.photos.every((p) => p.categoryName === 'events'));
  ok(`the colour pack installed and ${names.length} photos imported and indexed`);

  await page.locator('nav .nav-item', { hasText: 'Duplicates' }).click();
  assert.equal(await page.locator('#duplicates-sensitivity').inputValue(), '0.12');
  await page.locator('.empty', { hasText: 'No scan yet.' }).waitFor();
  assert.equal(await page.locator('.listing-tabs').isVisible(), false, 'no listings before a scan');
  await page.locator('#duplicates-scan').click();
  await page.locator('#duplicates-count', { hasText: '1 group found.' }).waitFor();
  assert.equal(await page.locator('.listing-tabs').isVisible(), true);
  assert.equal(await page.locator('.duplicate-group').count(), 1);
  assert.match(await page.locator('.duplicate-group .caption').textContent(), /^3 photos · distance up to 0\.0\d\d$/);
  assert.equal(await page.locator('.listing-tabs .listing[data-listing=unreviewed]').textContent(), 'Unreviewed (1)');
  ok('a scan at the default sensitivity finds the photo and its two copies as one group');

  // On the keyboard: a scan started with Enter leaves the focus on its
  // button; Enter on the group moves the focus into the comparison above,
  // whose buttons come next, and Escape closes it onto the group again.
  await page.locator('#duplicates-scan').focus();
  await page.keyboard.press('Enter');
  await page.locator('#duplicates-count', { hasText: '1 group found.' }).waitFor();
  await page.locator('#duplicates-scan:focus').waitFor();
  await page.locator('.duplicate-group').focus();
  await page.keyboard.press('Enter');
  await page.locator('#duplicate-review-title:focus').waitFor();
  await page.locator('#duplicate-review .compare-side .keep-photo').nth(1).waitFor();
  await page.locator('#duplicate-review-title:focus').waitFor();
  // Members are named by their file or by their place, never by an ID.
  const memberTitles = await page.locator('#duplicate-review .member').evaluateAll((ms) => ms.map((m) => m.title));
  assert.ok(memberTitles.every((t) => !/[0-9a-f]{8}-[0-9a-f]{4}-/.test(t)), JSON.stringify(memberTitles));
  await page.keyboard.press('Tab');
  assert.ok(await page.locator('#duplicate-review').evaluate((r) => r.contains(document.activeElement)));
  const keepLabels = await page.locator('#duplicate-review .keep-photo').evaluateAll((b) => b.map((x) => x.ariaLabel));
  assert.equal(new Set(keepLabels).size, 2, keepLabels.join());
  assert.deepEqual(await accessibilityProblems(page), []);
  await page.keyboard.press('Escape');
  await page.locator('#duplicate-review').waitFor({ state: 'hidden' });
  await page.locator('.duplicate-group:focus').waitFor();
  ok('the keyboard opens the comparison with the focus in it, its Keep buttons name their photos, Escape closes it');

  await page.locator('.duplicate-group').click();
  const sides = page.locator('#duplicate-review .compare-side');
  await sides.nth(1).waitFor();
  const facts = async (side) => Object.fromEntries(await sides.nth(side).locator('.photo-facts dt').evaluateAll((dts) =>
    dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
  // Members come in the order of their IDs; the first two are compared.
  const members = (await bridge(page, 'Duplicates', [{}, 0.12]))[0].photos.map((id) => nameOf[id]);
  const expectFacts = (f, name) => {
    assert.equal(f.File, name);
    assert.equal(f.Folder, photos);
    assert.equal(f.Dimensions, name === 'landscape-small.jpg' ? '480 × 320' : '1800 × 1200');
    assert.equal(f.Size, sizeOf(name));
  };
  const sizeOf = (name) => {
    const n = statSync(join(photos, name)).size;
    return `${sizeText(n)} (${n.toLocaleString('en-US')} bytes)`;
  };
  const shows = async (pair) => {
    await page.waitForFunction((ids) => [...document.querySelectorAll('#duplicate-review .compare-side')]
      .map((e) => e.dataset.id).join() === ids.join(), pair.map((n) => idOf[n]));
    expectFacts(await facts(0), pair[0]);
    expectFacts(await facts(1), pair[1]);
    for (const [side, name] of pair.entries()) {
      const other = pair[1 - side];
      const expected = name !== 'landscape-small.jpg' && other === 'landscape-small.jpg' ? ['More pixels', 'Larger file'] : [];
      assert.deepEqual(await sides.nth(side).locator('.badge.advantage').allTextContents(), expected, name);
      assert.equal(await sides.nth(side).locator('dd.differs').count(), (pair.includes('landscape-small.jpg') ? 3 : 1), name);
    }
  };
  await shows([members[0], members[1]]);
  await page.waitForFunction(() => [...document.querySelectorAll('#duplicate-review .compare-stage img')]
    .every((i) => i.complete && i.naturalWidth > 0));
  // The third member replaces the photo compared longer.
  await page.locator(`#duplicate-review .member[data-id="${idOf[members[2]]}"]`).click();
  await shows([members[1], members[2]]);
  await sides.nth(1).locator('.compare-stage img').click();
  await page.locator('.photo-dialog h2', { hasText: members[2] }).waitFor();
  await page.locator('.photo-dialog .close').click();
  ok('two photos of the group side by side with their sizes, dimensions and folders; another member swaps in');

  const serviceReview = async () => (await bridge(page, 'Duplicates', [{}, 0.12]))[0].review ?? null;
  await sides.nth(0).locator('.keep-photo').click();
  await page.locator('#duplicate-review .decision-text', { hasText: `You chose to keep ${members[1]}.` }).waitFor();
  assert.deepEqual(await serviceReview(), { action: 'keep', keeper: idOf[members[1]] });
  await page.locator('.listing[data-listing=reviewed]', { hasText: 'Reviewed (1)' }).waitFor();
  await page.locator('.empty', { hasText: 'Every group is reviewed.' }).waitFor();
  await page.locator('.listing[data-listing=reviewed]').click();
  await page.locator('.duplicate-group .decision', { hasText: 'Kept one' }).waitFor();
  ok('keeping one photo stores the decision; the group moves to the reviewed list');

  await page.locator('#duplicate-review .undo-decision').click();
  await page.locator('.listing[data-listing=unreviewed]', { hasText: 'Unreviewed (1)' }).waitFor();
  assert.equal(await serviceReview(), null);
  await page.locator('.empty', { hasText: 'No group reviewed yet.' }).waitFor();
  await page.locator('#duplicate-review .dismiss-group').click();
  await page.locator('#duplicate-review .decision-text', { hasText: 'You dismissed this group' }).waitFor();
  assert.deepEqual(await serviceReview(), { action: 'dismiss' });
  await page.locator('.duplicate-group .decision', { hasText: 'Dismissed' }).waitFor();
  ok('undo forgets the decision; dismissing the group stores that instead');

  await page.locator('#duplicates-sensitivity').selectOption('0.18');
  await page.locator('#duplicates-count', { hasText: '2 groups found.' }).waitFor();
  await page.locator('.listing[data-listing=unreviewed]', { hasText: 'Unreviewed (1)' }).click();
  await page.locator('.duplicate-group .caption', { hasText: /^2 photos · distance up to 0\.1[34]\d$/ }).waitFor();
  await page.locator('#duplicates-sensitivity').selectOption('0.08');
  await page.locator('#duplicates-count', { hasText: '1 group found.' }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('vellora-duplicate-sensitivity')), '0.08');
  await page.reload();
  await page.locator('nav .nav-item', { hasText: 'Duplicates' }).click();
  assert.equal(await page.locator('#duplicates-sensitivity').inputValue(), '0.08');
  await page.locator('#duplicates-category').selectOption({ label: 'events' });
  await page.locator('#duplicates-scan').click();
  await page.locator('#duplicates-count', { hasText: '1 group found.' }).waitFor();
  ok('the loosest sensitivity also groups the two blues, the strictest only the copies; the choice is kept');
  await page.locator('#duplicates-category').selectOption('uncategorized');
  await page.locator('#duplicates-count', { hasText: 'No duplicate groups found.' }).waitFor();
  await page.locator('.empty', { hasText: 'No duplicates found.' }).waitFor();
  ok('the category filter narrows the scan');

  // Export of the whole library.
  await page.locator('nav .nav-item', { hasText: 'All Photos' }).click();
  await page.locator('#library-export').click();
  const dialog = page.locator('.export-dialog');
  await dialog.locator('.export-choose').click();
  await dialog.locator('.export-problem', { hasText: 'choose an existing folder' }).waitFor();
  await dialog.locator('.export-choose').click(); // cancelled
  await page.waitForFunction(() => !document.querySelector('.export-choose').disabled);
  assert.equal(await dialog.locator('.export-problem').isVisible(), false);
  assert.equal(await dialog.locator('.export-preview').isVisible(), false);
  await dialog.locator('.export-choose').click();
  await dialog.locator('.export-destination', { hasText: join(destination, 'Vellora Export') }).waitFor();
  assert.equal(await dialog.locator('.export-total').textContent(), String(names.length));
  assert.equal(await dialog.locator('.export-bytes').textContent(), sizeText(bytes));
  assert.deepEqual(await dialog.locator('.export-folders td').allTextContents(), ['Directly in the export folder', String(names.length)]);
  // Grouping needs a new preview.
  await dialog.locator('#export-group').check();
  assert.equal(await dialog.locator('.export-copy').isVisible(), false);
  await dialog.locator('.export-choose').click();
  await dialog.locator('.export-folders td', { hasText: 'events' }).waitFor();
  ok('the export dialog shows a refused destination, ignores a cancelled one, and previews counts, space and folders');

  await dialog.locator('.export-copy', { hasText: `Copy ${names.length} photos` }).click();
  const result = dialog.locator('.export-result[data-state=completed]');
  await result.waitFor({ timeout: 60000 });
  const exported = join(destination, 'Vellora Export', 'events');
  assert.equal(await result.textContent(),
    `Copy export completed (${names.length} processed, 0 issues). Copies ready in ${join(destination, 'Vellora Export')}`);
  assert.deepEqual(readdirSync(exported).sort(), names);
  for (const n of names) assert.equal(digest(join(exported, n)), digest(join(photos, n)), n);
  ok('the copy runs as a job; every copy is on disk with the original\'s content');

  const chooseAgain = dialog.locator('.export-choose');
  assert.equal(await chooseAgain.textContent(), 'Choose another destination…');
  assert.equal(await chooseAgain.isDisabled(), false);
  await chooseAgain.click();
  await dialog.locator('.export-problem', { hasText: 'choose an existing folder' }).waitFor();
  assert.equal(await result.isVisible(), false, 'the earlier outcome is not shown beside the refusal');
  await chooseAgain.click();
  await dialog.locator('.export-copy', { hasText: `Copy ${names.length} photos` }).click();
  await result.waitFor({ timeout: 60000 });
  assert.match(await result.textContent(), /nothing new was copied: every photo was already there$/);
  assert.deepEqual(readdirSync(exported).sort(), names);
  await dialog.locator('.export-close').click();
  ok('after a copy the dialog offers another destination, and a repeated copy says nothing new was copied');

  // With "Include XMP sidecars and RAW companions" a photo's sidecar goes beside its copy.
  const stem = names[0].replace(/\.[^.]*$/, '');
  const sidecar = join(photos, `${stem}.xmp`);
  const sidecarText = '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF ' +
    'xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"/></x:xmpmeta>\n';
  writeFileSync(sidecar, sidecarText);
  await page.locator('#library-export').click();
  assert.equal(await dialog.locator('#export-companions').isChecked(), false);
  await dialog.locator('#export-companions').check();
  await dialog.locator('.export-choose').click();
  await dialog.locator('.export-copy', { hasText: `Copy ${names.length} photos` }).click();
  await result.waitFor({ timeout: 60000 });
  const withSidecars = join(work, 'dest-sidecars', 'Vellora Export');
  assert.deepEqual(readdirSync(withSidecars).sort(), [...names, `${stem}.xmp`].sort());
  assert.equal(readFileSync(join(withSidecars, `${stem}.xmp`), 'utf8'), sidecarText);
  rmSync(sidecar);
  await dialog.locator('.export-close').click();
  ok('with "Include XMP sidecars and RAW companions" the sidecar of a photo is copied beside its copy, under its name');

  await page.locator('#library-export').click();
  await dialog.locator('.export-choose').click();
  await dialog.locator('.export-destination', { hasText: photos }).waitFor();
  await dialog.locator('.export-copy').click();
  await dialog.locator('.export-result[data-state=failed]', { hasText: 'choose a destination outside the selected original locations' })
    .waitFor({ timeout: 60000 });
  assert.deepEqual(readdirSync(photos).sort(), names);
  ok('an export whose folder would hold the originals fails clearly and writes nothing');

  // A large group asks before one photo is kept of it; declining stores
  // nothing.
  await dialog.locator('.export-close').click();
  mkdirSync(join(work, 'more'));
  for (let i = 1; i <= 4; i++) copyFileSync(original, join(work, 'more', `landscape ${i}.jpg`));
  // A third blue about 0.11 from the lighter one and 0.25 from the first.
  flat('blue-lightest.jpg', [40, 135, 210], join(work, 'more'));
  await bridge(page, 'ChooseFolder');
  assert.equal((await jobsEnded(page))[0].state, 'completed');
  await page.locator('nav .nav-item', { hasText: 'Duplicates' }).click();
  await page.locator('#duplicates-category').selectOption('');
  await page.locator('#duplicates-scan').click();
  const large = async () => (await bridge(page, 'Duplicates', [{}, 0.08])).find((g) => g.photos.length > 5);
  const size = (await large()).photos.length; // the four copies with the first two, and the small one when near
  await page.locator('.duplicate-group .caption', { hasText: new RegExp(`^${size} photos · `) }).click();
  await page.locator('#duplicate-review .compare-side .keep-photo').nth(1).waitFor();
  assert.equal(await page.locator('#duplicate-review .group-span').count(), 0, 'copies lie within the sensitivity');
  const asked = [];
  page.once('dialog', (d) => { asked.push(d.message()); void d.dismiss(); });
  await page.locator('#duplicate-review .keep-photo').first().click();
  assert.equal(asked.length, 1);
  assert.match(asked[0], new RegExp(`^Keep only “[^”]+\\.jpg” of these ${size} photos\\? The other ${size - 1} photos are `
    + 'marked as its duplicates; the two farthest apart are 0\\.0\\d\\d apart\\.$'), asked[0]);
  assert.equal((await large()).review, undefined);
  page.once('dialog', (d) => void d.accept());
  await page.locator('#duplicate-review .keep-photo').first().click();
  await page.locator('#duplicate-review .decision-text', { hasText: 'You chose to keep' }).waitFor();
  assert.equal((await large()).review.action, 'keep');
  ok(`keeping one of a group of ${size} asks first; declining stores nothing, accepting keeps it`);

  // At the loosest sensitivity the three blues chain into one group whose
  // ends lie farther apart than the sensitivity: the comparison says so.
  await page.locator('#duplicates-sensitivity').selectOption('0.18');
  await page.locator('.duplicate-group .caption', { hasText: /^3 photos · distance up to 0\.2\d\d$/ }).click();
  const span = await page.locator('#duplicate-review .group-span').textContent();
  assert.match(span, /^Each photo here lies within 0\.18 of another one, but the two farthest apart are 0\.2\d\d apart: /, span);
  ok('a chained group says how far apart its two farthest photos are');
} catch (err) {
  failure = err;
  const page = browser.contexts()[0]?.pages()[0];
  if (page) console.log('page notices:', await page.locator('.notices').textContent().catch(() => '?'),
    '/ duplicates:', await page.locator('#duplicates-count').textContent().catch(() => '-'));
}
await finish(browser, child, work, failure);
