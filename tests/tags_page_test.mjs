// Tags & OCR in headless Chromium through browser mode: which tag providers
// are there and what the page says about the missing ones, tagging the
// library as a job with its progress, the tag summary by source, a tag
// opening the photos that carry it, the OCR text of a photo with real text
// (read by the real Tesseract) in the photo dialog, the tag options, the
// tags-per-page preference paging the summary, and clearing all tags.
// The build pins no detector models, so the program cannot be given the
// face and animal detectors here: those two show as not available.
// Usage: node tags_page_test.mjs PROGRAM [SCREENSHOT_DIR]
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { bridge, jobsEnded, launchBrowser, ok, startServer, stop, writePacks } from './page_helpers.mjs';

const program = process.argv[2];
const shots = process.argv[3];
const work = mkdtempSync(join(tmpdir(), 'vellora-tags-'));
const photos = join(work, 'photos');
mkdirSync(photos);

// The pictures are drawn by the browser: flat colours that the label pack's
// colour axes name, and a sign with real lettering for Tesseract.
const pictures = {
  'red.jpg': { fill: '#e61e1e' },
  'green.jpg': { fill: '#1ee61e' },
  'blue.jpg': { fill: '#1e1ee6' },
  'sign.jpg': { fill: '#ffffff', lines: ['HARBOUR LIGHTS', 'OPEN EVERY DAY'] },
};
// Enough of them that the job runs for a few polls even on a fast machine.
for (let i = 1; i <= 20; i++) pictures[`plain-${i}.jpg`] = { fill: `rgb(${10 * i}, 90, 160)` };
const count = Object.keys(pictures).length;

async function drawPictures(browser) {
  const page = await browser.newPage();
  const files = await page.evaluate((specs) => Object.fromEntries(Object.entries(specs).map(([name, spec]) => {
    const canvas = document.createElement('canvas');
    canvas.width = spec.lines ? 1200 : 320;
    canvas.height = spec.lines ? 420 : 240;
    const g = canvas.getContext('2d');
    g.fillStyle = spec.fill;
    g.fillRect(0, 0, canvas.width, canvas.height);
    g.fillStyle = '#000000';
    g.font = 'bold 84px "DejaVu Sans", sans-serif';
    (spec.lines ?? []).forEach((line, i) => g.fillText(line, 60, 150 + i * 150));
    return [name, canvas.toDataURL('image/jpeg', 0.95).split(',')[1]];
  })), pictures);
  await page.close();
  for (const [name, data] of Object.entries(files)) writeFileSync(join(photos, name), Buffer.from(data, 'base64'));
}

const waitForJobs = (page) => jobsEnded(page, null, 60000);

// Notes every text the tagging job's progress line shows.
function progressRecorder() {
  window.__progress = [];
  const record = () => {
    const el = document.querySelector('.tags .job-progress');
    if (el && !el.hidden) window.__progress.push(el.textContent);
  };
  new MutationObserver(record).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
}

const rows = (page) => page.locator('#tag-summary .tag-row');
const provider = (page, source) => page.locator(`#tag-support li[data-source=${source}]`);
const openTags = (page) => page.locator('nav .nav-item', { hasText: 'Tags & OCR' }).click();

