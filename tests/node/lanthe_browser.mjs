// Drives the served browser pages in headless Chromium.
//
//   node lanthe_browser.mjs SERVER_URL SCREENSHOT_DIR [--apikey KEY]
//   node lanthe_browser.mjs --mock SCREENSHOT_DIR       (runs against mock_server.mjs)
//
// The server should have save slots on (--savedatafile) and, for the shared
// story check, --multiplayer. Checks: the page loads with no console errors and
// asks for nothing outside the server; a chat message gets an answer streamed in
// pieces; Stop aborts the running generation by its own key; a chat saved to a
// remote slot comes back after a reset; two browsers share a story; the docs,
// image and no-script pages load cleanly and fit a phone's width. Screenshots at phone and desktop width go to
// SCREENSHOT_DIR. Ends with a "N passed, N failed" line; exit status 1 on failure.
import fs from 'node:fs';
import path from 'node:path';
import { check, launchChromium, makeSteps, openWatchedPage } from './chromium.mjs';

const args = process.argv.slice(2);
const useMock = args[0] === '--mock';
let baseUrl = useMock ? null : args[0];
const shotDir = args[1];
const keyIdx = args.indexOf('--apikey');
const apiKey = keyIdx >= 0 ? args[keyIdx + 1] : '';
if ((!useMock && !baseUrl) || !shotDir) {
  console.error('usage: node lanthe_browser.mjs SERVER_URL|--mock SCREENSHOT_DIR [--apikey KEY]');
  process.exit(2);
}
fs.mkdirSync(shotDir, { recursive: true });

let mock = null;
let startMockServer = null;
if (useMock) {
  startMockServer = (await import('./mock_server.mjs')).startMock;
  mock = await startMockServer({ delay: 40 });
  baseUrl = mock.url;
}
baseUrl = baseUrl.replace(/\/+$/, '');
const origin = new URL(baseUrl).origin;

const { context, close: closeBrowser } = await launchChromium('lanthe');

const pageProblems = new WeakMap();
// Leave no dialog open over the page, so that one failure does not fail the steps after it.
const { step, finish } = makeSteps(async () => {
  for (const p of context.pages()) await p.evaluate(() => document.querySelectorAll('dialog[open]').forEach((d) => d.close())).catch(() => {});
});

// A page that records console errors, uncaught exceptions and any request that
// leaves the server (the pages must be self-contained), and accepts confirms.
async function openPage(viewport) {
  const { page, problems } = await openWatchedPage(context, origin, viewport);
  pageProblems.set(page, problems);
  return page;
}
function problemsOf(page) { return pageProblems.get(page) || []; }

async function waitIdle(page, timeout = 30000) {
  await page.locator('#send-btn').waitFor({ state: 'visible', timeout });
}
async function assistantText(page) {
  return page.locator('#chat-log .msg.assistant .msg-text').last().innerText();
}
async function setSetting(page, id, value) {
  await page.click('#settings-btn');
  await page.fill('#' + id, String(value));
  await page.click('#settings-dialog button[type=submit].primary');
}

const page = await openPage();
// Every generation request the page sends, newest last.
const genBodies = [];
const abortBodies = [];
page.on('request', (r) => {
  if (r.method() !== 'POST') return;
  const u = r.url();
  try {
    if (u.endsWith('/api/extra/generate/stream') || u.endsWith('/api/v1/generate')) genBodies.push(JSON.parse(r.postData() || '{}'));
    if (u.endsWith('/api/extra/abort')) abortBodies.push(JSON.parse(r.postData() || '{}'));
  } catch { /* not JSON: ignored */ }
});

