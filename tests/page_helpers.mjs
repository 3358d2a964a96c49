// Shared by the page tests: starting the program in browser mode and
// launching headless Chromium.
import { spawn } from 'node:child_process';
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
