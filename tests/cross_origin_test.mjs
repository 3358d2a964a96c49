// Photos are the page's alone: in headless Chromium, after Vellora's page
// has been opened (so the browser holds its cookie), a page that another
// server on 127.0.0.1 serves cannot show Vellora's photos or listen to its
// events, while Vellora's own page shows the same photos.
// Usage: node cross_origin_test.mjs PROGRAM
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { bridge, finish, jobsEnded, launchBrowser, ok, printNotices, startServer } from './page_helpers.mjs';

const program = process.argv[2];
const corpus = join(dirname(fileURLToPath(import.meta.url)), 'corpus', 'orientation');
assert.ok(existsSync(corpus), `the photo corpus is missing: ${corpus}`);
const work = mkdtempSync(join(tmpdir(), 'vellora-cross-origin-'));
const photos = join(work, 'photos');
mkdirSync(photos);
for (const name of ['Landscape_0.jpg', 'Landscape_1.jpg']) copyFileSync(join(corpus, name), join(photos, name));
const script = join(work, 'dialogs.json');
writeFileSync(script, JSON.stringify([photos]));

// Adds the markup to the page and resolves, once each of its images has
// loaded or failed, with whether each one loaded, by ID. A text expression,
// so that it runs on a page whose policy forbids eval.
const showImages = (html) => `(() => {
  const probe = document.createElement('div');
  probe.className = 'probe';
  probe.innerHTML = ${JSON.stringify(html)};
  document.body.append(probe);
  const images = [...probe.querySelectorAll('img')];
  return Promise.all(images.map((img) => (img.complete ? null
    : new Promise((r) => { img.onload = r; img.onerror = r; }))))
    .then(() => { probe.remove(); return Object.fromEntries(images.map((img) => [img.id, img.naturalWidth > 0])); });
})()`;

const server = await startServer(program, ['--serve'], { VELLORA_DATA_DIR: join(work, 'data'), VELLORA_TEST_DIALOGS: script });
const { child } = server;
const vellora = new URL(server.url).origin;
let other = null;
const browser = await launchBrowser();
let failure = null;
try {
  // One browser context: the second page sees the cookie the first one got.
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(server.url);
  await page.locator('#add-folder').waitFor();
  await bridge(page, 'ChooseFolder');
  assert.equal((await jobsEnded(page))[0].state, 'completed');
  const library = await bridge(page, 'Browse', [{ sort: 'name', limit: 60 }]);
  assert.equal(library.total, 2);
  const id = library.photos[0].id;
  const images = {
    thumb: `/media/thumb/${id}`,
    preview: `/media/preview/${id}`,
  };
  const markup = (base) => Object.entries(images).map(([name, path]) => `<img id="${name}" src="${base}${path}">`).join('');

  // Vellora's own page shows them.
  const own = await page.evaluate(showImages(markup('')));
  assert.deepEqual(own, { thumb: true, preview: true });
  ok('Vellora\'s own page shows the thumbnail and the full preview');

  // Another local web server's page, on another port of 127.0.0.1.
  const reference = `${vellora}/media/reference/00000000-0000-0000-0000-000000000000?v=1`;
  const foreign = `<!doctype html><body>
    <script>
      window.events = new Promise((resolve) => {
        const source = new EventSource('${vellora}/bridge/events', { withCredentials: true });
        source.onopen = () => resolve('open');
        source.onerror = () => { source.close(); resolve('failed'); };
      });
    </script></body>`;
  other = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(foreign);
  });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  const otherUrl = `http://127.0.0.1:${other.address().port}/`;

  const evil = await context.newPage();
  // The status Vellora answered, from the network layer: the browser then
  // blocks the answers, so the page never sees them. A response's extra
  // information may come before or after its request's event, so both are
  // kept by request until each of the four has its status.
  const urls = new Map();
  const codes = new Map();
  const statuses = {};
  let allAnswered;
  const answered = new Promise((resolve) => { allAnswered = resolve; });
  const note = (requestId) => {
    const url = urls.get(requestId);
    if (!url?.startsWith(vellora) || !codes.has(requestId)) return;
    statuses[new URL(url).pathname.split('/')[2]] = codes.get(requestId);
    if (Object.keys(statuses).length === 4) allAnswered();
  };
  const cdp = await context.newCDPSession(evil);
  cdp.on('Network.requestWillBeSent', (e) => { urls.set(e.requestId, e.request.url); note(e.requestId); });
  cdp.on('Network.responseReceivedExtraInfo', (e) => { codes.set(e.requestId, e.statusCode); note(e.requestId); });
  await cdp.send('Network.enable');
  await evil.goto(otherUrl);
  const loaded = await evil.evaluate(showImages(`${markup(vellora)}<img id="reference" src="${reference}">`));
  assert.deepEqual(loaded, { thumb: false, preview: false, reference: false });
  assert.equal(await evil.evaluate('window.events'), 'failed');
  // Refused by Vellora itself, not merely hidden by the browser.
  await answered;
  assert.deepEqual(statuses, { thumb: 403, preview: 403, reference: 403, events: 403 });
  ok('a page on another 127.0.0.1 port gets 403 for the photos, the reference and the events');

  // The refusal is the other page's alone: Vellora's page still shows them.
  const again = await page.evaluate(showImages(markup('')));
  assert.deepEqual(again, { thumb: true, preview: true });
  ok('Vellora\'s page still shows them afterwards');
} catch (err) {
  failure = err;
  await printNotices(browser);
} finally {
  other?.close();
}
await finish(browser, child, work, failure);
