// Drives the client page's richer features in headless Chromium.
//
//   node lanthe_features.mjs SERVER_URL SCREENSHOT_DIR [--image-tokens N] [--audio-tokens N]
//   node lanthe_features.mjs --mock SCREENSHOT_DIR      (runs against mock_server.mjs)
//
// With OBX_ENGINE_SCRIPT naming the script file of the scriptable engine (or
// with the mock), the test chooses the model's replies. Checks, each where the
// server has what it needs: conversations kept in the browser survive a
// reload, can be searched and renamed; an edited question makes a branch and
// switching back restores the first answer, a regenerated answer is kept as an
// alternative; a Markdown answer renders its table, highlighted code, maths and
// folded reasoning, finished blocks are never laid out again while it streams,
// and the code's copy button copies; text files are inlined with their name and
// oversized files refused; a conversation keeps its own system prompt and
// settings; an attached PNG reaches the server as an image and
// the prompt grows by the projector's N tokens, and with a projector that hears, an
// attached WAV goes as the request's audio and the prompt grows by its tokens; a recording from the microphone
// and an attached audio file are transcribed into the message box; read-aloud fetches a WAV; /draw gives an
// image message; the demo model gets a first-run hint; the server panel tells
// what is loaded. Screenshots at desktop and phone size, light and dark, go to
// SCREENSHOT_DIR. Ends with a "N passed, N failed" line; exit status 1 on failure.
import fs from 'node:fs';
import path from 'node:path';
import { check, launchChromium, makeSteps, openWatchedPage } from './chromium.mjs';

const args = process.argv.slice(2);
const useMock = args[0] === '--mock';
let baseUrl = useMock ? null : args[0];
const shotDir = args[1];
const tokIdx = args.indexOf('--image-tokens');
const imageTokens = tokIdx >= 0 ? Number(args[tokIdx + 1]) : 0;
const audioIdx = args.indexOf('--audio-tokens');
const audioTokens = audioIdx >= 0 ? Number(args[audioIdx + 1]) : 0;
const scriptFile = process.env.OBX_ENGINE_SCRIPT || '';
if ((!useMock && !baseUrl) || !shotDir) {
  console.error('usage: node lanthe_features.mjs SERVER_URL|--mock SCREENSHOT_DIR [--image-tokens N] [--audio-tokens N]');
  process.exit(2);
}
fs.mkdirSync(shotDir, { recursive: true });

let mock = null;
if (useMock) {
  mock = await (await import('./mock_server.mjs')).startMock({ delay: 25 });
  baseUrl = mock.url;
}
baseUrl = baseUrl.replace(/\/+$/, '');
const origin = new URL(baseUrl).origin;

// The model's next reply: queued at the mock, or written into the engine's script.
const canChooseReplies = !!mock || !!scriptFile;
function setScript(change) {
  const script = JSON.parse(fs.readFileSync(scriptFile, 'utf8'));
  change(script);
  fs.writeFileSync(scriptFile + '.tmp', JSON.stringify(script));
  fs.renameSync(scriptFile + '.tmp', scriptFile);
}
// (The program reads a stream's first pieces a third of a second after it
// starts: a reply that must be seen streaming takes `pieceMs` per piece.)
function setReply(text, pieceMs = 25) {
  if (mock) { mock.state.replies.push(text); return; }
  setScript((s) => { s.generate = { pieces: text.match(/[^]{1,6}/g), delay_ms: pieceMs }; });
}

// A short WAV: 0.4 s of a 440 Hz tone, 16 kHz mono.
function makeWav() {
  const rate = 16000, n = 6400;
  const b = Buffer.alloc(44 + n * 2);
  b.write('RIFF', 0); b.writeUInt32LE(36 + n * 2, 4); b.write('WAVEfmt ', 8); b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(rate, 24); b.writeUInt32LE(rate * 2, 28);
  b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34); b.write('data', 36); b.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(8000 * Math.sin(2 * Math.PI * 440 * i / rate)), 44 + i * 2);
  return b;
}
const wav = makeWav();