await step('client page loads with the no-script notice and no errors', async () => {
  const resp = await page.goto(baseUrl + '/');
  check(resp && resp.status() === 200, 'GET / answered ' + (resp && resp.status()));
  const html = await resp.text();
  check(/<noscript>[^]*Sorry, QuessaAI Lite requires Javascript to function\.[^]*<\/noscript>/.test(html), 'no-script sentence missing from a noscript element');
  await page.waitForFunction(() => !/Connecting/.test(document.getElementById('status').textContent), null, { timeout: 15000 });
  if (apiKey) {
    await page.click('#settings-btn');
    await page.fill('#set-apikey', apiKey);
    await page.click('#settings-dialog button[type=submit].primary');
    await page.waitForFunction(() => /Ready/.test(document.getElementById('status').textContent), null, { timeout: 15000 });
  }
  const status = await page.locator('#status').innerText();
  check(!(await page.locator('#status.error').count()), 'status shows an error: ' + status);
  check(!/offline|connecting/i.test(await page.locator('#model-name').innerText()), 'model name not shown');
  check(problemsOf(page).length === 0, problemsOf(page).join('; '));
});

await step('a chat message is answered with text streamed in pieces', async () => {
  await setSetting(page, 'set-max_length', 24);
  // Record every distinct state of the newest answer while it streams.
  await page.evaluate(() => {
    window.__pieces = [];
    const log = document.getElementById('chat-log');
    new MutationObserver(() => {
      const all = log.querySelectorAll('.msg.assistant.streaming .msg-text');
      const t = all.length ? all[all.length - 1].textContent : '';
      if (t && window.__pieces[window.__pieces.length - 1] !== t) window.__pieces.push(t);
    }).observe(log, { subtree: true, childList: true, characterData: true });
  });
  await page.fill('#msg-input', 'Hello there, lantern keeper');
  await page.press('#msg-input', 'Enter');
  await page.locator('#stop-btn').waitFor({ state: 'visible', timeout: 5000 });
  await waitIdle(page);
  const pieces = await page.evaluate(() => window.__pieces);
  const final = await assistantText(page);
  check(final.trim().length > 0, 'no answer text');
  check(pieces.length >= 2, 'answer arrived in ' + pieces.length + ' piece(s), expected several');
  for (let i = 1; i < pieces.length; i++) check(pieces[i].startsWith(pieces[i - 1]), 'streamed text did not grow monotonically');
  check(final.startsWith(pieces[pieces.length - 1].trim().slice(0, 10)), 'final text differs from the streamed text');
  const user = await page.locator('#chat-log .msg.user .msg-text').last().innerText();
  check(user === 'Hello there, lantern keeper', 'user message shown as ' + JSON.stringify(user));
  const body = genBodies[genBodies.length - 1];
  check(body && typeof body.genkey === 'string' && body.genkey.length >= 8, 'request carried no generation key');
  check(body.max_length === 24, 'max_length setting not used: ' + body.max_length);
  check(((body.memory || '') + body.prompt).includes('Hello there, lantern keeper'), 'prompt lacks the message');
  check(problemsOf(page).length === 0, problemsOf(page).join('; '));
});

await step('Stop aborts the running generation by its own key', async () => {
  await setSetting(page, 'set-max_length', 400);
  const before = genBodies.length;
  await page.fill('#msg-input', 'Tell me a very long story');
  await page.press('#msg-input', 'Enter');
  await page.waitForFunction(() => {
    const all = document.querySelectorAll('#chat-log .msg.assistant.streaming .msg-text');
    return all.length && all[all.length - 1].textContent.length > 0;
  }, null, { timeout: 15000 }).catch(() => { throw new Error('no streamed text before the generation ended (the server generates too fast to test Stop)'); });
  const started = Date.now();
  const abortAnswer = page.waitForResponse((r) => r.url().endsWith('/api/extra/abort'), { timeout: 5000 });
  await page.click('#stop-btn');
  const ans = await (await abortAnswer).json();
  await waitIdle(page, 10000);
  const elapsed = Date.now() - started;
  const key = genBodies[before] && genBodies[before].genkey;
  check(abortBodies.length && abortBodies[abortBodies.length - 1].genkey === key, 'abort sent key ' + JSON.stringify(abortBodies.at(-1)) + ', generation had ' + key);
  check(ans.success === 'true' && ans.done === 'true', 'abort answered ' + JSON.stringify(ans));
  check(/Stopped/.test(await page.locator('#status').innerText()), 'status does not say Stopped');
  check(elapsed < 8000, 'generation went on ' + elapsed + ' ms after Stop');
  if (mock) check(mock.state.abortKeys.at(-1) === key, 'mock saw abort key ' + mock.state.abortKeys.at(-1));
  check(problemsOf(page).length === 0, problemsOf(page).join('; '));
});

