// The settings' local models in headless Chromium through browser mode: the
// first-model prompt on a fresh library, a file that is no pack refused,
// two signed packs installed through the scripted file dialog, the library
// indexed, switching packs with Use and removing one.
// Usage: node models_page_test.mjs PROGRAM
import assert from 'node:assert/strict';
import { cpSync, existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { bridge, finish, launchBrowser, libraryPhotos, ok, printNotices, startServer, writePacks } from './page_helpers.mjs';

const program = process.argv[2];
const corpus = join(dirname(fileURLToPath(import.meta.url)), 'corpus', 'orientation');
assert.ok(existsSync(corpus), `the photo corpus is missing: ${corpus}`);
const work = mkdtempSync(join(tmpdir(), 'vellora-models-'));
const photos = join(work, 'photos');
cpSync(corpus, photos, { recursive: true, filter: libraryPhotos });
const count = readdirSync(photos).filter((n) => n.endsWith('.jpg')).length;
const { key, packs: [clipZip, siglipZip] } = await writePacks(program, join(work, 'packs'), ['clip', 'siglip2']);
const notAPack = join(work, 'holiday.zip');
writeFileSync(notAPack, 'These are the notes of a holiday, not a model pack.\n');
const script = join(work, 'dialogs.json');
writeFileSync(script, JSON.stringify([photos, notAPack, clipZip, siglipZip]));
const data = join(work, 'data');

const server = await startServer(program, ['--serve'],
  { VELLORA_DATA_DIR: data, VELLORA_TEST_DIALOGS: script, VELLORA_TEST_PACK_KEY: key });
const { child } = server;
const browser = await launchBrowser();
let failure = null;
try {
  const page = await browser.newPage({ viewport: { width: 1180, height: 780 } });
  page.on('dialog', (d) => d.accept());
  await page.goto(server.url);
  const prompt = page.locator('#model-setup');
  await prompt.waitFor();
  assert.match(await prompt.textContent(), /needs a model/);
  ok('a fresh library offers a first model');

  await bridge(page, 'ChooseFolder');
  await page.locator('.notice.info .text', { hasText: `Import completed (${count} processed, 0 issues).` })
    .waitFor({ timeout: 60000 });

  await prompt.locator('.setup-open').click();
  const section = page.locator('#settings-models');
  await section.locator('#model-active', { hasText: 'No model is active.' }).waitFor();
  assert.equal(await prompt.count(), 0);
  assert.equal(await section.locator('#reindex').isDisabled(), true);
  assert.equal(await section.locator('#model-downloads li').count(), 2);
  ok('the prompt leads to the settings: no model active, nothing to index, two downloads offered');

  // A file that is no pack: the install job fails with the reason, and the
  // library keeps having no model.
  const summaryLine = section.locator('#models-summary');
  await section.locator('#install-model').click();
  await page.locator('#models-summary.error').waitFor({ timeout: 30000 });
  const refused = await summaryLine.textContent();
  assert.match(refused, /^Model setup failed \(0 processed, 0 issues\)\. \S/, refused);
  await page.locator('.notice.error .text', { hasText: refused }).waitFor();
  let status = await bridge(page, 'Models');
  assert.equal(status.pack, '');
  assert.deepEqual(status.installed, []);
  const models = join(data, 'models');
  assert.deepEqual(existsSync(models) ? readdirSync(models) : [], []);
  await section.locator('#model-list', { hasText: 'No model packs installed.' }).waitFor();
  ok(`a file that is no pack is refused: "${refused}"`);

  // Not dismissed: asked again on the next visit; dismissed: never again.
  await page.reload();
  await prompt.waitFor();
  await prompt.locator('.setup-dismiss').click();
  assert.equal(await prompt.count(), 0);
  await page.reload();
  await page.locator('nav .nav-item', { hasText: 'Settings' }).click();
  await section.locator('#model-active', { hasText: 'No model is active.' }).waitFor();
  assert.equal(await prompt.count(), 0);
  assert.equal(await page.evaluate(() => localStorage.getItem('vellora-model-setup')), 'dismissed');
  ok('the prompt comes back until it is dismissed, then stays away');

  // Install the CLIP pack, then index the library with it.
  await section.locator('#install-model').click();
  // The job's outcome says what it did: one pack, ready by name.
  await summaryLine.filter({ hasText: /^Model setup completed \(1 processed, 0 issues\)\. Model ready: CLIP / })
    .waitFor({ timeout: 30000 });
  status = await bridge(page, 'Models');
  const clip = status.pack;
  assert.match(clip, /^[0-9a-f]{64}$/);
  assert.equal(status.active, 'clip');
  const clipItem = section.locator(`#model-list li[data-id="${clip}"]`);
  await clipItem.locator('.active-badge').waitFor();
  await section.locator('#model-coverage', { hasText: `0 of ${count} photos indexed` }).waitFor();
  ok(`the CLIP pack installs from its ZIP: "${await summaryLine.textContent()}"`);
  const offer = page.locator('#index-offer');
  await offer.filter({ hasText: `The model is installed. ${count} photos are not indexed yet;` }).waitFor();
  ok('the first model installed, the page offers to index the library at once');

  await section.locator('#reindex').click();
  await offer.waitFor({ state: 'detached' });
  await summaryLine.filter({ hasText: `Indexing completed (${count} processed, 0 issues). Semantic index is up to date` })
    .waitFor({ timeout: 60000 });
  await section.locator('#model-coverage', { hasText: `${count} of ${count} photos indexed` }).waitFor();
  ok('re-indexing covers every photo');

  // A second pack becomes the active one; its space has no vectors yet.
  await section.locator('#install-model').click();
  await page.waitForFunction(() => document.querySelectorAll('#model-list li[data-id]').length === 2, null, { timeout: 30000 });
  status = await bridge(page, 'Models');
  const siglip = status.pack;
  assert.equal(status.active, 'siglip2');
  assert.notEqual(siglip, clip);
  await section.locator(`#model-list li[data-id="${siglip}"] .active-badge`).waitFor();
  await section.locator('#model-coverage', { hasText: `0 of ${count} photos indexed` }).waitFor();
  assert.equal(await clipItem.locator('.active-badge').count(), 0);
  await offer.locator('.index-later').click();
  await offer.waitFor({ state: 'detached' });
  await page.locator('main h1:focus').waitFor();
  ok('a second pack installs and becomes active; its offer to index is put off with "Later"');

  // Back to CLIP: its vectors are still there.
  await clipItem.locator('.use').click();
  await clipItem.locator('.active-badge').waitFor({ timeout: 30000 });
  await section.locator('#model-coverage', { hasText: `${count} of ${count} photos indexed` }).waitFor();
  assert.equal((await bridge(page, 'Models')).pack, clip);
  ok('Use switches back to the first pack and its coverage');

  await section.locator(`#model-list li[data-id="${siglip}"] .remove`).click();
  await page.waitForFunction(() => document.querySelectorAll('#model-list li[data-id]').length === 1);
  status = await bridge(page, 'Models');
  assert.deepEqual(status.installed.map((m) => m.id), [clip]);
  assert.equal(status.pack, clip);
  assert.ok(!existsSync(join(data, 'models', siglip)));
  await clipItem.locator('.active-badge').waitFor();
  ok('removing the other pack deletes it and keeps the active one');
} catch (err) {
  failure = err;
  await printNotices(browser);
}
await finish(browser, child, work, failure);
