// Headless Chromium for the page tests, on a fresh profile that is removed on close.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export async function launchChromium(profilePrefix) {
  const userDir = fs.mkdtempSync(path.join(os.tmpdir(), profilePrefix + '-chromium-'));
  const context = await chromium.launchPersistentContext(userDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(userDir, { recursive: true, force: true });
    },
  };
}

// A new page that records console errors, uncaught exceptions and every
// request leaving `origin` (which it refuses: the pages are self-contained),
// and accepts dialogs (answering prompts with `promptAnswer`).
export async function openWatchedPage(context, origin, viewport, promptAnswer) {
  const page = await context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
  page.on('pageerror', (e) => problems.push('exception: ' + e.message));
  page.on('dialog', (d) => (d.type() === 'prompt' && promptAnswer !== undefined ? d.accept(promptAnswer()) : d.accept()));
  await page.route('**/*', (route) => {
    const u = route.request().url();
    if (u.startsWith(origin) || u.startsWith('data:') || u.startsWith('blob:')) return route.continue();
    problems.push('outside request: ' + u);
    return route.abort();
  });
  return { page, problems };
}

export function check(cond, what) {
  if (!cond) throw new Error(what);
}

// Named test steps: each prints "ok" or "FAIL" with the first line of its
// error (then onFailure runs), and finish() prints "N passed, N failed" and
// ends the process, with status 1 when a step failed.
export function makeSteps(onFailure = async () => {}) {
  let passed = 0, failed = 0;
  return {
    async step(name, fn) {
      try {
        await fn();
        passed++;
        console.log('ok   ' + name);
      } catch (e) {
        failed++;
        console.log('FAIL ' + name + ': ' + String(e && e.message ? e.message : e).split('\n')[0]);
        await onFailure();
      }
    },
    finish() {
      console.log(`${passed} passed, ${failed} failed`);
      process.exit(failed ? 1 : 0);
    },
  };
}
