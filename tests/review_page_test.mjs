// Categories, their editor and the review queue in headless Chromium through
// browser mode, over the photo corpus indexed with the colour pack: the
// category gallery and a category's photos, a category made, previewed,
// reordered by drag and deleted, the defaults restored, the queue filing a
// photo and taking it back, the photo dialog's suggestions across two pages
// of the queue, and a reorder refused while a job runs.
// Usage: node review_page_test.mjs PROGRAM
import assert from 'node:assert/strict';
import { cpSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { accessibilityProblems, bridge, finish, jobsEnded, launchBrowser, libraryPhotos, linkTree, ok, printNotices, startServer, writePacks } from './page_helpers.mjs';

const program = process.argv[2];
const corpus = join(dirname(fileURLToPath(import.meta.url)), 'corpus');
assert.ok(existsSync(join(corpus, 'orientation')), `the photo corpus is missing: ${corpus}`);


const work = mkdtempSync(join(tmpdir(), 'vellora-review-'));
// A CLIP colour pack whose blue axis is named "ocean", so that scene
// classification tags most photos "ocean" and a few with other labels.
const { key, packs } = await writePacks(program, work, ['labels:red,lime,ocean']);
const photos = join(work, 'photos');
cpSync(corpus, photos, { recursive: true, filter: libraryPhotos });
const more = join(work, 'more');
for (let i = 1; i <= 6; i++) linkTree(corpus, join(more, `copy-${i}`), libraryPhotos);
const script = join(work, 'dialogs.json');
const exported = join(work, 'exported.yaml');
const definitions = join(work, 'lime.yaml');
writeFileSync(definitions, 'categories:\n  # one new, one already there\n  - name: Lime things\n    query: "lime"\n'
  + '    maxDistance: 1.42\n  - name: cats\n    query: "a cat"\n    maxDistance: 1.2\n');
// Answered in order: the pack, the corpus, an example image, where to export
// the definitions, the definitions to import, the folder of a long import.
writeFileSync(script, JSON.stringify([packs[0], photos, join(corpus, 'exif-samples', 'jpg', 'xmp', 'BlueSquare.jpg'),
  exported, definitions, more]));

// Without the OCR program on its path, tagging is the quick scene
// classification alone.
const server = await startServer(program, ['--serve'], {
  VELLORA_DATA_DIR: join(work, 'data'), VELLORA_TEST_DIALOGS: script, VELLORA_TEST_PACK_KEY: key, PATH: '/nonexistent' });
const { child } = server;
const browser = await launchBrowser();
let failure = null;

// Waits until the job the command returned has ended and no other runs.
async function jobEnds(page, job) {
  await jobsEnded(page, job, 60000);
}
// Waits until the service's categories pass the check.
async function categoriesUntil(page, check) {
  for (const end = Date.now() + 20000; Date.now() < end; await new Promise((r) => setTimeout(r, 50))) {
    const list = await bridge(page, 'Categories');
    if (check(list)) return list;
  }
  throw new Error(`categories never passed ${check}`);
}
const emptyFilter = { category: '', album: '', name: '', tags: null, allTags: false, sort: 'recent', offset: 0, limit: 60,
  runId: '', outcome: '', runCategory: '' };
const photosText = (n) => (n === 1 ? '1 photo' : `${n} photos`);
const names = async (page) => (await bridge(page, 'Categories')).map((c) => c.name);
const view = (page, label) => page.locator('nav .nav-item', { hasText: label }).click();

try {
  // Tall enough that the whole order fits, so a drag needs no scrolling.
  const page = await browser.newPage({ viewport: { width: 1280, height: 1400 } });
  page.on('dialog', (d) => d.accept());
  await page.goto(server.url);
  await jobEnds(page, await bridge(page, 'ImportModel'));
  await jobEnds(page, await bridge(page, 'ChooseFolder'));
  await jobEnds(page, await bridge(page, 'TagLibrary', [false]));
  const total = (await bridge(page, 'Browse', [emptyFilter])).total;
  assert.ok(total > 100, `${total} photos`);
  const filed = (await bridge(page, 'Categories')).filter((c) => c.count > 0).sort((a, b) => b.count - a.count);
  assert.ok(filed.length > 0, 'the import filed photos into the default categories');

  // The gallery: one card per category with its count; a card opens its photos.
  await view(page, 'Categories');
  await page.locator('#categories-summary', { hasText: '35 categories' }).waitFor();
  assert.equal(await page.locator('.category-card').count(), 35);
  const biggest = filed[0];
  const card = page.locator(`.category-card[data-id="${biggest.id}"]`);
  assert.equal(await card.locator('.category-count').textContent(), `${biggest.count} photos`);
  assert.equal(await card.locator('.category-cover img').count(), 1, 'a category with photos has a cover');
  await page.locator('#categories-sort').selectOption('count');
  await page.waitForFunction((id) => document.querySelector('.category-card')?.dataset.id === id, biggest.id);
  await page.locator('#categories-search').fill(biggest.name);
  await page.waitForFunction((id) => {
    const cards = [...document.querySelectorAll('.category-card')];
    return cards.length >= 1 && cards.some((c) => c.dataset.id === id) && cards.length < 35;
  }, biggest.id);
  await card.click();
  await page.locator('#category-photos-count', { hasText: `${biggest.count} photos` }).waitFor();
  assert.equal(await page.locator('.category-photos .grid .cell').count(), Math.min(60, biggest.count));
  await page.locator('.category-photos .grid .cell').first().click();
  await page.locator('.photo-dialog .photo-position', { hasText: `1 of ${biggest.count}` }).waitFor();
  await page.locator('.photo-dialog .photo-facts', { hasText: biggest.name }).waitFor();
  // Taken out of its category from the dialog, the photo leaves the grid behind; Undo brings it back.
  await page.locator('.photo-dialog .take-out').click();
  await page.locator('.photo-dialog .suggestion-undo', { hasText: 'Taken out of its category.' }).waitFor();
  await page.locator('.photo-dialog .photo-facts dt', { hasText: 'Category' }).waitFor({ state: 'detached' });
  await page.locator('#category-photos-count', { hasText: photosText(biggest.count - 1) }).waitFor();
  await page.locator('.photo-dialog .undo-assign').click();
  await page.locator('.photo-dialog .photo-facts', { hasText: biggest.name }).waitFor();
  await page.locator('#category-photos-count', { hasText: photosText(biggest.count) }).waitFor();
  await page.locator('.photo-dialog .close').click();
  await page.locator('#categories-back').click();
  await page.locator('.category-card').first().waitFor();
  ok(`the gallery lists 35 categories with counts; ${biggest.name} opens its ${biggest.count} photos, one taken out and back`);

  // On the keyboard: Enter on a card moves the focus to the category's
  // title, and back in the gallery the card has it again.
  assert.deepEqual(await accessibilityProblems(page), []);
  await card.focus();
  await page.keyboard.press('Enter');
  await page.locator('.category-title:focus', { hasText: biggest.name }).waitFor();
  await page.locator('#categories-back').focus();
  await page.keyboard.press('Enter');
  await page.locator(`.category-card[data-id="${biggest.id}"]:focus`).waitFor();
  ok('Enter on a category card focuses its photos\' title; back, its card has the focus again');

  // Tag facets narrow the gallery to the categories with matching photos,
  // any or all of the chosen tags, and the photos opened keep the tags.
  await page.locator('#categories-search').fill('');
  await page.waitForFunction(() => document.querySelectorAll('.category-card').length === 35);
  const facets = await bridge(page, 'TagFacets', [emptyFilter, true, '']);
  assert.ok(facets.length >= 2, JSON.stringify(facets));
  const [common, rare] = [facets[0], facets.at(-1)];
  assert.ok(common.count > rare.count, JSON.stringify(facets));
  await page.locator(`#tag-facets [data-tag="${rare.name}"]`, { hasText: `${rare.name} (${rare.count})` }).click();
  await page.locator('#categories-summary', { hasText: `${photosText(rare.count)} with the chosen tags` }).waitFor();
  const narrowed = await page.locator('.category-card').count();
  assert.ok(narrowed >= 1 && narrowed < 35, `${narrowed} cards`);
  await page.locator(`#tag-facets [data-tag="${common.name}"]`).click();
  const any = await bridge(page, 'Browse', [{ ...emptyFilter, tags: [rare.name, common.name], allTags: false }]);
  const all = await bridge(page, 'Browse', [{ ...emptyFilter, tags: [rare.name, common.name], allTags: true }]);
  assert.ok(any.total > all.total, `${any.total} with either, ${all.total} with both`);
  await page.locator('#categories-summary', { hasText: `${photosText(any.total)} with the chosen tags` }).waitFor();
  const tagged = page.locator('.category-card').first();
  const matches = Number((await tagged.locator('.category-count').textContent()).match(/^(\d+) of /)[1]);
  await tagged.click();
  await page.locator('#category-photos-count', { hasText: new RegExp(`^${photosText(matches)}$`) }).waitFor();
  await page.locator('#categories-back').click();
  await page.locator('#categories-all-tags').selectOption('all');
  await page.locator('#categories-summary', { hasText: `${photosText(all.total)} with the chosen tags` }).waitFor();
  if (all.total === 0) await page.locator('#category-cards .empty', { hasText: 'No category matches.' }).waitFor();
  ok(`tags narrow the gallery: "${rare.name}" alone, with "${common.name}" any (${any.total}) or all (${all.total})`);

  // A new category: the editor's defaults, the histogram of the library, save.
  await view(page, 'Edit Rules');
  await page.locator('#rules-list li').nth(34).waitFor();
  assert.deepEqual(await accessibilityProblems(page), []);
  await page.locator('#rules-new').focus();
  await page.keyboard.press('Enter');
  await page.locator('#rule-name:focus').waitFor();
  assert.equal(await page.locator('#rule-name').inputValue(), '');
  assert.equal(await page.locator('#rule-query').inputValue(), '');
  assert.equal(await page.locator('#rule-clip').inputValue(), '1.3');
  assert.equal(await page.locator('#rule-siglip').inputValue(), '1.369');
  await page.locator('#rule-name').fill('Red things');
  await page.locator('#rule-query').fill('red');
  await page.locator('#rule-histogram .histogram-bars .bar').nth(39).waitFor({ state: 'attached' });
  const summary = page.locator('#rule-histogram-summary');
  await summary.filter({ hasText: `of ${total} lie within the limit` }).waitFor();
  const loose = Number((await summary.textContent()).match(/^(\d+) photos? of/)[1]);
  await page.locator('#rule-clip').fill('0.9');
  await page.waitForFunction((n) => {
    const m = document.querySelector('#rule-histogram-summary')?.textContent.match(/^(\d+) photos? of/);
    return m && Number(m[1]) < n;
  }, loose);
  ok(`a new category starts with the limits 1.3 and 1.369; the histogram follows the limit (${loose} within 1.3)`);

  // A name that cannot be a folder is refused with the service's text and the draft stays.
  await page.locator('#rule-name').fill('Red/things');
  await page.locator('#rule-save').click();
  await page.locator('.notice.error .text',
    { hasText: 'enter a portable category name, a prompt, and distances between 0 and 2' }).waitFor();
  assert.equal((await bridge(page, 'Categories')).length, 35);
  assert.equal(await page.locator('#rule-query').inputValue(), 'red');
  await page.locator('#rule-name').fill('Red things');
  await page.locator('#rule-save').click();
  await page.locator('#rules-list li[data-id]', { hasText: 'Red things' }).waitFor();
  let saved = (await bridge(page, 'Categories')).find((c) => c.name === 'Red things');
  assert.deepEqual([saved.query, saved.clip, saved.siglip], ['red', 0.9, 1.369]);
  assert.equal((await names(page)).at(-1), 'Red things');
  await page.locator('#rule-query').fill('red or lime');
  await page.locator('#rule-save').click();
  await categoriesUntil(page, (list) => list.some((c) => c.name === 'Red things' && c.query === 'red or lime'));
  ok('the category is saved last and edited in place');

  // An example image through the file dialog changes the histogram; removing it restores it.
  saved = (await bridge(page, 'Categories')).find((c) => c.name === 'Red things');
  const plain = await bridge(page, 'MatchPreview', [saved]);
  const withoutExample = `${plain.included === 1 ? "1 photo" : `${plain.included} photos`} of ${plain.total} lie within the limit.`;
  await summary.filter({ hasText: withoutExample }).waitFor();
  await page.locator('#rule-add-example').click();
  await page.locator('#rule-examples li', { hasText: 'BlueSquare.jpg' }).waitFor();
  saved = (await bridge(page, 'Categories')).find((c) => c.name === 'Red things');
  assert.deepEqual(saved.examples.map((e) => e.name), ['BlueSquare.jpg']);
  await page.waitForFunction((t) => document.querySelector('#rule-histogram-summary').textContent !== t, withoutExample);
  await page.locator('#rule-examples .remove-example').click();
  await page.locator('#rule-examples li').waitFor({ state: 'detached' });
  await summary.filter({ hasText: withoutExample }).waitFor();
  assert.deepEqual((await bridge(page, 'Categories')).find((c) => c.name === 'Red things').examples, []);
  ok('an example image is added through the dialog and removed, and the histogram follows');

  // Definitions out and in: the export holds every category, the import adds only new names.
  await page.locator('#rules-export').click();
  for (const end = Date.now() + 10000; !existsSync(exported) && Date.now() < end;) await new Promise((r) => setTimeout(r, 50));
  const yaml = readFileSync(exported, 'utf8');
  assert.match(yaml, /name: Red things\n\s+query: red or lime\n\s+maxDistance: 0.9\n/);
  assert.match(yaml, /name: cats\n/);
  await page.locator('#rules-import').click();
  await page.locator('.notice.info .text', { hasText: 'Imported 1 category.' }).waitFor();
  await page.locator('#rules-list li', { hasText: 'Lime things' }).waitFor();
  const lime = (await bridge(page, 'Categories')).find((c) => c.name === 'Lime things');
  assert.deepEqual([lime.clip, lime.siglip], [1.42, 1.369]);
  assert.equal((await bridge(page, 'Categories')).find((c) => c.name === 'cats').query, 'a photo of a cat, kitten, or feline');
  ok('the definitions export to YAML, and an import adds only the category that is new');

  // Drag it to the top of the order.
  const first = page.locator('#rules-list li').first();
  await page.locator('#rules-list li', { hasText: 'Red things' }).dragTo(first, { targetPosition: { x: 20, y: 3 } });
  await page.waitForFunction(() => document.querySelector('#rules-list li .rule-name')?.textContent === 'Red things');
  await categoriesUntil(page, (list) => list[0].name === 'Red things');
  await page.locator('#rules-list li').first().press('Alt+ArrowDown');
  await categoriesUntil(page, (list) => list[1].name === 'Red things');
  await page.locator('#rules-list li:nth-child(2):focus', { hasText: 'Red things' }).waitFor();
  await page.keyboard.press('Alt+ArrowDown');
  await categoriesUntil(page, (list) => list[2].name === 'Red things');
  ok('dragging a category to the top reorders the rules; Alt+Down moves it on, a place at a time');

  // Delete it, after the confirmation.
  await page.locator('#rules-list li', { hasText: 'Red things' }).click();
  await page.locator('#rule-title', { hasText: 'Red things' }).waitFor();
  await page.locator('#rule-delete').click();
  await page.locator('#rules-list li', { hasText: 'Red things' }).waitFor({ state: 'detached' });
  assert.ok(!(await names(page)).includes('Red things'));
  assert.equal(await page.locator('#rule-title').textContent(), 'New category');
  ok('the category is deleted');

  // Restore the defaults: every photo becomes uncategorized.
  await page.locator('#rules-reset').click();
  await categoriesUntil(page, (list) => list.length === 35 && list.every((c) => c.count === 0));
  await page.locator('#rules-list li .rule-count').first().filter({ hasText: /^0$/ }).waitFor();
  ok('restoring the defaults leaves 35 empty categories');

  // The queue: every photo, 24 a page, suggestions to three decimals.
  await view(page, 'Uncategorized');
  await page.locator('#triage-count', { hasText: `${total} photos to review` }).waitFor();
  assert.equal(await page.locator('.triage-card').count(), 24);
  await page.locator('.triage-states [data-state=pending]', { hasText: `Needs indexing (${total})` }).waitFor();
  const firstCard = page.locator('.triage-card').first();
  const suggestion = firstCard.locator('.suggestion').first();
  assert.match(await suggestion.locator('.suggestion-distance').textContent(), /^\d\.\d{3}$/);
  const photoId = await firstCard.getAttribute('data-id');
  const categoryName = await suggestion.locator('.suggestion-name').textContent();
  await suggestion.click();
  await page.locator('#triage-count', { hasText: `${total - 1} photos to review` }).waitFor();
  await page.locator('#triage-undo', { hasText: `in ${categoryName}.` }).waitFor();
  assert.equal(await page.locator(`.triage-card[data-id="${photoId}"]`).count(), 0);
  let photo = (await bridge(page, 'Detail', [photoId])).photo;
  assert.deepEqual([photo.categoryName, photo.manual], [categoryName, true]);
  await page.locator('#triage-undo-button').click();
  await page.locator('#triage-count', { hasText: `${total} photos to review` }).waitFor();
  await page.locator(`.triage-card[data-id="${photoId}"]`).waitFor();
  photo = (await bridge(page, 'Detail', [photoId])).photo;
  assert.deepEqual([photo.category, photo.manual], ['', false]);
  assert.ok(await page.locator('#triage-undo').isHidden());
  ok(`the queue files a photo under "${categoryName}" and Undo puts it back`);

  // The keyboard alone: looking through "Other category…" files nothing;
  // only Enter on a choice does.
  const assignCalls = [];
  page.on('request', (r) => {
    const body = r.url().includes('/bridge/call') ? JSON.parse(r.postData() ?? '{}') : {};
    if (body.method === 'AssignUncategorized') assignCalls.push(body.args);
  });
  const menu = firstCard.locator('.triage-choose');
  await menu.focus();
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowDown');
  const options = firstCard.locator('[role=option]');
  await options.first().and(page.locator(':focus')).waitFor();
  assert.equal(await menu.getAttribute('aria-expanded'), 'true');
  for (const key of ['ArrowDown', 'ArrowDown', 'ArrowUp', 'End', 'Home', 'ArrowDown']) await page.keyboard.press(key);
  await options.nth(1).and(page.locator(':focus')).waitFor();
  await page.keyboard.press('Escape');
  await menu.and(page.locator(':focus')).waitFor();
  assert.equal(await menu.getAttribute('aria-expanded'), 'false');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  const chosen = await options.nth(1).textContent();
  await page.keyboard.press('Enter');
  await page.locator('#triage-undo', { hasText: `in ${chosen}.` }).waitFor();
  await page.locator('#triage-count', { hasText: `${total - 1} photos to review` }).waitFor();
  assert.deepEqual(assignCalls, [[photoId, (await bridge(page, 'Categories')).find((c) => c.name === chosen).id]]);
  assert.equal((await bridge(page, 'Detail', [photoId])).photo.categoryName, chosen);
  await page.locator('#triage-undo-button').click();
  await page.locator(`.triage-card[data-id="${photoId}"]`).waitFor();
  ok('arrow keys only look through the other categories; Enter files the photo under the one chosen');

  // With the list of other categories open, the queue passes axe-core.
  await menu.focus();
  await page.keyboard.press('Enter');
  await options.first().and(page.locator(':focus')).waitFor();
  assert.deepEqual(await accessibilityProblems(page), []);
  await page.keyboard.press('Tab');
  assert.equal(await menu.getAttribute('aria-expanded'), 'false');

  // Enter and Space on a card open that card's photo, not its neighbour's.
  for (const [n, key] of [[1, 'Enter'], [2, ' ']]) {
    const card = page.locator('.triage-card').nth(n);
    const name = await card.locator('.triage-name').textContent();
    await card.locator('.triage-open').focus();
    await page.keyboard.press(key);
    await page.locator('.photo-dialog .photo-position', { hasText: `${n + 1} of ${total}` }).waitFor();
    await page.locator('.photo-dialog h2', { hasText: name }).waitFor();
    assert.ok(await page.locator('.photo-dialog').evaluate((d) => d.contains(document.activeElement)));
    await page.keyboard.press('ArrowLeft');
    await page.locator('.photo-dialog .photo-position', { hasText: `${n} of ${total}` }).waitFor();
    await page.keyboard.press('Escape');
    await page.locator('.photo-dialog').waitFor({ state: 'detached' });
  }
  ok('Enter and Space on a card open its own photo, and ←/→ step through the queue at once');

  await page.locator('#triage-sort').selectOption('name');
  await page.locator('#triage-name').fill('zzz-none');
  await page.locator('.empty', { hasText: 'No uncategorized photos match' }).waitFor();
  await page.locator('#triage-name').fill('');
  await page.locator('#triage-count', { hasText: `${total} photos to review` }).waitFor();
  const byName = await page.locator('.triage-card .triage-name').allTextContents();
  const folded = (t) => t.toLowerCase();
  assert.deepEqual(byName, [...byName].sort((a, b) => (folded(a) < folded(b) ? -1 : folded(a) > folded(b) ? 1 : 0)));
  ok('the queue filters by name and sorts by name');

  // The dialog from the last card of the first page: suggestions, then on
  // to the second page of the queue, where it files the photo and undoes it.
  await page.locator('.triage-card').nth(23).click();
  await page.locator('.photo-dialog .photo-position', { hasText: `24 of ${total}` }).waitFor();
  await page.locator('.photo-dialog .show-suggestions').focus();
  await page.keyboard.press('Enter');
  await page.locator('.photo-dialog .suggestion-list li').nth(2).waitFor();
  // The list replaces the button that asked: its first choice has the focus.
  await page.locator('.photo-dialog .suggestion-list li:first-child .assign:focus').waitFor();
  const assignLabels = await page.locator('.photo-dialog .assign').evaluateAll((b) => b.map((x) => x.ariaLabel));
  assert.equal(new Set(assignLabels).size, assignLabels.length, assignLabels.join());
  assert.deepEqual(await accessibilityProblems(page), []);
  assert.match(await page.locator('.photo-dialog .suggestion-distance').first().textContent(), /^\d\.\d{3}$/);
  const before = await page.locator('.photo-dialog h2').textContent();
  await page.locator('.photo-dialog .next').click();
  await page.locator('.photo-dialog .photo-position', { hasText: `25 of ${total}` }).waitFor();
  await page.waitForFunction((n) => document.querySelector('.photo-dialog h2').textContent !== n, before);
  await page.locator('.photo-dialog .suggestion-list li').nth(2).waitFor();
  const second = (await page.locator('.photo-dialog h2').textContent());
  const target = await page.locator('.photo-dialog .suggestion-list li .suggestion-name').first().textContent();
  await page.locator('.photo-dialog .suggestion-list .assign').first().click();
  await page.locator('.photo-dialog .suggestion-undo', { hasText: `Filed in ${target}.` }).waitFor();
  await page.locator('.photo-dialog .photo-facts', { hasText: `${target} (chosen by you)` }).waitFor();
  await page.locator('#triage-count', { hasText: `${total - 1} photos to review` }).waitFor();
  const secondPage = await bridge(page, 'Browse', [{ ...emptyFilter, name: second }]);
  const assigned = secondPage.photos.find((p) => p.name === second);
  assert.equal(assigned.categoryName, target);
  await page.locator('.photo-dialog .undo-assign').click();
  await page.locator('.photo-dialog .suggestion-current', { hasText: 'Not in a category.' }).waitFor();
  await page.locator('.photo-dialog .photo-facts dt', { hasText: 'Category' }).waitFor({ state: 'detached' });
  await page.locator('#triage-count', { hasText: `${total} photos to review` }).waitFor();
  assert.equal((await bridge(page, 'Detail', [assigned.id])).photo.category, '');
  await page.locator('.photo-dialog .prev').click();
  await page.locator('.photo-dialog .photo-position', { hasText: `24 of ${total}` }).waitFor();
  await page.locator('.photo-dialog .close').click();
  ok('the dialog shows suggestions, steps onto the second page, assigns and undoes, and the queue follows');

  // While a job runs the service refuses changes; a reorder dropped then
  // leaves the order as it was and says why.
  await view(page, 'Edit Rules');
  await page.locator('#rules-list li').nth(34).waitFor();
  await page.locator('#rules-apply').click();
  await page.locator('.notice.info .text', { hasText: /^Indexing completed/ }).waitFor({ timeout: 60000 });
  const refiled = await categoriesUntil(page, (list) => list.reduce((n, c) => n + c.count, 0) === total);
  await page.locator(`#rules-list li[data-id="${refiled.find((c) => c.count > 0).id}"] .rule-count`)
    .filter({ hasNotText: /^0$/ }).waitFor();
  ok('Apply to library sorts every photo again by the rules');

  const order = await names(page);
  const running = await bridge(page, 'ChooseFolder');
  await page.locator('#rules-list li').nth(3).dragTo(page.locator('#rules-list li').first(), { targetPosition: { x: 20, y: 3 } });
  await page.locator('.notice.error .text', { hasText: 'finish or cancel the current job first' }).waitFor();
  await page.waitForFunction((want) => [...document.querySelectorAll('#rules-list li .rule-name')]
    .map((e) => e.textContent).join('\n') === want, order.join('\n'));
  assert.deepEqual(await names(page), order);
  await page.locator('#rule-save:disabled').waitFor();
  ok('a reorder while a job runs is refused with the service\'s text and nothing changes');
  await bridge(page, 'Cancel');
  await jobEnds(page, running);

  // Several categories go at once, after one confirmation naming them all.
  const listed = await bridge(page, 'Categories');
  const going = listed.slice(1, 4);
  const asked = [];
  page.on('dialog', (d) => asked.push(d.message()));
  for (const c of going) await page.locator(`#rules-list li[data-id="${c.id}"] .rule-pick`).check();
  await page.locator('#rules-delete-chosen', { hasText: 'Delete 3 selected…' }).click();
  await page.waitForFunction((n) => document.querySelectorAll('#rules-list li[data-id]').length === n, listed.length - 3);
  assert.equal(asked.length, 1, 'one confirmation');
  assert.ok(asked[0].startsWith(`Delete 3 categories: ${going.map((c) => `“${c.name}”`).join(', ')}?`), asked[0]);
  const left = await bridge(page, 'Categories');
  assert.deepEqual(left.map((c) => c.id), listed.filter((c) => !going.includes(c)).map((c) => c.id));
  assert.equal(await page.locator('#rules-delete-chosen').isHidden(), true);
  await page.locator('#rules-select-all').check();
  assert.equal(await page.locator('#rules-delete-chosen').textContent(), `Delete ${left.length} selected…`);
  assert.deepEqual(await accessibilityProblems(page), []);
  if (process.env.VELLORA_SHOTS) await page.screenshot({ path: join(process.env.VELLORA_SHOTS, 'rules-select-all.png') });
  ok(`three categories deleted after one confirmation naming them; Select all offers the other ${left.length}`);
} catch (err) {
  failure = err;
  await printNotices(browser);
}
await finish(browser, child, work, failure);