const browser = await launchBrowser();
let failure = null;
let child = null;
try {
  await drawPictures(browser);
  const { key, packs } = await writePacks(program, join(work, 'packs'), ['labels:sunset,forest,ocean']);
  const script = join(work, 'dialogs.json');
  writeFileSync(script, JSON.stringify([packs[0], photos]));
  // One OpenMP thread for Tesseract: its threads spin while they wait, and
  // beside the other tests of a parallel run that makes one reading take
  // many times longer, past the program's limit.
  const server = await startServer(program, ['--serve'],
    { VELLORA_DATA_DIR: join(work, 'data'), VELLORA_TEST_DIALOGS: script, VELLORA_TEST_PACK_KEY: key,
      OMP_THREAD_LIMIT: '1' });
  child = server.child;
  const page = await browser.newPage({ viewport: { width: 1180, height: 860 } });
  page.on('dialog', (d) => d.accept());
  await page.goto(server.url);
  await openTags(page);

  // Without a model only OCR is there.
  await provider(page, 'text').locator('.badge', { hasText: 'Available' }).waitFor();
  await provider(page, 'classification').locator('.badge', { hasText: 'Not available' }).waitFor();
  assert.match(await provider(page, 'classification').textContent(), /Scene labels need a semantic model/);
  // This build pins no detector: no file could make one work, and their
  // thresholds are not offered.
  for (const [source, kind] of [['animal', 'animal'], ['face', 'face']]) {
    assert.match(await provider(page, source).locator('.badge').textContent(), /^Not in this build$/);
    assert.match(await provider(page, source).textContent(), new RegExp(`This build has no pinned ${kind} detector`));
    assert.equal(await page.locator(`#tag-option-row-${source}`).isHidden(), true, source);
  }
  assert.match(await provider(page, 'face').textContent(), /yunet\.onnx/);
  assert.match(await provider(page, 'animal').textContent(), /nanodet\.onnx/);
  assert.equal(await page.locator('#tag-option-row-classification').isVisible(), true);
  assert.ok(await page.locator('#tag-providers .none-available').isHidden());
  await page.locator('#tag-summary .empty', { hasText: 'No tags yet.' }).waitFor();
  // The empty list promises only what the providers here can find.
  await page.locator('#tag-summary .empty .tag-find-hint', { hasText: /^Tag the library to find text\.$/ }).waitFor();
  ok('without a model only OCR is available; the missing providers say what they need, the unpinned detectors that this build lacks them');

  await bridge(page, 'ImportModel');
  await waitForJobs(page);
  await bridge(page, 'ChooseFolder');
  const ended = await waitForJobs(page);
  assert.deepEqual(ended.map((j) => `${j.kind}:${j.state}`).sort(), ['import:completed', 'model:completed']);
  await provider(page, 'classification').locator('.badge', { hasText: 'Available' }).waitFor();
  ok('with a model installed, scene labels become available');

  await page.evaluate(progressRecorder);
  await page.locator('#tag-library').click();
  const done = page.locator('.notice.info .text', { hasText: /^Tagging completed/ });
  await done.waitFor({ timeout: 60000 });
  assert.equal(await done.textContent(), `Tagging completed (${count} processed, 0 issues). Tags updated`);
  const seen = await page.evaluate(() => window.__progress);
  assert.ok(seen.some((t) => t.startsWith('Tagging')), JSON.stringify(seen));
  assert.ok(seen.some((t) => new RegExp(`^Tagging\\d+ of ${count}`).test(t)), JSON.stringify(seen));
  const tagging = (await bridge(page, 'Jobs')).find((j) => j.kind === 'tags');
  ok(`tagging the library showed its progress (${seen.length} changes) and ended with its summary (${tagging.ended - tagging.started} ms)`);

  const summary = await bridge(page, 'TagSummary');
  await page.locator('#tag-count', { hasText: `${summary.length} tags` }).waitFor();
  const row = (name) => page.locator(`#tag-summary .tag-row[data-name="${name}"]`);
  for (const name of ['sunset', 'forest', 'ocean']) {
    assert.match(await row(name).locator('.tag-source').textContent(), /^Scene labels$/);
  }
  const text = row('text detected');
  assert.equal(await text.locator('.tag-source').textContent(), 'Text (OCR)');
  assert.equal(await text.locator('.tag-count').textContent(), '1 photo');
  const ocr = summary.find((t) => t.name === 'text detected');
  assert.equal(await text.locator('.tag-confidence').textContent(), `${Math.round(ocr.confidence * 100)}%`);
  await page.locator('#tag-source').selectOption('text');
  await page.locator('#tag-count', { hasText: '1 tag' }).waitFor();
  assert.equal(await rows(page).count(), 1);
  await page.locator('#tag-source').selectOption('');
  ok('the summary lists the tags by source with their photo counts and confidences');

  if (shots) await page.screenshot({ path: join(shots, 'tags-view.png'), fullPage: true });
  await row('sunset').click();
  await page.locator('#tag-photos h2', { hasText: 'Photos tagged “sunset”' }).waitFor();
  await page.locator('#tag-photos .cell[title="red.jpg"]').waitFor();
  const sunset = await page.locator('#tag-photos .cell').evaluateAll((cells) => cells.map((c) => c.title));
  assert.ok(!sunset.includes('green.jpg') && !sunset.includes('blue.jpg'), sunset.join(', '));
  await row('text detected').click();
  await page.locator('#tag-photos-count', { hasText: '1 photo' }).waitFor();
  assert.deepEqual(await page.locator('#tag-photos .cell').evaluateAll((cells) => cells.map((c) => c.title)), ['sign.jpg']);
  ok(`a tag filters the photo grid (“sunset”: ${sunset.join(', ')})`);

  await page.locator('#tag-photos .cell').first().click();
  const words = page.locator('.photo-dialog .photo-ocr .ocr-text');
  await words.waitFor();
  const read = await words.textContent();
  assert.match(read, /HARBOUR\s+LIGHTS/);
  assert.match(read, /OPEN\s+EVERY\s+DAY/);
  assert.ok(read.includes('\n'), 'the two lines of the sign stay two lines');
  if (shots) await page.screenshot({ path: join(shots, 'tags-dialog.png') });
  await page.locator('.photo-dialog .close').click();
  ok(`the photo dialog shows the text Tesseract read: ${JSON.stringify(read)}`);

  // Options through the form: a refused value, then every scene label.
  await page.locator('#tag-option-classification').fill('0.04');
  await page.locator('#save-tag-options').click();
  await page.locator('.notice.error .text', { hasText: 'tag thresholds must be between 0.05 and 1' }).waitFor();
  await page.locator('#tag-option-classification').fill('0.05');
  await page.locator('#tag-option-max-labels').fill('2.5');
  await page.locator('#save-tag-options').click();
  await page.locator('.notice.error .text',
    { hasText: 'Scene labels per photo: choose 1 to 30 scene labels, a whole number' }).waitFor();
  assert.equal(await page.locator('.notice.error').count(), 1);
  await page.locator('#tag-option-max-labels').fill('30');
  await page.locator('#save-tag-options').click();
  await page.locator('.notice.info .text', { hasText: 'Tag options saved.' }).waitFor();
  const options = await bridge(page, 'TagOptions');
  assert.deepEqual(options, { classification: 0.05, animal: 0.5, face: 0.5, text: 0.5, maxLabels: 30, auto: false });
  ok('the options form saves through the service and shows its refusal unchanged');

  // The changed options re-tag every photo: now each gets 30 scene labels.
  await page.locator('#tag-library').click();
  await page.locator('.notice.info .text', { hasText: `Tagging completed (${count} processed, 0 issues). Tags updated` })
    .waitFor({ timeout: 60000 });
  const many = (await bridge(page, 'TagSummary')).length;
  assert.ok(many > 25 && many <= 50, `${many} tags`);
  await page.locator('#tag-count', { hasText: `${many} tags` }).waitFor();
  assert.equal(await page.locator('#tags-per-page').inputValue(), '50');
  assert.equal(await rows(page).count(), many);
  await page.locator('#tags-per-page').selectOption('25');
  await page.locator('#tag-summary .pager', { hasText: 'Page 1 of 2' }).waitFor();
  assert.equal(await rows(page).count(), 25);
  await page.locator('#tag-summary .pager .page-next').click();
  await page.locator('#tag-summary .pager', { hasText: 'Page 2 of 2' }).waitFor();
  assert.equal(await rows(page).count(), many - 25);
  // The choice lasts; a stored value outside the choices falls back to 50.
  await page.reload();
  await openTags(page);
  await page.locator('#tag-summary .pager', { hasText: 'Page 1 of 2' }).waitFor();
  assert.equal(await page.locator('#tags-per-page').inputValue(), '25');
  await page.evaluate(() => localStorage.setItem('vellora-tags-per-page', '30'));
  await page.reload();
  await openTags(page);
  await page.locator('#tag-count', { hasText: `${many} tags` }).waitFor();
  assert.equal(await page.locator('#tags-per-page').inputValue(), '50');
  assert.equal(await rows(page).count(), many);
  ok(`the tags-per-page preference pages the ${many} tags and lasts; a stored 30 falls back to 50`);

  // XMP sidecars: the switch is saved at once, and the button writes every
  // photo's sidecar as a job, the tags as keywords.
  await page.locator('#xmp-sidecars').scrollIntoViewIfNeeded();
  assert.equal(await page.locator('#sidecar-option-write').isChecked(), false);
  assert.equal(await page.locator('#sidecar-option-read').isChecked(), false);
  await page.locator('#sidecar-option-write').check();
  await page.locator('.notice.info .text', { hasText: 'Sidecars are kept current from now on' }).waitFor();
  assert.deepEqual(await bridge(page, 'SidecarOptions'), { write: true, read: false });
  await page.locator('#write-sidecars').click();
  await page.locator('.notice.info .text', { hasText: `XMP sidecars completed (${count} processed, 0 issues). XMP sidecars written` })
    .waitFor({ timeout: 60000 });
  const sidecar = readFileSync(join(photos, 'sign.xmp'), 'utf8');
  assert.match(sidecar, /Vellora\|Tag\|/);
  await page.locator('#sidecar-option-write').uncheck();
  await page.locator('.notice.info .text', { hasText: 'Sidecar options saved.' }).waitFor();
  for (const name of Object.keys(pictures)) rmSync(join(photos, name.replace(/\.jpg$/, '.xmp')), { force: true });
  ok('the XMP sidecar switch saves at once and "Write XMP sidecars" writes the tags as keywords');

  // A re-tag can be cancelled from its progress line; the tags stay.
  await page.locator('#retag-library').click();
  const progress = page.locator('.tags .job-progress');
  await progress.locator('.job-count', { hasText: ` of ${count}` }).waitFor();
  assert.ok(await page.locator('#clear-tags').isDisabled(), 'clearing waits for the running job');
  await progress.locator('.job-cancel').click();
  await page.locator('.notice.info .text', { hasText: /^Tagging cancelled \(\d+ processed, 0 issues\)\./ }).waitFor();
  assert.equal((await bridge(page, 'TagSummary')).length, many);
  ok('a re-tag is cancelled from its progress line and the tags stay');

  await page.locator('#clear-tags').click();
  await page.locator('#tag-summary .empty', { hasText: 'No tags yet.' }).waitFor();
  await page.locator('#tag-summary .empty .tag-find-hint', { hasText: /^Tag the library to find scene labels and text\.$/ }).waitFor();
  assert.equal((await bridge(page, 'TagSummary') ?? []).length, 0);
  ok('clearing the tags, once confirmed, empties the summary');
  await page.close();
  const status = await stop(child);
  child = null;
  assert.equal(status, 0);

  // Without Tesseract on the search path and without a model, nothing can tag.
  const bare = await startServer(program, ['--serve'], { VELLORA_DATA_DIR: join(work, 'bare'), PATH: '/nonexistent' });
  child = bare.child;
  const second = await browser.newPage();
  await second.goto(bare.url);
  await openTags(second);
  await provider(second, 'text').locator('.badge', { hasText: 'Not available' }).waitFor();
  assert.match(await provider(second, 'text').textContent(), /install the tesseract program/);
  await second.locator('#tag-providers .none-available').waitFor();
  await second.locator('#tag-library').click();
  await second.locator('.notice.error .text',
    { hasText: 'install a tag provider or select a semantic model first' }).waitFor();
  ok('without Tesseract and a model the page says nothing can tag, and tagging is refused');
} catch (err) {
  failure = err;
  for (const p of browser.contexts().flatMap((c) => c.pages())) {
    console.log('page notices:', await p.locator('.notices').textContent().catch(() => '?'));
    console.log('jobs:', JSON.stringify(await bridge(p, 'Jobs').catch(() => '?')));
  }
} finally {
  await browser.close();
}
if (child) await stop(child);
rmSync(work, { recursive: true, force: true });
if (failure) throw failure;