await step('a chat saved to a remote slot loads back after a reset', async () => {
  await setSetting(page, 'set-max_length', 24);
  const transcript = await page.locator('#chat-log').innerText();
  await page.click('#saves-btn');
  check(await page.locator('#slots-box').isVisible(), 'no save slots shown (start the server with a save data file)');
  const row = page.locator('#slot-list .slot-row[data-slot="3"]');
  await row.waitFor({ timeout: 5000 });
  await page.fill('#save-title', 'Browser test save');
  await row.locator('.slot-save').click();
  await page.waitForFunction(() => {
    const t = document.querySelector('#slot-list .slot-row[data-slot="3"] .slot-title');
    return t && t.textContent === 'Browser test save';
  }, null, { timeout: 5000 });
  await page.click('#saves-dialog .dlg-head button');
  await page.click('#new-btn');
  check((await page.locator('#chat-log .msg').count()) === 0, 'New did not clear the chat');
  await page.click('#saves-btn');
  await page.locator('#slot-list .slot-row[data-slot="3"] .slot-load').click();
  await page.locator('#saves-dialog').waitFor({ state: 'hidden', timeout: 5000 });
  check((await page.locator('#chat-log').innerText()) === transcript, 'loaded chat differs from the saved one');
  // Clearing the slot empties it on the server.
  await page.click('#saves-btn');
  await page.locator('#slot-list .slot-row[data-slot="3"] .slot-clear').click();
  await page.waitForFunction(() => {
    const t = document.querySelector('#slot-list .slot-row[data-slot="3"] .slot-title');
    return t && t.classList.contains('empty');
  }, null, { timeout: 5000 });
  await page.click('#saves-dialog .dlg-head button');
  check(problemsOf(page).length === 0, problemsOf(page).join('; '));
});

await step('story mode continues the written text', async () => {
  await page.click('#mode-story');
  await page.fill('#story-text', 'Once upon a time');
  await page.click('#gen-btn');
  await page.locator('#gen-btn').waitFor({ state: 'visible', timeout: 30000 });
  const story = await page.locator('#story-text').inputValue();
  check(story.startsWith('Once upon a time') && story.length > 'Once upon a time'.length, 'story not continued: ' + JSON.stringify(story));
  const body = genBodies[genBodies.length - 1];
  check(body.prompt === 'Once upon a time', 'story prompt was ' + JSON.stringify(body.prompt));
  await page.click('#undo-btn');
  check((await page.locator('#story-text').inputValue()) === 'Once upon a time', 'Undo did not restore the text');
  await page.click('#mode-chat');
});

await step('with streaming off the answer comes whole from /api/v1/generate', async () => {
  await page.click('#settings-btn');
  await page.uncheck('#set-stream');
  await page.click('#settings-dialog button[type=submit].primary');
  const req = page.waitForRequest((r) => r.method() === 'POST' && /\/api\/(v1\/generate|extra\/generate\/stream)$/.test(r.url()), { timeout: 5000 });
  await page.fill('#msg-input', 'Answer in one go');
  await page.press('#msg-input', 'Enter');
  check((await req).url().endsWith('/api/v1/generate'), 'request went to ' + (await req).url());
  await waitIdle(page);
  check((await assistantText(page)).trim().length > 0, 'no answer text');
  await page.click('#settings-btn');
  await page.check('#set-stream');
  await page.click('#settings-dialog button[type=submit].primary');
});

