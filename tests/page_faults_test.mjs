// What a new user met in the library, import and photo views, in headless
// Chromium through browser mode over a library of several copies of the
// photo corpus: buttons stay disabled while a returned job runs, the grid
// shows the import as it goes, sources appear when an import starts, a
// photo link opens the full dialog, Resume is offered only where it can
// succeed, long names never break inside a word, and the page says when
// the service stops answering.
// Usage: node page_faults_test.mjs PROGRAM [SCREENSHOT_DIR]
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, openSync, readdirSync, rmSync, statSync, unlinkSync, writeFileSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { bridge, finish, launchBrowser, libraryPhotos, linkTree, ok, printNotices, startServer, stop } from './page_helpers.mjs';

const program = process.argv[2];
const shots = process.argv[3] ?? dirname(program);
const corpus = join(dirname(fileURLToPath(import.meta.url)), 'corpus');
assert.ok(existsSync(join(corpus, 'orientation')), `the photo corpus is missing: ${corpus}`);

function findFile(dir, name) {
  for (const entry of readdirSync(dir)) {
    const path = join(dir, entry);
    if (statSync(path).isDirectory()) {
      const found = findFile(path, name);
      if (found) return found;
    } else if (entry === name) {
      return path;
    }
  }
  return null;
}

const work = mkdtempSync(join(tmpdir(), 'vellora-faults-'));
const folderName = 'Holiday photos from the summer in Provence and the Côte d’Azur with the whole family 2024';
const photos = join(work, folderName);
const copies = 6;
for (let i = 1; i <= copies; i++) linkTree(corpus, join(photos, `copy-${i}`), libraryPhotos);
writeFileSync(join(photos, 'broken.jpg'), Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.alloc(600, 7)]));
const more = join(work, 'more');
for (let i = 1; i <= copies; i++) linkTree(corpus, join(more, `copy-${i}`), libraryPhotos);
const empty = join(work, 'empty');
mkdirSync(empty);
const script = join(work, 'dialogs.json');
writeFileSync(script, JSON.stringify([photos, empty, more]));
// The program reads the photos it imports only as this pipe lets it: "."
// lets one read through, "o" opens the gate, "c" closes it. The test holds
// imports with it where it looks at them between photos.
const gate = join(work, 'read-gate');
execFileSync('mkfifo', [gate]);
const env = { VELLORA_DATA_DIR: join(work, 'data'), VELLORA_TEST_DIALOGS: script, VELLORA_TEST_READ_GATE: gate };

// Notes what the page shows at every change, with the time, so the test can
// compare it with when the job ran.
function recorder() {
  window.__snaps = [];
  const text = (s) => document.querySelector(s)?.textContent ?? '';
  const record = () => {
    const progress = document.querySelector('.job-progress');
    window.__snaps.push({
      t: Date.now(),
      addPhotos: document.querySelector('#add-photos')?.disabled ?? null,
      progress: progress && !progress.hidden ? progress.textContent : '',
      count: text('#library-count'),
      sources: text('#source-list'),
    });
  };
  new MutationObserver(record).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  // The grid's reloads, timed where the page sends them by the clock it
  // spaces them with, so the gaps do not depend on how late the test hears of them.
  window.__browses = [];
  const send = window.fetch;
  window.fetch = (url, init) => {
    if (typeof init?.body === 'string' && init.body.includes('"method":"Browse"')) {
      window.__browses.push({ t: Date.now(), at: performance.now() });
    }
    return send.call(window, url, init);
  };
}