const { context, close: closeBrowser } = await launchChromium('lanthe-features');
await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
let promptAnswer = 'Renamed chat';
const { page, problems } = await openWatchedPage(context, origin, { width: 1280, height: 800 }, () => promptAnswer);
const { step, finish } = makeSteps(async () => {
  await page.evaluate(() => document.querySelectorAll('dialog[open]').forEach((d) => d.close())).catch(() => {});
});

// The microphone: a recorder that hands over the WAV above as its recording.
// Blobs the page turns into URLs (the speech it plays) are kept for a look.
await page.addInitScript((b64) => {
  const toUrl = URL.createObjectURL;
  URL.createObjectURL = (blob) => { window.__lastBlob = blob; return toUrl(blob); };
  navigator.mediaDevices.getUserMedia = async () => new MediaStream();
  window.MediaRecorder = class {
    constructor() { this.listeners = {}; this.mimeType = 'audio/wav'; this.state = 'inactive'; }
    addEventListener(type, fn) { (this.listeners[type] ||= []).push(fn); }
    start() { this.state = 'recording'; }
    stop() {
      this.state = 'inactive';
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      for (const fn of this.listeners.dataavailable || []) fn({ data: new Blob([bytes], { type: 'audio/wav' }) });
      for (const fn of this.listeners.stop || []) fn({});
    }
  };
}, wav.toString('base64'));

const genBodies = [];
page.on('request', (r) => {
  if (r.method() === 'POST' && /\/api\/(extra\/generate\/stream|v1\/generate)$/.test(r.url())) {
    try { genBodies.push(JSON.parse(r.postData() || '{}')); } catch { /* not JSON */ }
  }
});

const waitIdle = (timeout = 60000) => page.locator('#send-btn').waitFor({ state: 'visible', timeout });
const lastAssistant = () => page.locator('#chat-log .msg.assistant .msg-text').last();
// Waits until a generation request beyond the first `before` was sent and the page is idle again.
async function generated(before) {
  for (const end = Date.now() + 10000; genBodies.length <= before;) {
    check(Date.now() < end, 'no generation request was sent');
    await new Promise((r) => setTimeout(r, 50));
  }
  await waitIdle();
}
async function send(text) {
  const before = genBodies.length;
  await page.fill('#msg-input', text);
  await page.press('#msg-input', 'Enter');
  await generated(before);
}
async function settingsChange(fn) {
  await page.click('#settings-btn');
  await fn();
  await page.click('#settings-dialog button[type=submit].primary');
}
async function newChat() {
  await page.click('#conv-new');
  await page.waitForFunction(() => !document.querySelector('#chat-log .msg'), null, { timeout: 5000 });
}

let caps = {};
await step('the page loads, connects and opens an empty conversation', async () => {
  const resp = await page.goto(baseUrl + '/');
  check(resp && resp.status() === 200, 'GET / answered ' + (resp && resp.status()));
  await page.waitForFunction(() => /Ready/.test(document.getElementById('status').textContent), null, { timeout: 15000 });
  caps = await page.evaluate(async () => (await fetch('/api/extra/version')).json());
  await page.locator('#conv-list li[data-id].active').waitFor({ timeout: 5000 });
  check(await page.locator('#demo-hint').isHidden(), 'the demo model hint shows for another model');
  await settingsChange(() => page.fill('#set-max_length', '16'));
  check(problems.length === 0, problems.join('; '));
});