if (mock) {
  await step('a protected server asks for the key and answers once it is given', async () => {
    const locked = await startMockServer({ password: 'sekrit', delay: 5 });
    const p = await openPage();
    const lockedOrigin = new URL(locked.url).origin;
    await p.unroute('**/*');
    await p.route('**/*', (route) => (route.request().url().startsWith(lockedOrigin) || route.request().url().startsWith('data:') ? route.continue() : route.abort()));
    await p.goto(locked.url + '/');
    await p.waitForFunction(() => /API key/.test(document.getElementById('status').textContent), null, { timeout: 10000 });
    await p.fill('#msg-input', 'let me in');
    await p.press('#msg-input', 'Enter');
    await p.waitForFunction(() => /needs an API key/.test(document.getElementById('status').textContent), null, { timeout: 10000 });
    await p.click('#settings-btn');
    await p.fill('#set-apikey', 'sekrit');
    await p.click('#settings-dialog button[type=submit].primary');
    const req = p.waitForRequest((r) => r.url().endsWith('/api/extra/generate/stream'), { timeout: 5000 });
    await p.fill('#msg-input', 'let me in');
    await p.press('#msg-input', 'Enter');
    check((await req).headers()['authorization'] === 'Bearer sekrit', 'key not sent as a bearer token');
    await p.locator('#send-btn').waitFor({ state: 'visible', timeout: 10000 });
    check((await p.locator('#chat-log .msg.assistant .msg-text').last().innerText()).trim().length > 0, 'no answer with the key');
    check(problemsOf(p).filter((x) => !/401/.test(x)).length === 0, problemsOf(p).join('; '));
    await p.close();
    await locked.close();
  });
}

await step('screenshots at desktop and phone width', async () => {
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.screenshot({ path: path.join(shotDir, 'lanthe-desktop.png') });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: path.join(shotDir, 'lanthe-phone.png') });
  // On a phone nothing may stick out sideways.
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(overflow <= 0, 'page is ' + overflow + ' px wider than a phone screen');
  await page.click('#settings-btn');
  await page.screenshot({ path: path.join(shotDir, 'lanthe-phone-settings.png') });
  await page.keyboard.press('Escape');
  await page.setViewportSize({ width: 1280, height: 800 });
});

const caps = await page.evaluate(async () => (await fetch('/api/extra/version')).json());
if (caps.multiplayer) {
  await step('two browsers share one story', async () => {
    const other = await openPage();
    await other.goto(baseUrl + '/');
    await other.waitForFunction(() => /Ready/.test(document.getElementById('status').textContent), null, { timeout: 15000 });
    await page.click('#new-btn');
    await page.click('#mp-btn');
    await page.waitForFunction(() => /turn/.test(document.getElementById('mp-status').textContent), null, { timeout: 5000 });
    await other.click('#mp-btn');
    await other.waitForFunction(() => /turn/.test(document.getElementById('mp-status').textContent), null, { timeout: 5000 });
    await page.fill('#msg-input', 'Shared hello');
    await page.press('#msg-input', 'Enter');
    await waitIdle(page);
    await other.waitForFunction(() => /Shared hello/.test(document.getElementById('chat-log').textContent), null, { timeout: 10000 });
    const answer = await assistantText(page);
    await other.waitForFunction((a) => {
      const all = document.querySelectorAll('#chat-log .msg.assistant .msg-text');
      return all.length && all[all.length - 1].textContent === a;
    }, answer, { timeout: 10000 });
    await page.click('#mp-btn');
    await other.click('#mp-btn');
    check(problemsOf(other).length === 0, problemsOf(other).join('; '));
    await other.close();
  });
} else {
  console.log('skip two browsers share one story (server has no shared story)');
}

