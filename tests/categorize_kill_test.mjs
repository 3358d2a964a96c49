// A categorization run survives the program being killed: the real program
// in browser mode starts a run over several copies of the photo corpus with
// one preparation worker, is killed with SIGKILL part-way, and is started
// again on the same data folder. The run is then "Interrupted", continues
// from the report, is cancelled there and continued again, and ends with
// every file recorded exactly once: no item lost, none done twice.
// Usage: node categorize_kill_test.mjs PROGRAM
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { bridge, finish, jobsEnded, launchBrowser, libraryPhotos, linkTree, ok, startServer, stop, writePacks } from './page_helpers.mjs';

const program = process.argv[2];
const corpus = join(dirname(fileURLToPath(import.meta.url)), 'corpus');
assert.ok(existsSync(join(corpus, 'orientation')), `the photo corpus is missing: ${corpus}`);
const work = mkdtempSync(join(tmpdir(), 'vellora-categorize-kill-'));

const photos = join(work, 'photos');
for (let i = 1; i <= 4; i++) linkTree(corpus, join(photos, `copy-${i}`), libraryPhotos);

const { key, packs } = await writePacks(program, join(work, 'packs'), ['clip']);
const script = join(work, 'dialogs.json');
writeFileSync(script, JSON.stringify([packs[0], photos]));
const env = { VELLORA_DATA_DIR: join(work, 'data'), VELLORA_TEST_DIALOGS: script, VELLORA_TEST_PACK_KEY: key };

const browser = await launchBrowser();
let server = await startServer(program, ['--serve'], env);
let failure = null;
try {
  let page = await browser.newPage({ viewport: { width: 1180, height: 900 } });
  await page.goto(server.url);
  const idle = () => jobsEnded(page);
  await bridge(page, 'ImportModel');
  await idle();
  for (const c of (await bridge(page, 'Categories')) ?? []) await bridge(page, 'DeleteCategory', [c.id]);
  await bridge(page, 'SaveCategory', [{ id: '', name: 'Red', query: 'red', clip: 0.5, siglip: 0.5 }]);

  const pick = await bridge(page, 'ChooseCategorizeSources', ['folder']);
  const preview = await bridge(page, 'PreviewCategorize', [[pick.id], [], []]);
  assert.ok(preview.total > 300, JSON.stringify(preview));
  const run = await bridge(page, 'StartCategorize', [preview.id, 1]);
  // The run's report is open while the program dies.
  await page.locator('nav [data-view=categorize]').click();
  await page.locator(`#categorize-runs li[data-id="${run.id}"]`).locator('.open-report').click();
  await page.locator('.run-progress:not([hidden]) .job-count', { hasText: / of / }).waitFor();

  // Kill the program once a part of the run is recorded.
  let before;
  for (;;) {
    before = (await bridge(page, 'Jobs')).find((j) => j.id === run.id);
    if (before.processed >= 20 || before.state !== 'running') break;
    await page.waitForTimeout(20);
  }
  assert.equal(before.state, 'running', 'the run was still working when the program was killed');
  assert.equal(await stop(server.child, 'SIGKILL'), 'SIGKILL');
  await page.locator('.notice-status .notice.error', { hasText: 'Vellora is not answering' }).waitFor();
  assert.equal(await page.locator('.run-progress').isHidden(), true, 'no progress shown while nobody answers');
  ok('once the program is gone the report says Vellora is not answering instead of a progress that stands still');
  await page.close();

  server = await startServer(program, ['--serve'], env);
  page = await browser.newPage({ viewport: { width: 1180, height: 900 } });
  await page.goto(server.url);
  const report = await bridge(page, 'CategorizeReport', [run.id]);
  assert.equal(report.job.state, 'interrupted');
  const c = report.counts;
  const recorded = c.categorized + c.unmatched + c.manual + c.failed + c.skipped;
  assert.ok(recorded >= before.processed && c.pending > 0, JSON.stringify({ before, counts: c }));
  assert.equal(recorded + c.pending, preview.total);
  ok(`killed after ${before.processed} of ${preview.total}; restarted, the run is interrupted with ${c.pending} pending`);

  // Continue from the report on the page.
  await page.locator('nav [data-view=categorize]').click();
  const line = page.locator(`#categorize-runs li[data-id="${run.id}"][data-state=interrupted]`);
  // The history line and the report read one record: the same count, the
  // same times, the same sources.
  const issues = c.failed + c.skipped;
  const counted = `Interrupted · ${recorded} of ${preview.total}${issues > 0 ? ` · ${issues} issue` : ''}`;
  assert.ok((await line.locator('.run-title').textContent()).startsWith(counted), await line.textContent());
  assert.equal(await line.locator('.run-sources').textContent(), ' · photos');
  const listed = await line.locator('time').textContent();
  // Its end was only seen at the restart: the start is the time it has.
  assert.match(listed, /^started \S/);
  await line.locator('.open-report').click();
  await page.locator('.report-title', { hasText: /^Interrupted · / }).waitFor();
  assert.equal(await page.locator('.report-title').textContent(), `Interrupted · ${listed}`);
  await page.locator('.report-facts', { hasText: /^photos · / }).waitFor();
  assert.equal(await page.locator('.report-count[data-count=categorized] dd').textContent(), String(c.categorized));
  ok(`the run list and the report both say ${recorded} of ${preview.total}, ${listed}, from photos`);
  await page.locator('#categorize-report .continue').click();
  // Cancelled from its progress line part-way, then continued once more.
  await page.locator('.run-progress:not([hidden]) .job-count', { hasText: / of / }).waitFor();
  await page.locator('.run-progress .run-cancel').click();
  await page.locator('.report-title', { hasText: /^Cancelled · / }).waitFor({ timeout: 30000 });
  const paused = (await bridge(page, 'CategorizeReport', [run.id])).counts;
  assert.ok(paused.pending > 0, JSON.stringify(paused));
  ok(`cancelled from the report with ${paused.pending} still pending`);
  await page.locator('#categorize-report .continue:enabled').click();
  await page.locator('.report-title', { hasText: /^Completed/ }).waitFor({ timeout: 120000 });

  const after = await bridge(page, 'CategorizeReport', [run.id]);
  const a = after.counts;
  assert.equal(a.pending, 0);
  assert.equal(a.categorized + a.unmatched + a.manual + a.failed + a.skipped, preview.total);
  // The job counts every item it recorded, before and after the kill: an item
  // done twice would count twice (or fail the run).
  assert.equal(after.job.processed, preview.total, JSON.stringify(after.job));
  // The unmatched queue is offered only when the run left photos unmatched.
  await page.locator('#run-triage-open').waitFor({ state: a.unmatched > 0 ? 'visible' : 'hidden' });
  const filter = { category: '', album: '', name: '', tags: null, allTags: false, sort: 'name', offset: 0, limit: 60,
    runId: run.id, outcome: '', runCategory: '' };
  const ofRun = await bridge(page, 'Browse', [filter]);
  const library = await bridge(page, 'Browse', [{ ...filter, runId: '' }]);
  assert.equal(ofRun.total, preview.total - a.skipped);
  assert.equal(library.total, ofRun.total, 'one photo per file');
  ok(`continued to the end: ${preview.total} items, each recorded once (${a.failed} could not be analysed)`);
} catch (err) {
  failure = err;
}
await finish(browser, server.child, work, failure);
