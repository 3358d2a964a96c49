// Shared by the page tests: starting the program in browser mode and
// launching headless Chromium.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { linkSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '..', 'frontend', 'package.json'));
const { chromium } = require('playwright-core');

export const ok = (what) => console.log('ok:', what);

// Starts `program args` and resolves with the child and the served address.
export function startServer(program, args, env) {
  const child = spawn(program, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^Vellora is serving (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32})\n/);
      if (m) resolve({ child, url: m[1] });
    });
    child.on('exit', (code) => reject(new Error(`vellora exited with ${code}: ${out}`)));
  });
}

// Ends the child with the signal and resolves with its exit code (or signal).
export function stop(child, signal = 'SIGTERM') {
  const exited = new Promise((r) => child.on('exit', (code, sig) => r(sig ?? code)));
  child.kill(signal);
  return exited;
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.VELLORA_CHROMIUM ?? '/usr/bin/chromium',
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
}

// Writes signed colour packs with the build's vellora_test_pack (beside the
// program's folder) and resolves with {key, packs}; start the program with
// VELLORA_TEST_PACK_KEY: key so it trusts them. Specs as the tool takes them:
// "clip", "siglip2", "clip:COMMENT", "labels:RED,GREEN,BLUE".
export function writePacks(program, dir, specs) {
  const tool = join(dirname(program), '..', 'internal', 'vision', 'vellora_test_pack');
  return new Promise((resolve, reject) => {
    const child = spawn(tool, [dir, ...specs], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`${tool} exited with ${code}`))));
  });
}

// Calls a service command from the page as the bridge does, for set-up
// and for checking what the service holds.
export async function bridge(page, method, args = []) {
  return page.evaluate(async ([m, a]) => {
    const r = await fetch('/bridge/call', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ method: m, args: a }) });
    const body = await r.json();
    if (body.error !== undefined) throw new Error(String(body.error));
    return body.result;
  }, [method, args]);
}

// Resolves with the service's jobs once none of them runs (and, given a
// job, once that one is listed); fails after timeoutMs. Set-up waits with
// it for the jobs it started through `bridge`.
export async function jobsEnded(page, job = null, timeoutMs = 120000) {
  for (const until = Date.now() + timeoutMs; Date.now() < until; await new Promise((r) => setTimeout(r, 100))) {
    const jobs = (await bridge(page, 'Jobs')) ?? [];
    if ((!job || jobs.some((j) => j.id === job.id)) && !jobs.some((j) => j.state === 'running')) return jobs;
  }
  throw new Error(job ? `the ${job.kind} job did not end` : 'the jobs did not end');
}

// Copies a folder tree as hard links, so a large library costs no disk.
export function linkTree(from, to, keep = () => true) {
  mkdirSync(to, { recursive: true });
  for (const name of readdirSync(from)) {
    const source = join(from, name);
    if (!keep(source)) continue;
    if (statSync(source).isDirectory()) linkTree(source, join(to, name), keep);
    else linkSync(source, join(to, name));
  }
}

// The corpus as a library of photos: without its camera RAW samples, whose
// sensor data was stripped (the media tests read those), so that an import
// of it ends without issues.
export function libraryPhotos(source) {
  return !/[\\/]corpus[\\/]raw([\\/]|$)/.test(source);
}

// The WCAG 2.1 A and AA violations axe-core finds in the page as it is now,
// as "rule: target" lines (none when the page passes). The engine is
// evaluated through the debugging protocol, which the page's security
// policy does not govern.
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
export async function accessibilityProblems(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document,
    { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] } }));
  return result.violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')}`));
}

// Prints what every page's notices said, for the log of a failed test.
export async function printNotices(browser) {
  for (const page of browser.contexts().flatMap((c) => c.pages())) {
    console.log('page notices:', await page.locator('.notices').textContent().catch(() => '?'));
  }
}

// Ends a page test: closes the browser, stops the program, removes the work
// folder, then throws the test's failure or checks that the program ended
// cleanly.
export async function finish(browser, child, work, failure) {
  await browser.close();
  const status = await stop(child);
  rmSync(work, { recursive: true, force: true });
  if (failure) throw failure;
  assert.equal(status, 0);
}