let server = await startServer(program, ['--serve'], env);
// Opened once the program holds the pipe open, and kept across its restart.
const gateWriter = openSync(gate, 'w');
const letThrough = (bytes) => writeSync(gateWriter, bytes);
const browser = await launchBrowser();
let failure = null;
try {
  const library = await browser.newPage({ viewport: { width: 1180, height: 780 } });
  const settings = await browser.newPage({ viewport: { width: 1180, height: 780 } });
  const problems = [];
  for (const p of [library, settings]) {
    p.on('pageerror', (e) => problems.push(String(e)));
    p.on('dialog', (d) => d.accept());
    await p.addInitScript(recorder);
  }
  const nav = (page, label) => page.locator('nav .nav-item', { hasText: label }).first().click();

  await library.goto(server.url);
  await library.locator('.empty', { hasText: 'No photos yet.' }).waitFor();
  await settings.goto(server.url);
  await nav(settings, 'Settings');
  await settings.locator('#source-list li', { hasText: 'No sources yet' }).waitFor();

  // ---- The first import, watched from All Photos and from Settings.
  const clicked = Date.now();
  await library.locator('#add-folder').click();
  // Twenty photos at a time, each time until All Photos counts more than
  // before, then the rest at once.
  const shownCount = () => library.evaluate(() =>
    Number(document.querySelector('#library-count')?.textContent.match(/^(\d+) photos?$/)?.[1] ?? 0));
  for (let step = 0, before = 0; step < 2; step++) {
    letThrough('.'.repeat(20));
    await library.waitForFunction((n) =>
      Number(document.querySelector('#library-count')?.textContent.match(/^(\d+) photos?$/)?.[1] ?? 0) > n, before);
    before = await shownCount();
  }
  letThrough('o');
  const announced = library.locator('.notices .notice .text', { hasText: /^Import / });
  await announced.waitFor({ timeout: 120000 });
  const job = (await bridge(library, 'Jobs'))[0];
  assert.equal(job.kind, 'import');
  assert.ok(job.processed >= copies * 100, JSON.stringify(job));
  // From the job's start: the page may change for other reasons between
  // taking the time and the click reaching it.
  const during = (snaps) => snaps.filter((s) => s.t >= Math.max(clicked, job.started) && s.t < job.ended);
  const seen = during(await library.evaluate(() => window.__snaps));
  // The page polls about once a second: it must have changed at least that
  // often while the import ran, however fast the import was.
  const ran = job.ended - Math.max(clicked, job.started);
  assert.ok(seen.length >= Math.max(2, Math.floor(ran / 1500)),
    `the page changed while the import ran (${seen.length} changes in ${ran} ms)`);
  assert.deepEqual(seen.filter((s) => s.addPhotos !== true), [], '"Add photos…" stays disabled while the import runs');
  ok(`"Add photos…" stayed disabled through ${seen.length} changes of the page while the returned import ran`);

  const progress = seen.filter((s) => /Import\s*\d+ of \d+/.test(s.progress));
  assert.ok(progress.length > 0, 'All Photos showed the import with processed of total');
  const counts = new Set(seen.map((s) => Number(s.count.match(/^(\d+) photos?$/)?.[1] ?? 0)).filter((n) => n > 0));
  assert.ok(counts.size >= 2, `photos appeared as they were saved (counts seen: ${[...counts]})`);
  const browses = await library.evaluate(() => window.__browses);
  const live = browses.filter((b) => b.t > clicked + 100 && b.t < job.ended);
  for (let i = 1; i < live.length; i++) {
    const gap = Math.round(live[i].at - live[i - 1].at);
    assert.ok(gap >= 800, `grid reloads ${gap} ms apart`);
  }
  ok(`All Photos showed "${progress[0].progress.trim()}" and ${counts.size} growing counts, reloading ${live.length} times`);

  const fromSettings = during(await settings.evaluate(() => window.__snaps));
  assert.ok(fromSettings.some((s) => s.sources.includes(folderName)), 'Settings listed the source while it imported');
  ok('Settings › Sources lists the new source while its import runs');
  await settings.close(); // one page polls from here on, so it is the one that takes a photo link

  const tone = job.state === 'partial' || job.failed > 0 ? 'warning' : job.state === 'failed' ? 'error' : 'info';
  assert.equal(await library.locator(`.notices .notice.${tone} .text`, { hasText: /^Import / }).count(), 1);
  ok(`the end of the import is announced once in the ${tone} style: "${await announced.textContent()}"`);

  // ---- Pages, keys and the photo dialog.
  const total = job.processed;
  await library.locator('#library-count', { hasText: `${total} photos` }).waitFor();
  await library.locator('.pager .page-number', { hasText: /^3$/ }).waitFor();
  await library.evaluate(() => document.querySelector('main').scrollTo({ top: 10000 }));
  await library.locator('.pager .page-number', { hasText: /^3$/ }).click();
  await library.locator('.pager .page-number.current', { hasText: /^3$/ }).waitFor();
  assert.equal(await library.evaluate(() => document.querySelector('main').scrollTop), 0, 'a new page starts at the top');
  await library.locator('.page-jump').fill('5');
  await library.locator('.page-jump').press('Enter');
  await library.locator('.pager .page-number.current', { hasText: /^5$/ }).waitFor();
  await library.locator('.pager .page-prev').click();
  await library.locator('.pager .page-number.current', { hasText: /^4$/ }).waitFor();
  ok('page numbers, the jump to a page and Previous move through the grid, each page from its top');

  const focusedIndex = () => library.evaluate(() =>
    [...document.querySelectorAll('.grid .cell')].indexOf(document.activeElement));
  await library.locator('.grid .cell').first().focus();
  await library.keyboard.press('ArrowLeft');
  await library.locator('.pager .page-number.current', { hasText: /^3$/ }).waitFor();
  await library.waitForFunction(() => document.activeElement === [...document.querySelectorAll('.grid .cell')].at(-1));
  await library.keyboard.press('ArrowRight');
  await library.locator('.pager .page-number.current', { hasText: /^4$/ }).waitFor();
  await library.waitForFunction(() => document.activeElement === document.querySelector('.grid .cell'));
  const columns = await library.evaluate(() => {
    const cells = [...document.querySelectorAll('.grid .cell')];
    return cells.filter((c) => c.offsetTop === cells[0].offsetTop).length;
  });
  await library.keyboard.press('ArrowDown');
  assert.equal(await focusedIndex(), columns);
  await library.keyboard.press('ArrowRight');
  assert.equal(await focusedIndex(), columns + 1);
  const chosen = await library.evaluate(() => document.activeElement.title);
  await library.keyboard.press('Enter');
  await library.locator('.photo-dialog h2', { hasText: chosen }).waitFor();
  assert.equal(await library.locator('.photo-position').textContent(), `${3 * 60 + columns + 2} of ${total}`);
  ok('arrow keys move through the grid and across pages; Enter opens the focused photo');

  const box = await library.locator('.photo-dialog').boundingBox();
  for (let i = 0; i < 4; i++) {
    const name = await library.locator('.photo-dialog h2').textContent();
    const position = await library.locator('.photo-position').textContent();
    await library.keyboard.press('ArrowRight');
    await library.waitForFunction((p) => document.querySelector('.photo-position').textContent !== p, position);
    await library.waitForFunction((n) => document.querySelector('.photo-dialog h2').textContent !== n, name);
    assert.deepEqual(await library.locator('.photo-dialog').boundingBox(), box, 'the dialog keeps its size');
  }
  await library.locator('.photo-dialog .close').click();
  ok('the photo dialog keeps one size from photo to photo');

  const filterBy = async (name, count) => {
    await library.locator('#library-name').fill(name);
    await library.locator('#library-count', { hasText: `${count} photo` }).waitFor();
  };
  await filterBy('iphone_hdr_NO', copies);
  await library.locator('.grid .cell').first().click();
  await library.locator('.photo-facts dd', { hasText: /^f\/2\.2$/ }).waitFor();
  // The facts may still be drawing: read them in one step once every term
  // has its value and the last term is there.
  const drawn = await library.waitForFunction(() => {
    const dts = [...document.querySelectorAll('.photo-facts dt')];
    const whole = dts.length > 0 && dts.every((dt) => dt.nextElementSibling?.tagName === 'DD') &&
      dts.some((dt) => dt.textContent === 'Size');
    return whole ? dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent]) : null;
  });
  const facts = Object.fromEntries(await drawn.jsonValue());
  assert.deepEqual(Object.keys(facts), ['Camera', 'Lens', 'Taken', 'Exposure', 'Aperture', 'ISO', 'Focal length', 'Flash',
    'GPS', 'Dimensions', 'File', 'Size']);
  assert.equal(facts.Camera, 'Apple iPhone 6');
  assert.equal(facts.Lens, 'iPhone 6 back camera 4.15mm f/2.2');
  assert.equal(facts.Exposure, '1/40 s');
  assert.equal(facts.ISO, '32');
  assert.equal(facts['Focal length'], '4.15 mm (57 mm in 35 mm terms)');
  assert.equal(facts.Flash, 'Did not fire');
  assert.equal(facts.GPS, '40.44697° N, 3.72475° W, 639.6 m');
  assert.equal(facts.File, 'iphone_hdr_NO.jpg');
  assert.match(facts.Size, /^\d+(\.\d)? (KB|MB)$/);
  await library.locator('.photo-dialog .close').click();
  ok(`the dialog shows the camera metadata: ${JSON.stringify(facts)}`);

  await filterBy('broken', 1);
  await library.locator('.grid .cell').first().click();
  const problem = library.locator('.photo-problem .problem-text');
  await problem.waitFor();
  const problemText = await problem.textContent();
  assert.ok(problemText.length > 0);
  assert.doesNotMatch(await library.locator('.photo-dialog').textContent(), /0 × 0/);
  await library.locator('.photo-dialog .close').click();
  ok(`an unreadable file shows its problem ("${problemText}") instead of its size in pixels`);

  await library.locator('#library-name').fill('zzz-no-such-photo');
  await library.locator('.nothing-matches', { hasText: 'No photos match “zzz-no-such-photo”.' }).waitFor();
  assert.equal(await library.locator('#library-sort option[value=distance]').count(), 0, 'no distances, no distance sort');
  await filterBy('', total);
  ok('an empty filter result says nothing matches; "Match distance" is not offered without distances');

  // ---- A photo link given to a second launch opens the full dialog.
  const linked = (await bridge(library, 'Browse', [{ offset: 100, limit: 1 }])).photos[0];
  const second = spawn(program, ['--serve', `vellora://asset/${linked.id}`], { env: { ...process.env, ...env }, stdio: 'ignore' });
  assert.equal(await new Promise((r) => second.on('exit', r)), 0, 'the second launch hands over and ends');
  await library.locator('.photo-dialog h2', { hasText: linked.name }).waitFor();
  await library.locator('.photo-position', { hasText: `101 of ${total}` }).waitFor();
  await library.locator('.photo-facts dt', { hasText: 'File' }).waitFor();
  await library.locator('.photo-dialog .next').click();
  await library.locator('.photo-position', { hasText: `102 of ${total}` }).waitFor();
  await library.locator('.photo-dialog .close').click();
  ok('a photo link opens the same dialog as the grid: name, place in the library, details, next');

  // ---- A missing original is marked in the grid and in the dialog.
  const gone = findFile(join(photos, 'copy-3'), 'iphone_hdr_YES.jpg');
  unlinkSync(gone);
  await nav(library, 'Settings');
  const rescanned = library.locator('.notices .notice .text', { hasText: /^Import / });
  await library.locator('#source-list .rescan').click();
  await rescanned.waitFor({ timeout: 120000 });
  await nav(library, 'All Photos');
  await filterBy('iphone_hdr_YES', copies);
  assert.equal(await library.locator('.grid .cell.missing').count(), 1);
  await library.locator('.grid .cell.missing .missing-badge', { hasText: 'Original missing' }).waitFor();
  await library.locator('.grid .cell.missing').click();
  await library.locator('.photo-status', { hasText: 'Original missing' }).waitFor();
  await library.locator('.photo-dialog .close').click();
  // A file that could not be read offers no suggestions it cannot have.
  await filterBy('broken', 1);
  await library.locator('.grid .cell').first().click();
  await library.locator('.photo-suggestions .hint', { hasText: 'Nothing to suggest: this file could not be read.' }).waitFor();
  assert.equal(await library.locator('.photo-suggestions .show-suggestions').count(), 0);
  await library.locator('.photo-dialog .close').click();
  await filterBy('', total);
  ok('a photo whose file is gone carries "Original missing" in the grid and the dialog; an unreadable one offers no suggestions');

  // ---- A failed relink is not offered for resuming.
  await nav(library, 'Settings');
  await library.locator('#source-list .relink').click();
  await library.locator('.notices .notice.error .text', { hasText: /^relink failed/ }).waitFor({ timeout: 60000 });
  const failedRelink = library.locator('#job-list li[data-state=failed]');
  await failedRelink.waitFor();
  assert.equal(await failedRelink.locator('.resume').count(), 0, 'no Resume for a relink');
  assert.equal(await library.locator('#job-list li[data-state=completed] .resume').count(), 0);
  ok('a failed relink is announced as an error and offers no Resume');

  // ---- Long names at the window's smallest size.
  await library.setViewportSize({ width: 720, height: 500 });
  const broken = await library.evaluate(() => {
    const words = [];
    for (const seg of document.querySelectorAll('#source-list .path .segment')) {
      const node = seg.firstChild;
      const re = /\S+/g;
      let m;
      while ((m = re.exec(node.data))) {
        const range = document.createRange();
        range.setStart(node, m.index);
        range.setEnd(node, m.index + m[0].length);
        const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
        if (tops.size > 1) words.push(m[0]);
      }
    }
    return words;
  });
  assert.deepEqual(broken, [], 'words of the source path broken across lines');
  assert.ok(await library.locator('#source-list .path').evaluate((el) => el.getClientRects().length > 0 &&
    el.getBoundingClientRect().height > 30), 'the long path wraps');
  const breakAll = await library.evaluate(() =>
    [...document.querySelectorAll('*')].filter((el) => getComputedStyle(el).wordBreak === 'break-all').length);
  assert.equal(breakAll, 0);
  assert.equal(await library.locator('#source-list .path').getAttribute('title'), photos);
  await nav(library, 'All Photos');
  const caption = await library.locator('.grid .cell .caption').first().evaluate((el) => ({
    style: getComputedStyle(el).textOverflow, wrap: getComputedStyle(el).whiteSpace,
    title: el.closest('.cell').title, text: el.textContent }));
  assert.equal(caption.style, 'ellipsis');
  assert.equal(caption.wrap, 'nowrap');
  assert.ok(caption.title.startsWith(caption.text), 'the whole name is the tooltip');
  ok('a long path wraps between words and after separators; file names end in an ellipsis with the name as tooltip');

  // Every view fits the smallest window with a full library too.
  for (const label of await library.locator('nav .nav-item').allTextContents()) {
    await nav(library, label);
    const widths = await library.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth,
      document.querySelector('main').scrollWidth, document.querySelector('main').clientWidth]);
    assert.ok(widths[0] <= widths[1] && widths[2] <= widths[3], `${label} at 720 × 500: ${widths}`);
  }
  await nav(library, 'All Photos');
  await library.locator('.grid .cell img').first().waitFor();
  await library.waitForFunction(() => [...document.querySelectorAll('.grid img')].slice(0, 6).every((i) => i.complete));
  await library.screenshot({ path: join(shots, 'library-720x500.png') });
  await library.setViewportSize({ width: 1180, height: 780 });
  await library.waitForFunction(() => [...document.querySelectorAll('.grid img')].slice(0, 24).every((i) => i.complete));
  await library.screenshot({ path: join(shots, 'library-1180x780.png') });
  ok('every view fits 720 × 500 with a full library; screenshots saved');

  // ---- The service stops in the middle of an import.
  // Held after a few photos, so that it is surely killed in the middle.
  letThrough('c');
  await library.locator('#add-folder').click();
  letThrough('.'.repeat(5));
  await library.waitForFunction(() => /Import\s*[1-9]\d* of \d+/.test(document.querySelector('.job-progress')?.textContent ?? ''));
  await stop(server.child, 'SIGKILL');
  await library.locator('.notice-status .notice.error', { hasText: 'Vellora is not answering' }).waitFor();
  assert.equal(await library.locator('.job-progress').isHidden(), true, 'no running job shown while nobody answers');
  assert.equal(await library.locator('.notice-stack .notice').count(), 0, 'failed polls are not shown one by one');
  ok('when the service stops, the page says that Vellora is not answering instead of showing the import forever');

  server = await startServer(program, ['--serve'], env);
  letThrough('o');
  await library.goto(server.url);
  await nav(library, 'Settings');
  const interrupted = library.locator('#job-list li[data-state=interrupted]');
  await interrupted.waitFor();
  assert.match(await interrupted.locator('time').textContent(), /^started \S/, 'no end time taken from the restart');
  assert.equal(await library.locator('#job-list li[data-state=failed] .resume').count(), 0);
  const resumed = library.locator('.notices .notice .text', { hasText: /^Import / });
  await interrupted.locator('.resume').click();
  await library.locator('.job-progress').waitFor();
  await resumed.waitFor({ timeout: 120000 });
  ok('the interrupted import offers Resume, and resuming it completes the import');

  // ---- With more than a thousand photos, every view writes the numbers in
  // the page's English, whatever the browser's own locale.
  const german = await browser.newContext({ locale: 'de-DE', viewport: { width: 1180, height: 780 } });
  const de = await german.newPage();
  await de.goto(server.url);
  const photoCount = (await bridge(de, 'Browse', [{ sort: 'recent', limit: 1 }])).total;
  assert.ok(photoCount >= 1000, `the library holds ${photoCount} photos`);
  const grouped = photoCount.toLocaleString('en-US');
  assert.notEqual(await de.evaluate((n) => n.toLocaleString(), photoCount), grouped, 'the browser groups digits its own way');
  await de.locator('#library-count', { hasText: new RegExp(`^${grouped} photos$`) }).waitFor();
  await nav(de, 'Statistics');
  await de.locator('[data-stat=total] .stat-value', { hasText: new RegExp(`^${grouped}$`) }).waitFor();
  await german.close();
  ok(`All Photos and Statistics both count "${grouped}" photos in a German browser`);
  assert.deepEqual(problems, [], 'no script errors');
} catch (err) {
  failure = err;
  await printNotices(browser);
}
await finish(browser, server.child, work, failure);