if (canChooseReplies) {
  await step('two conversations are kept in the browser, survive a reload, and can be searched and renamed', async () => {
    setReply('Lighthouses guide ships.');
    await send('First conversation about lighthouses');
    await newChat();
    setReply('Rivers run to the sea.');
    await send('Second conversation about rivers');
    await page.reload();
    await page.waitForFunction(() => /Ready/.test(document.getElementById('status').textContent), null, { timeout: 15000 });
    const titles = await page.locator('#conv-list li[data-id] .conv-open').allInnerTexts();
    check(titles.some((t) => t.includes('First conversation about lighthouses')) && titles.some((t) => t.includes('Second conversation about rivers')),
      'listed after a reload: ' + JSON.stringify(titles));
    check((await page.locator('#chat-log .msg.user .msg-text').last().innerText()) === 'Second conversation about rivers', 'the last conversation was not reopened');
    await page.locator('#conv-list li[data-id] .conv-open', { hasText: 'lighthouses' }).click();
    await page.waitForFunction(() => /Lighthouses guide ships\./.test(document.getElementById('chat-log').textContent), null, { timeout: 5000 });
    check((await page.locator('#chat-log .msg.user .msg-text').first().innerText()) === 'First conversation about lighthouses', 'first conversation not restored');
    // Ctrl+K goes to the search box, which filters by what was said.
    await page.locator('#chat-log').click();
    await page.keyboard.press('Control+k');
    check(await page.evaluate(() => document.activeElement.id) === 'conv-search', 'Ctrl+K did not focus the search');
    await page.keyboard.type('run to the sea');
    await page.waitForFunction(() => document.querySelectorAll('#conv-list li[data-id]').length === 1, null, { timeout: 5000 });
    check((await page.locator('#conv-list li[data-id]').innerText()).includes('rivers'), 'search found the wrong conversation');
    await page.fill('#conv-search', '');
    await page.locator('#conv-list li[data-id]', { hasText: 'lighthouses' }).locator('.conv-rename').click();
    await page.locator('#conv-list li[data-id]', { hasText: 'Renamed chat' }).waitFor({ timeout: 5000 });
    await page.reload();
    await page.locator('#conv-list li[data-id]', { hasText: 'Renamed chat' }).waitFor({ timeout: 10000 });
    check(problems.length === 0, problems.join('; '));
  });

  await step('an edited question makes a branch, switching back restores the first answer; a retry keeps both answers', async () => {
    await newChat();
    setReply('The sea is wide and salty.');
    await send('Tell me about the sea');
    const first = await lastAssistant().innerText();
    check(first.includes('The sea is wide'), 'first answer was ' + JSON.stringify(first));
    setReply('Mountains are tall.');
    await page.locator('#chat-log .msg.user').first().getByRole('button', { name: /^Edit/ }).click();
    await page.fill('#chat-log .msg.user textarea', 'Tell me about mountains');
    let before = genBodies.length;
    await page.click('#chat-log .msg.user .resend-btn');
    await generated(before);
    check((await lastAssistant().innerText()).includes('Mountains are tall.'), 'the edited question was not answered');
    const prompt = genBodies.at(-1).prompt;
    check(prompt.includes('Tell me about mountains') && !prompt.includes('the sea'), 'the branch prompt still holds the old question: ' + prompt);
    check((await page.locator('#chat-log .msg.user .branch-pos').innerText()) === '2/2', 'no 2/2 marker on the edited question');
    await page.click('#chat-log .msg.user .branch-prev');
    check((await page.locator('#chat-log .msg.user .msg-text').innerText()) === 'Tell me about the sea', 'switching back did not show the first question');
    check((await lastAssistant().innerText()) === first, 'switching back did not restore the first answer');
    setReply('The sea, once more.');
    before = genBodies.length;
    await page.locator('#chat-log .msg.assistant').last().getByRole('button', { name: /^Generate this answer again/ }).click();
    await generated(before);
    check((await lastAssistant().innerText()).includes('The sea, once more.'), 'the retry was not shown');
    check((await page.locator('#chat-log .msg.assistant .branch-pos').innerText()) === '2/2', 'the retry is not an alternative');
    await page.click('#chat-log .msg.assistant .branch-prev');
    check((await lastAssistant().innerText()) === first, 'the first answer is not kept beside the retry');
    // The tree survives a reload.
    await page.reload();
    await page.waitForFunction(() => /Ready/.test(document.getElementById('status').textContent), null, { timeout: 15000 });
    check((await lastAssistant().innerText()) === first && (await page.locator('#chat-log .msg.assistant .branch-pos').innerText()) === '1/2', 'branches lost on reload');
    check(problems.length === 0, problems.join('; '));
  });

  await step('a Markdown answer renders table, code, maths and folded thinking without relaying finished blocks; copy copies', async () => {
    await newChat();
    const code = 'def area(r):\n    return 3.14 * r * r';
    setReply('<think>The user wants a table.</think>Here is **the table**:\n\n| Name | Size |\n|---|---|\n| Ant | 1 |\n| Bee | 2 |\n\n```python\n' + code +
      '\n```\n\nThe area is $\\pi r^2$, and a [link](https://example.invalid/x).\n\nDone.', 100);
    await page.evaluate(() => {
      window.__relaid = 0; window.__thinkingSeen = false;
      new MutationObserver((list) => {
        for (const m of list) {
          if (m.target.classList && m.target.classList.contains('md-done') && m.removedNodes.length) window.__relaid++;
        }
        const s = document.querySelector('.msg.streaming details.think summary');
        if (s && s.textContent === 'thinking…') window.__thinkingSeen = true;
      }).observe(document.getElementById('chat-log'), { subtree: true, childList: true, characterData: true });
    });
    await send('Show me a table');
    const msg = page.locator('#chat-log .msg.assistant').last();
    check(await page.evaluate(() => window.__thinkingSeen), 'no "thinking…" header while the reasoning streamed');
    check(await page.evaluate(() => window.__relaid) === 0, 'finished blocks were laid out again while streaming');
    check((await msg.locator('table tbody tr').count()) === 2 && (await msg.locator('table th').first().innerText()) === 'Name', 'table not rendered');
    check((await msg.locator('strong').innerText()) === 'the table', 'bold not rendered');
    check((await msg.locator('.code-block code.language-python .hljs-keyword').first().innerText()) === 'def', 'code not highlighted');
    check((await msg.locator('math').count()) >= 1, 'maths not rendered');
    check((await msg.locator('a[href="https://example.invalid/x"][target=_blank]').count()) === 1, 'link not rendered to open apart');
    const think = msg.locator('details.think');
    check(!(await think.evaluate((d) => d.open)) && (await think.locator('summary').innerText()) === 'thinking', 'reasoning not folded under "thinking"');
    check(!(await msg.locator('.md-done').innerText()).includes('The user wants a table'), 'reasoning shown in the answer');
    await msg.locator('.copy-btn').click();
    await page.waitForFunction(() => /Copied/.test(document.getElementById('status').textContent), null, { timeout: 5000 });
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    check(copied === code, 'copied ' + JSON.stringify(copied));
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: path.join(shotDir, 'features-markdown-' + scheme + '.png') });
    }
    await page.emulateMedia({ colorScheme: null });
    check(problems.length === 0, problems.join('; '));
  });
} else {
  console.log('skip conversations, branches and Markdown (the replies cannot be chosen here)');
}

