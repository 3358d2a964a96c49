// Categorization runs in headless Chromium through browser mode, with the
// colour test pack: pick folders through the scripted dialog, preview,
// start with a chosen number of workers, watch the run, read its report,
// open its photos and its unmatched queue; a preview goes when a pick is
// removed, and a folder that vanishes between preview and start is reported
// item by item.
// Usage: node categorize_page_test.mjs PROGRAM [SCREENSHOT_DIR]
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { deflateSync, crc32 } from 'node:zlib';
import { bridge, finish, jobsEnded, launchBrowser, ok, printNotices, startServer, writePacks } from './page_helpers.mjs';

const program = process.argv[2];
const shots = process.argv[3];
const work = mkdtempSync(join(tmpdir(), 'vellora-categorize-'));

// A PNG of one colour with a little noise, so no two files are the same.
function png(width, height, [r, g, b], seed) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'ascii');
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])) >>> 0, 0);
    return Buffer.concat([head, data, tail]);
  };
  const raw = Buffer.alloc((width * 3 + 1) * height);
  let x = seed * 2654435761 >>> 0;
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    for (let i = 0; i < width; i++) {
      x = (x * 1103515245 + 12345) >>> 0;
      const n = (x >>> 28) - 8;
      raw[row + 1 + i * 3] = Math.max(0, Math.min(255, r + n));
      raw[row + 2 + i * 3] = Math.max(0, Math.min(255, g + n));
      raw[row + 3 + i * 3] = Math.max(0, Math.min(255, b + n));
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

const colours = { red: [225, 25, 30], blue: [25, 30, 235], lime: [25, 235, 35], grey: [128, 128, 128] };
const shoot = join(work, 'Shoot');
const plan = { red: 40, blue: 25, lime: 3, grey: 2 };
let seed = 1;
for (const [colour, n] of Object.entries(plan)) {
  mkdirSync(join(shoot, colour), { recursive: true });
  for (let i = 0; i < n; i++) writeFileSync(join(shoot, colour, `${colour}-${i}.png`), png(640, 480, colours[colour], seed++));
}
writeFileSync(join(shoot, 'broken.jpg'), Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.alloc(600, 7)]));
const shootTotal = Object.values(plan).reduce((a, b) => a + b, 0) + 1;
const extra = join(work, 'Extra');
mkdirSync(extra);
for (let i = 0; i < 2; i++) writeFileSync(join(extra, `extra-${i}.png`), png(64, 48, colours.red, seed++));
const vanishing = join(work, 'Vanishing');
mkdirSync(vanishing);
for (let i = 0; i < 3; i++) writeFileSync(join(vanishing, `gone-${i}.png`), png(64, 48, colours.blue, seed++));