// The documentation and image pages: clean load, no sideways overflow on a phone,
// plus what each is for.
async function otherPage(route, name, fn) {
  await step('page ' + route + ' loads cleanly and works', async () => {
    const p = await openPage({ width: 1280, height: 800 });
    const resp = await p.goto(baseUrl + route);
    check(resp && resp.status() === 200, route + ' answered ' + (resp && resp.status()));
    check(/<!DOCTYPE html>/i.test(await resp.text()), route + ' is not the page (fallback text served?)');
    await fn(p);
    await p.screenshot({ path: path.join(shotDir, name + '-desktop.png') });
    await p.setViewportSize({ width: 390, height: 844 });
    await p.screenshot({ path: path.join(shotDir, name + '-phone.png') });
    const overflow = await p.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    check(overflow <= 0, route + ' is ' + overflow + ' px wider than a phone screen');
    check(problemsOf(p).length === 0, problemsOf(p).join('; '));
    await p.close();
  });
}

await otherPage('/api?json=' + encodeURIComponent('{"prompt": "from the link"}'), 'docs', async (p) => {
  const text = await p.locator('main').innerText();
  for (const r of ['/api/extra/generate/stream', '/v1/chat/completions', '/api/chat', '/sdapi/v1/txt2img', '/prompt',
    '/api/extra/data/save', '/api/extra/multiplayer/setstory', '/api/admin/reload_config', '/tts_to_audio', '/v1/embeddings',
    '/api/ps', '/api/show', '/api/embed', '/metrics', '/health']) {
    check(text.includes(r), 'documentation lacks ' + r);
  }
  check(!/never streamed/.test(text), 'documentation still says the Ollama routes are never streamed');
  check((await p.locator('#try-body').inputValue()).includes('from the link'), '?json= body not put into the request box');
  await p.fill('#filter', 'multiplayer');
  const shown = await p.locator('.route:not(.hidden)').count();
  check(shown === 3, 'filter "multiplayer" shows ' + shown + ' routes');
  // A section title shows that section whole, though most of its routes do not name it.
  await p.fill('#filter', 'Ollama');
  const ollama = await p.locator('#ollama .route').count();
  const ollamaShown = await p.locator('#ollama .route:not(.hidden)').count();
  check(ollama > 1 && ollamaShown === ollama, 'filter "Ollama" shows ' + ollamaShown + ' of the ' + ollama + ' Ollama routes');
  check(await p.locator('#images').isHidden(), 'filter "Ollama" leaves the image section shown');
  await p.fill('#filter', '');
  await p.fill('#try-path', '/api/extra/version');
  await p.selectOption('#try-method', 'GET');
  await p.click('#try-send');
  await p.waitForFunction(() => /Status 200/.test(document.getElementById('try-status').textContent), null, { timeout: 5000 });
  check((await p.locator('#try-out').innerText()).includes('"result"'), 'try box shows no answer');
});

await otherPage('/sdui', 'sdui', async (p) => {
  if (!caps.txt2img) {
    await p.waitForFunction(() => /no image model/.test(document.getElementById('status').textContent), null, { timeout: 5000 });
    return;
  }
  const body = p.waitForRequest((r) => r.url().endsWith('/sdapi/v1/txt2img'), { timeout: 5000 });
  await p.fill('#prompt', 'a lighthouse at dusk');
  await p.fill('#seed', '77');
  await p.click('#go');
  const sent = JSON.parse((await body).postData());
  check(sent.prompt === 'a lighthouse at dusk' && sent.seed === 77 && sent.width === 512 && sent.steps === 20, 'image request was ' + JSON.stringify(sent));
  await p.locator('#output').waitFor({ state: 'visible', timeout: 120000 });
  check((await p.locator('#gallery button').count()) === 1, 'result not added to the gallery');
});

if (!useMock) {
  // The no-script client: its text box stays inside a phone's width.
  await otherPage('/noscript', 'noscript', async (p) => {
    check((await p.locator('textarea[name=prompt]').count()) === 1, 'no prompt box');
  });
}

await closeBrowser();
if (mock) await mock.close();
finish();