await step('a text file is inlined with its name; oversized files and unusable kinds are refused with the reason', async () => {
  await newChat();
  await page.setInputFiles('#attach-file', { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('Buy milk.\nCall Ana.') });
  await page.locator('#attach-list .attach-item', { hasText: 'notes.txt' }).waitFor({ timeout: 5000 });
  await page.setInputFiles('#attach-file', { name: 'huge.txt', mimeType: 'text/plain', buffer: Buffer.alloc(600 * 1024, 'a') });
  await page.waitForFunction(() => /huge\.txt is too large/.test(document.getElementById('status').textContent), null, { timeout: 5000 });
  check((await page.locator('#attach-list .attach-item').count()) === 1, 'the oversized file was kept');
  if (!caps.vision) {
    check(/no vision model/.test(await page.locator('#attach-btn').getAttribute('title')), 'the attach button does not say why images are off');
    await page.setInputFiles('#attach-file', { name: 'pic.png', mimeType: 'image/png', buffer: Buffer.from('89504e47', 'hex') });
    await page.waitForFunction(() => /cannot see images/.test(document.getElementById('status').textContent), null, { timeout: 5000 });
  }
  if (canChooseReplies) setReply('Noted.');
  await send('Summarise my notes');
  const prompt = genBodies.at(-1).prompt;
  check(prompt.includes('Summarise my notes') && prompt.includes('[File: notes.txt]\nBuy milk.\nCall Ana.'), 'file not inlined: ' + prompt);
  check(!genBodies.at(-1).images, 'images sent though none was attached');
  check((await page.locator('#chat-log .msg.user .file-chip').innerText()) === 'notes.txt', 'no file chip on the message');
  check((await page.locator('#attach-list .attach-item').count()) === 0, 'attachments not cleared after sending');
  check(problems.length === 0, problems.join('; '));
});