const { key, packs } = await writePacks(program, join(work, 'packs'), ['clip']);
const script = join(work, 'dialogs.json');
writeFileSync(script, JSON.stringify([packs[0], shoot, extra, vanishing]));
const server = await startServer(program, ['--serve'], {
  VELLORA_DATA_DIR: join(work, 'data'), VELLORA_TEST_DIALOGS: script, VELLORA_TEST_PACK_KEY: key,
});
const browser = await launchBrowser();
let failure = null;
try {
  const page = await browser.newPage({ viewport: { width: 1180, height: 900 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('dialog', (d) => d.accept());
  // Notes every text the run's progress line showed.
  await page.addInitScript(() => {
    window.__progress = new Set();
    new MutationObserver(() => {
      for (const el of document.querySelectorAll('.run-progress:not([hidden])')) window.__progress.add(el.textContent);
    }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  await page.goto(server.url);
  await page.locator('nav .nav-item', { hasText: 'All Photos' }).waitFor();

  const idle = () => jobsEnded(page);
  await bridge(page, 'ImportModel');
  await idle();
  assert.notEqual((await bridge(page, 'Models')).pack, '');
  for (const c of (await bridge(page, 'Categories')) ?? []) await bridge(page, 'DeleteCategory', [c.id]);
  for (const colour of ['red', 'blue']) {
    await bridge(page, 'SaveCategory', [{ id: '', name: colour[0].toUpperCase() + colour.slice(1), query: `a ${colour} picture`,
      clip: 0.5, siglip: 0.5 }]);
  }

  // ---- Stage two folders through the dialog; the preview covers both.
  await page.locator('nav [data-view=categorize]').click();
  await page.locator('#categorize-runs li', { hasText: 'No categorization runs yet.' }).waitFor();
  assert.equal(await page.locator('#categorize-preview').isDisabled(), true, 'nothing to preview yet');
  await page.locator('#categorize-choose-folder').click();
  await page.locator('#categorize-picks li', { hasText: shoot }).waitFor();
  await page.locator('#categorize-choose-folder').click();
  await page.locator('#categorize-picks li', { hasText: extra }).waitFor();
  await page.locator('#categorize-preview').click();
  const total = page.locator('#categorize-plan [data-count=total]');
  await total.filter({ hasText: String(shootTotal + 2) }).waitFor();
  assert.equal(await page.locator('#categorize-plan [data-count=indexed]').textContent(), '0');
  assert.equal(await page.locator('#categorize-plan [data-count=rules]').textContent(), '2');
  const names = await page.locator('#categorize-plan .plan-names li').allTextContents();
  assert.equal(names.length, 32, names.join());
  assert.ok(names.includes('broken.jpg'), names.join());
  if (shots) await page.screenshot({ path: join(shots, 'categorize-preview.png'), fullPage: true });
  ok(`two folders picked through the dialog preview as ${shootTotal + 2} photos with the first 32 names`);

  // ---- Removing a pick discards the preview, on the page and in the service.
  const stale = await page.locator('#categorize-plan').getAttribute('data-id');
  await page.locator('#categorize-picks li', { hasText: extra }).locator('.remove-pick').click();
  await page.locator('#categorize-plan').waitFor({ state: 'hidden' });
  await page.locator('#categorize-picks li').nth(1).waitFor({ state: 'detached' });
  await assert.rejects(bridge(page, 'StartCategorize', [stale, 2]), /Error: preview the selection again\n/);
  ok('removing a pick discards the preview; its plan can no longer be started');

  // ---- An edit of the rules elsewhere discards the preview too.
  await page.locator('#categorize-preview').click();
  await total.filter({ hasText: String(shootTotal) }).waitFor();
  const planId = await page.locator('#categorize-plan').getAttribute('data-id');
  await page.locator('nav [data-view=settings]').click();
  await page.locator('nav [data-view=categorize]').click();
  await page.locator(`#categorize-plan[data-id="${planId}"]`).waitFor();
  const red = ((await bridge(page, 'Categories')) ?? []).find((c) => c.name === 'Red');
  await bridge(page, 'SaveCategory', [{ ...red, query: 'red' }]);
  await page.locator('nav [data-view=settings]').click();
  await page.locator('nav [data-view=categorize]').click();
  await page.locator('#categorize-runs li', { hasText: 'No categorization runs yet.' }).waitFor();
  await page.locator('#categorize-plan').waitFor({ state: 'hidden' });
  ok('a preview outlasts a visit to another view; an edited category discards it');

  // ---- Preview again, start with 4 workers, watch the run to its report.
  await page.locator('#categorize-preview').click();
  await total.filter({ hasText: String(shootTotal) }).waitFor();
  await page.locator('#categorize-workers').selectOption('4');
  await page.locator('#categorize-start').click();
  const report = page.locator('#categorize-report');
  await report.waitFor();
  const runId = await report.getAttribute('data-run');
  await page.locator('.report-title', { hasText: /^Completed with issues · / }).waitFor({ timeout: 60000 });
  const seen = [...await page.evaluate(() => [...window.__progress])];
  assert.ok(seen.some((t) => new RegExp(`^Categorizing\\d+ of ${shootTotal}`).test(t)), `the run's progress was shown: ${JSON.stringify(seen)}`);
  const countOf = async (k) => Number(await report.locator(`[data-count=${k}] dd`).textContent());
  assert.equal(await countOf('categorized'), plan.red + plan.blue);
  assert.equal(await countOf('unmatched'), plan.lime + plan.grey);
  assert.equal(await countOf('failed'), 1);
  assert.equal(await report.locator('[data-count=pending]').count(), 0);
  assert.match(await report.locator('.report-facts').textContent(), /Shoot · .* · 2 categories · 4 workers$/);
  assert.deepEqual(await report.locator('.report-categories li').allTextContents(), [`Red${plan.red}`, `Blue${plan.blue}`]);
  const issue = report.locator('.report-issues[data-kind=failed] .issue');
  assert.equal(await issue.count(), 1);
  assert.equal(await issue.locator('.issue-name').textContent(), 'broken.jpg');
  assert.notEqual(await issue.locator('.issue-problem').textContent(), '');
  assert.ok(await report.locator('.report-issues[data-kind=skipped]').isHidden());
  assert.equal(await page.evaluate(() => localStorage.getItem('vellora-preparation-workers')), '4');
  assert.equal((await bridge(page, 'CategorizeReport', [runId])).spec.workers, 4);
  ok(`the run was watched as it went (${seen.length} progress texts) and reports its counts, categories and issue`);

  if (shots) await page.screenshot({ path: join(shots, 'categorize-report.png'), fullPage: true });
  // With nothing pending only the failed photo can be retried.
  assert.equal(await report.locator('.continue').count(), 0);
  await report.locator('.retry:enabled').waitFor();
  assert.ok(await report.locator('.continuation-problem').isHidden());

  // ---- The run's photos: of one category, then all with an outcome.
  await report.locator('.run-category', { hasText: 'Blue' }).click();
  await page.locator('#run-photos-count', { hasText: `${plan.blue} photos` }).waitFor();
  assert.equal(await page.locator('#run-photos .screen-title').textContent(), 'Blue');
  assert.ok((await page.locator('#run-photos .cell .caption').allTextContents()).every((n) => n.startsWith('blue-')));
  await page.locator('#run-photos .back').click();
  await page.locator('#run-photos-open').click();
  await page.locator('#run-photos-count', { hasText: `${shootTotal} photos` }).waitFor();
  assert.equal(await page.locator('#run-photos .grid .cell').count(), 60);
  await page.locator('#run-photos-outcome').selectOption('unmatched');
  await page.locator('#run-photos-count', { hasText: `${plan.lime + plan.grey} photos` }).waitFor();
  ok('the run\'s photos open by category and by outcome');

  // ---- Its unmatched queue: the review queue of the run, with an
  // assignment from a suggestion.
  await page.locator('#run-photos .back').click();
  await page.locator('#run-triage-open').click();
  const unmatched = plan.lime + plan.grey;
  const queueCount = page.locator('#run-triage #triage-count');
  await queueCount.filter({ hasText: `${unmatched} unmatched photos to review` }).waitFor();
  const cards = page.locator('#run-triage .triage-card');
  assert.equal(await cards.count(), unmatched);
  assert.deepEqual([...new Set(await cards.locator('.triage-state').allTextContents())], ['No match']);
  // Its buttons are disabled while a job runs, as everywhere else.
  const suggestions = page.locator('#run-triage .suggestion');
  assert.ok(await suggestions.count() > 0, 'the run\'s unmatched photos have suggestions');
  assert.equal(await page.locator('#run-triage .suggestion.changes-library').count(), await suggestions.count());
  if (shots) await page.screenshot({ path: join(shots, 'categorize-triage.png'), fullPage: true });
  const card = cards.first();
  const photoId = await card.getAttribute('data-id');
  const suggestion = card.locator('.suggestion').first();
  const target = await suggestion.getAttribute('data-id');
  const targetName = await suggestion.locator('.suggestion-name').textContent();
  await suggestion.click();
  // The photo leaves the queue, and the queue's Undo says where it went.
  await queueCount.filter({ hasText: `${unmatched - 1} unmatched photos to review` }).waitFor();
  assert.equal(await page.locator(`#run-triage .triage-card[data-id="${photoId}"]`).count(), 0);
  await page.locator('#run-triage #triage-undo', { hasText: `in ${targetName}.` }).waitFor();
  const page1 = await bridge(page, 'Browse', [{ category: target, album: '', name: '', tags: null, allTags: false,
    sort: 'recent', offset: 0, limit: 60, runId: '', outcome: '', runCategory: '' }]);
  assert.ok(page1.photos.some((p) => p.id === photoId), 'the suggestion assigned the photo');
  ok('the run\'s unmatched queue is the review queue: its photos as "No match", guarded suggestions, one assigns');

  // ---- Registered sources and albums join a selection; unchoosing one
  // discards the preview. The run registered its picked folder.
  const blue = ((await bridge(page, 'Categories')) ?? []).find((c) => c.name === 'Blue');
  await bridge(page, 'SaveAlbum', ['Blues', { category: blue.id, album: '', name: '', tags: null, allTags: false,
    sort: 'recent', offset: 0, limit: 60, runId: '', outcome: '', runCategory: '' }, null]);
  await page.locator('#run-triage .back').click();
  await page.locator('#categorize-report .back').click();
  await page.locator('#categorize-runs li[data-state=partial]').waitFor();
  await page.locator('#categorize-picks li', { hasText: shoot }).locator('.remove-pick').click();
  await page.locator('#categorize-choose-folder').click();
  await page.locator('#categorize-picks li', { hasText: vanishing }).waitFor();
  const source = page.locator('#categorize-sources li', { hasText: shoot }).locator('input');
  const album = page.locator('#categorize-albums li', { hasText: 'Blues' }).locator('input');
  await album.waitFor();
  await source.check();
  await page.locator('#categorize-preview').click();
  await total.filter({ hasText: String(shootTotal + 3) }).waitFor();
  await source.uncheck();
  await page.locator('#categorize-plan').waitFor({ state: 'hidden' });
  await album.check();
  await page.locator('#categorize-preview').click();
  // The album holds the blue photos and the one the queue moved there.
  const blues = ((await bridge(page, 'Albums')) ?? []).find((a) => a.name === 'Blues');
  assert.ok(blues.count >= plan.blue, JSON.stringify(blues));
  await total.filter({ hasText: String(blues.count + 3) }).waitFor();
  await album.uncheck();
  await page.locator('#categorize-plan').waitFor({ state: 'hidden' });
  ok('a registered source and an album join the preview; unchoosing either discards it');

  // ---- A folder that vanishes between preview and start.
  await page.locator('#categorize-preview').click();
  await total.filter({ hasText: '3' }).waitFor();
  renameSync(vanishing, `${vanishing}-moved`);
  await page.locator('#categorize-start').click();
  await page.locator(`#categorize-report:not([data-run="${runId}"])`).waitFor();
  await page.locator('.report-title', { hasText: /^Completed with issues · / }).waitFor({ timeout: 60000 });
  const skipped = page.locator('.report-issues[data-kind=skipped] .issue');
  await skipped.nth(2).waitFor();
  assert.deepEqual(await skipped.locator('.issue-name').allTextContents(), ['gone-0.png', 'gone-1.png', 'gone-2.png']);
  assert.deepEqual([...new Set(await skipped.locator('.issue-problem').allTextContents())],
    ['original is unavailable or is not a regular file']);
  await page.locator('.report-actions .retry-skipped:enabled').waitFor();
  ok('a folder gone between preview and start: its photos are skipped, each with the reason');

  assert.deepEqual(problems, []);
} catch (err) {
  failure = err;
  await printNotices(browser);
}
await finish(browser, server.child, work, failure);