await step('a conversation keeps its own system prompt and generation settings', async () => {
  await newChat();
  await settingsChange(async () => {
    await page.check('#set-conv-own');
    await page.fill('#set-max_length', '33');
    await page.fill('#set-system', 'Speak like a pirate.');
  });
  if (canChooseReplies) setReply('Arr.');
  await send('Ahoy');
  let body = genBodies.at(-1);
  check(body.max_length === 33 && body.memory.includes('Speak like a pirate.'), 'own settings not used: ' + body.max_length + ', ' + body.memory);
  await newChat();
  await settingsChange(() => page.fill('#set-system', 'Be terse.'));
  if (canChooseReplies) setReply('Hi.');
  await send('Hello');
  body = genBodies.at(-1);
  check(body.max_length === 16 && body.memory.includes('Be terse.') && !body.memory.includes('pirate'), 'another conversation got ' + body.max_length + ', ' + body.memory);
  await page.locator('#conv-list li[data-id]', { hasText: 'Ahoy' }).locator('.conv-open').click();
  await page.waitForFunction(() => /Ahoy/.test(document.getElementById('chat-log').textContent), null, { timeout: 5000 });
  await page.click('#settings-btn');
  const shown = [await page.inputValue('#set-system'), await page.inputValue('#set-max_length'), await page.isChecked('#set-conv-own')];
  await page.click('#settings-dialog button[type=submit].primary');
  check(JSON.stringify(shown) === JSON.stringify(['Speak like a pirate.', '33', true]), 'reopened conversation shows ' + JSON.stringify(shown));
  check(problems.length === 0, problems.join('; '));
});

// The prompt size the server reported under the last answer (streaming off).
async function promptOf() {
  const stats = await page.locator('#chat-log .msg.assistant .msg-stats').last().innerText();
  const m = /prompt (\d+) tokens/.exec(stats);
  check(m, 'no prompt size under the answer: ' + JSON.stringify(stats));
  return Number(m[1]);
}

if (caps.vision && imageTokens > 0) {
  await step('an attached PNG reaches the server as an image and the prompt grows by the projector\'s tokens', async () => {
    await settingsChange(() => page.uncheck('#set-stream'));
    await newChat();
    await send('Describe:');
    const without = await promptOf();
    await newChat();
    const png = Buffer.from(process.env.OBX_PNG_B64 || '', 'base64');
    await page.setInputFiles('#attach-file', { name: 'square.png', mimeType: 'image/png', buffer: png });
    await page.locator('#attach-list .attach-item img').waitFor({ timeout: 5000 });
    await send('Describe:');
    const body = genBodies.at(-1);
    check(Array.isArray(body.images) && body.images[0] === png.toString('base64'), 'the PNG did not go as an image of the request');
    const withImage = await promptOf();
    check(withImage - without === imageTokens, 'prompt grew from ' + without + ' to ' + withImage + ' tokens, expected +' + imageTokens);
    check((await page.locator('#chat-log .msg.user .msg-images img').count()) === 1, 'no image preview in the message');
    await settingsChange(() => page.check('#set-stream'));
    check(problems.length === 0, problems.join('; '));
  });
}

if (caps.audio && audioTokens > 0) {
  await step('an attached WAV goes to a model that hears as the request\'s audio and the prompt grows by its tokens', async () => {
    await settingsChange(() => page.uncheck('#set-stream'));
    await newChat();
    await send('Listen:');
    const without = await promptOf();
    await newChat();
    await page.setInputFiles('#attach-file', { name: 'tone.wav', mimeType: 'audio/wav', buffer: wav });
    await page.locator('#attach-list .attach-item').waitFor({ timeout: 5000 });
    await send('Listen:');
    const body = genBodies.at(-1);
    check(Array.isArray(body.audio) && body.audio[0] === wav.toString('base64'), 'the WAV did not go as audio of the request');
    check(!body.images, 'the WAV went as an image');
    const withAudio = await promptOf();
    check(withAudio - without === audioTokens, 'prompt grew from ' + without + ' to ' + withAudio + ' tokens, expected +' + audioTokens);
    check((await page.locator('#chat-log .msg.user .msg-audio audio').count()) === 1, 'no player for the sound in the message');
    await settingsChange(() => page.check('#set-stream'));
    check(problems.length === 0, problems.join('; '));
  });
}

if (caps.transcribe) {
  await step('a recording from the microphone, and an audio file, are transcribed into the message box', async () => {
    const expected = process.env.OBX_TRANSCRIPT || '';
    await page.fill('#msg-input', '');
    const req = page.waitForRequest((r) => r.url().endsWith('/v1/audio/transcriptions'), { timeout: 10000 });
    await page.click('#mic-btn');
    check((await page.locator('#mic-btn').getAttribute('aria-pressed')) === 'true', 'the microphone button does not show recording');
    await page.click('#mic-btn');
    const sent = (await req).postDataBuffer();
    check(sent && sent.includes(wav.subarray(0, 64)) && /multipart\/form-data/.test((await req).headers()['content-type']), 'the recording was not uploaded as a file');
    await page.waitForFunction((t) => document.getElementById('msg-input').value === t, expected, { timeout: 15000 })
      .catch(async () => { throw new Error('message box holds ' + JSON.stringify(await page.inputValue('#msg-input'))); });
    // An attached audio file is transcribed too, its words added after what is typed.
    await page.fill('#msg-input', 'Note:');
    await page.setInputFiles('#attach-file', { name: 'memo.wav', mimeType: 'audio/wav', buffer: wav });
    await page.waitForFunction((t) => document.getElementById('msg-input').value === 'Note: ' + t, expected, { timeout: 15000 })
      .catch(async () => { throw new Error('after the audio file the box holds ' + JSON.stringify(await page.inputValue('#msg-input'))); });
    check((await page.locator('#attach-list .attach-item').count()) === 0, 'the audio file was kept as an attachment');
    await page.fill('#msg-input', '');
    check(problems.length === 0, problems.join('; '));
  });
}

if (caps.tts) {
  await step('read-aloud fetches a WAV of the answer in the chosen voice', async () => {
    if (scriptFile) setScript((s) => { s.tts = { status: 1, data: wav.toString('base64') }; });
    await settingsChange(() => page.selectOption('#set-voice', 'cheery'));
    const answer = page.locator('#chat-log .msg.assistant').last();
    const resp = page.waitForResponse((r) => r.url().endsWith('/v1/audio/speech'), { timeout: 20000 });
    await answer.locator('.speak-btn').click();
    const r = await resp;
    const body = JSON.parse(r.request().postData());
    check(body.voice === 'cheery' && body.input.length > 0 && !/<think>|\*\*/.test(body.input), 'speech request was ' + JSON.stringify(body));
    // What the page plays: the answer's bytes.
    await page.waitForFunction(() => /Reading aloud|would not play/.test(document.getElementById('status').textContent), null, { timeout: 10000 });
    const played = await page.evaluate(async () => {
      const b = window.__lastBlob;
      return b ? { type: b.type, size: b.size, head: new TextDecoder().decode((await b.arrayBuffer()).slice(0, 4)) } : null;
    });
    check(r.headers()['content-type'] === 'audio/wav' && played && played.head === 'RIFF' && played.size === Number(r.headers()['content-length']),
      'the page did not get the WAV: ' + r.headers()['content-type'] + ', ' + JSON.stringify(played));
    check(problems.length === 0, problems.join('; '));
  });
}

if (caps.txt2img) {
  await step('/draw gives an image message, which can be used in the chat', async () => {
    await settingsChange(async () => { await page.fill('#set-img_width', '64'); await page.fill('#set-img_height', '64'); await page.fill('#set-img_steps', '1'); });
    const req = page.waitForRequest((r) => r.url().endsWith('/sdapi/v1/txt2img'), { timeout: 10000 });
    await page.fill('#msg-input', '/draw a red lighthouse');
    await page.press('#msg-input', 'Enter');
    const body = JSON.parse((await req).postData());
    check(body.prompt === 'a red lighthouse' && body.width === 64 && body.height === 64 && body.steps === 1, 'image request was ' + JSON.stringify(body));
    const img = page.locator('#chat-log .msg.assistant .msg-images img').last();
    await img.waitFor({ timeout: 120000 });
    check(/^data:image\/png;base64,/.test(await img.getAttribute('src')), 'the image message holds no PNG');
    check(await img.evaluate((i) => i.complete && i.naturalWidth > 0), 'the image does not show');
    await page.locator('#chat-log .msg.assistant').last().locator('.use-btn').click();
    if (caps.vision) check((await page.locator('#attach-list .attach-item img').count()) === 1, 'the drawing was not attached');
    else await page.waitForFunction(() => /cannot see images/.test(document.getElementById('status').textContent), null, { timeout: 5000 });
    check(problems.length === 0, problems.join('; '));
  });
}

if (mock) {
  await step('the demo model gets a first-run hint, which stays away once dismissed', async () => {
    const demo = await (await import('./mock_server.mjs')).startMock({ delay: 5, model: 'ombrel/demo' });
    const { page: p, problems: pp } = await openWatchedPage(context, new URL(demo.url).origin);
    await p.goto(demo.url + '/');
    await p.locator('#demo-hint').waitFor({ state: 'visible', timeout: 10000 });
    check(/random/.test(await p.locator('#demo-hint').innerText()), 'the hint does not say the weights are random');
    await p.click('#demo-hint-close');
    await p.reload();
    await p.waitForFunction(() => /Ready/.test(document.getElementById('status').textContent), null, { timeout: 10000 });
    check(await p.locator('#demo-hint').isHidden(), 'the dismissed hint came back');
    check(pp.length === 0, pp.join('; '));
    await p.close();
    await demo.close();
  });
}

await step('the server panel tells what is loaded', async () => {
  await page.click('#server-btn');
  await page.locator('#server-info .info-grid').nth(1).waitFor({ timeout: 5000 });
  const text = await page.locator('#server-info').innerText();
  const model = await page.locator('#model-name').innerText();
  check(text.includes(model), 'panel lacks the model name');
  for (const [cap, label] of [['transcribe', 'Transcription'], ['tts', 'Speech'], ['txt2img', 'Images'], ['vision', 'Vision']]) {
    const on = await page.locator('#server-info dt', { hasText: new RegExp('^' + label + '$') }).locator('xpath=following-sibling::dd[1]').innerText();
    check(/not loaded/.test(on) === !caps[cap], label + ' shown as ' + JSON.stringify(on));
  }
  check(/Generations\s+text \d+/.test(text), 'no counters');
  await page.screenshot({ path: path.join(shotDir, 'features-server-panel.png') });
  await page.keyboard.press('Escape');
});

await step('screenshots at desktop and phone size, light and dark; nothing sticks out on a phone', async () => {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.screenshot({ path: path.join(shotDir, 'features-desktop-' + scheme + '.png') });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: path.join(shotDir, 'features-phone-' + scheme + '.png') });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    check(overflow <= 0, 'page is ' + overflow + ' px wider than a phone screen');
    await page.click('#side-btn');
    await page.screenshot({ path: path.join(shotDir, 'features-phone-list-' + scheme + '.png') });
    await page.click('#side-shade', { position: { x: 370, y: 400 } });
    check(await page.locator('#sidebar').isHidden(), 'the conversation list did not close on a phone');
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  check(problems.length === 0, problems.join('; '));
});

await closeBrowser();
if (mock) await mock.close();
finish();
