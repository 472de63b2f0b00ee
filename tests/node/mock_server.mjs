// A small stand-in for the Ombrel HTTP service, enough for the served pages:
// capabilities, model info, token counting, native generation (whole and
// streamed, with abort by generation key), save slots, the shared story, the
// preloaded story and the image route. Answers are shaped like the real ones.
// The client page is the built one (OBX_LANTHE_PAGE, else build/bin/lanthe.embd);
// a test may queue whole replies in state.replies, streamed a few characters at a time.
//
//   node mock_server.mjs [--port N] [--password KEY] [--delay MS] [--multiplayer] [--savedata]
//
// prints "mock listening on http://127.0.0.1:PORT" and serves until killed.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const pagesDir = path.resolve(here, '../../pages');
const clientPage = process.env.OBX_LANTHE_PAGE || path.resolve(here, '../../build/bin/lanthe.embd');
const NOSCRIPT_SENTENCE = 'Sorry, QuessaAI Lite requires Javascript to function.';
const NOSCRIPT_LINK = "<br>You can use <a class='color_blueurl' href='/noscript'>Ombrel NoScript mode</a> instead.";
const WORDS = ['the', 'quiet', 'river', 'carried', 'lanterns', 'past', 'sleeping', 'houses', 'while', 'owls', 'counted', 'stars'];
// One-pixel PNG, for the image route.
const PNG_1PX = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGNgYGAAAAAEAAH2FzhVAAAAAElFTkSuQmCC';

function readPage(name, insertLink) {
  try {
    let s = fs.readFileSync(name === 'lanthe.embd' ? clientPage : path.join(pagesDir, name), 'utf8');
    if (insertLink) s = s.split(NOSCRIPT_SENTENCE).join(NOSCRIPT_SENTENCE + NOSCRIPT_LINK);
    return s;
  } catch {
    return null;
  }
}

export function startMock(opts = {}) {
  const password = opts.password || '';
  const delay = opts.delay ?? 40;
  const state = {
    abortKeys: [],          // generation keys the abort route received
    generations: [],        // request bodies of every generation
    busy: false,
    currentKey: '',
    abortFlag: false,
    slots: opts.savedata === false ? null : {},
    mp: opts.multiplayer === false ? null : { data: null, format: '', major: 1, minor: 1, lastactive: {} },
    preload: opts.preload ?? null,
    replies: [],            // whole replies to give next, in order
    last: { tokens: 0 },
  };

  const send = (res, status, body, type = 'application/json') => {
    const buf = Buffer.from(typeof body === 'string' ? body : JSON.stringify(body), 'utf8');
    res.writeHead(status, {
      'content-length': buf.length, 'access-control-allow-origin': '*', 'cache-control': 'no-store',
      'content-type': type, connection: 'close',
    });
    res.end(buf);
  };
  const authed = (req) => {
    if (!password) return true;
    const h = req.headers.authorization || '';
    return h.startsWith('Bearer ') && h.slice(7).trim() === password;
  };
  const unauthorized = (res) => send(res, 401, { detail: { error: 'Unauthorized', msg: 'Authentication key is missing or invalid.', type: 'unauthorized' } });
  const idleFor = (sender) => {
    if (state.busy) return false;
    const now = Date.now() / 1000;
    for (const [who, t] of Object.entries(state.mp.lastactive)) if (who !== sender && now - t < 6) return false;
    return true;
  };

  // Produces the reply one word per token, honouring aborts.
  async function generate(body, onToken) {
    state.generations.push(body);
    state.busy = true;
    state.currentKey = body.genkey || '';
    state.abortFlag = false;
    const n = Math.max(1, Math.min(Number(body.max_length) || 100, 2048));
    const reply = state.replies.length ? state.replies.shift() : null;
    const pieces = reply !== null ? reply.match(/[^]{1,6}/g) || [] : null;
    let text = '';
    let reason = 'length';
    for (let i = 0; i < (pieces ? pieces.length : n); i++) {
      if (state.abortFlag) { reason = 'stop'; break; }
      await new Promise((r) => setTimeout(r, delay));
      const tok = pieces ? pieces[i] : (i === 0 ? 'Mock' : ' ' + WORDS[i % WORDS.length]);
      text += tok;
      if (onToken) await onToken(tok);
    }
    if (pieces && reason === 'length') reason = 'stop';
    state.last = { tokens: pieces ? pieces.length : text.split(' ').length };
    state.busy = false;
    return { text, reason };
  }

  const server = http.createServer(async (req, res) => {
    let raw = '';
    req.setEncoding('utf8');
    for await (const c of req) raw += c;
    let body = null;
    try { body = raw ? JSON.parse(raw) : null; } catch { body = null; }
    const p = req.url.replace(/\/+$/, '');
    const b = body && typeof body === 'object' ? body : {};

    if (req.method === 'GET') {
      if (p === '' || p.startsWith('/?')) {
        const page = readPage('lanthe.embd', true);
        return page ? send(res, 200, page, 'text/html') : send(res, 200, 'Embedded QuessaAI Lite is not found.', 'text/html');
      }
      if (p === '/api' || p === '/docs' || /^\/(api|docs)\/?\?json=/.test(p)) return send(res, 200, readPage('obx_docs.embd') || 'Ombrel API is running!', 'text/html');
      if (p.startsWith('/sdui')) return send(res, 200, readPage('obx_sdui.embd') || 'Ombrel API is running, but OBX SDUI is not loaded', 'text/html');
      if (p.endsWith('/manifest.json')) return send(res, 200, { name: 'QuessaAI Lite', short_name: 'QuessaAI Lite', start_url: './', display: 'standalone', icons: [] });
      if (p.endsWith('/api/extra/version')) {
        return send(res, 200, { result: 'Ombrel', version: '1.87.4', protected: !!password, llm: true, txt2img: true, vision: false, transcribe: false,
          multiplayer: !!state.mp, websearch: false, tts: false, embeddings: false, savedata: !!state.slots, admin: 0 });
      }
      if (p.endsWith('/api/v1/model')) return send(res, 200, { result: authed(req) ? (opts.model || 'mock/TinyMock-1B') : 'ombrel/protected-model' });
      if (p.endsWith('/api/extra/true_max_context_length')) return send(res, 200, { value: 2048 });
      if (p.endsWith('/api/v1/config/max_context_length')) return send(res, 200, { value: 2048 });
      if (p.endsWith('/api/v1/config/max_length')) return send(res, 200, { value: 400 });
      if (p === '/props') return send(res, 200, { chat_template: "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}", total_slots: 1, default_generation_settings: { n_ctx: 2048 }, modalities: { vision: false, audio: false } });
      if (p === '/api/extra/preloadstory') return send(res, 200, state.preload || {});
      if (p.endsWith('/api/extra/perf')) {
        return send(res, 200, { last_process: 2, last_eval: delay, last_token_count: state.last.tokens, total_gens: state.generations.length,
          total_img_gens: 0, total_tts_gens: 0, total_transcribe_gens: 0, queue: 0, idle: state.busy ? 0 : 1, uptime: process.uptime() });
      }
      if (p.endsWith('/sdapi/v1/sd-models')) return send(res, 200, [{ title: 'mock-sd', model_name: 'mock-sd', hash: '8888888888', sha256: '8'.repeat(64), filename: '/m/mock-sd.gguf', config: null }]);
      if (p.endsWith('/sdapi/v1/samplers')) return send(res, 200, ['Euler', 'Euler a', 'Heun', 'DPM2', 'DPM++ 2M', 'LCM'].map((name) => ({ name, aliases: [], options: {} })));
      if (p.endsWith('/sdapi/v1/options')) return send(res, 200, { samples_format: 'png', sd_model_checkpoint: 'mock-sd' });
      return send(res, 404, 'Error: Ombrel HTTP Server is running, but this endpoint does not exist. Please check the URL.', 'text/html');
    }
    if (req.method === 'OPTIONS' || req.method === 'HEAD') return send(res, 200, '', 'text/html');
    if (req.method !== 'POST') return send(res, 501, '', 'text/html');

    const isImmediate = ['/api/extra/tokencount', '/api/extra/abort', '/api/extra/data/', '/api/extra/multiplayer/', '/api/extra/generate/check', '/api/extra/websearch']
      .some((s) => p.includes(s));
    const isOpen = p.endsWith('/sdapi/v1/txt2img') || p.endsWith('/sdapi/v1/img2img');
    if (!isOpen && !authed(req)) return unauthorized(res);
    if (!isImmediate && state.busy) return send(res, 503, { detail: { msg: 'Server is busy; please try again later.', type: 'service_unavailable' } });

    if (p.endsWith('/api/extra/tokencount')) {
      const prompt = typeof b.prompt === 'string' ? b.prompt : '';
      const ids = prompt.split(/\s+/).filter(Boolean).map((_, i) => i + 1);
      return send(res, 200, { value: ids.length, ids });
    }
    if (p.endsWith('/api/extra/abort')) {
      const key = typeof b.genkey === 'string' ? b.genkey : '';
      state.abortKeys.push(key);
      if ((key === '' || key === state.currentKey) && state.busy) { state.abortFlag = true; return send(res, 200, { success: 'true', done: 'true' }); }
      return send(res, 200, { success: 'false', done: 'false' });
    }
    if (p.endsWith('/api/extra/data/list')) {
      if (!state.slots) return send(res, 200, []);
      return send(res, 200, Array.from({ length: 8 }, (_, i) => (state.slots[i] ? state.slots[i].title : '')));
    }
    if (p.endsWith('/api/extra/data/load')) {
      const slot = Number.isInteger(b.slot) ? b.slot : -1;
      if (!state.slots || slot < 0 || !state.slots[slot]) return send(res, 200, { success: false, data: null });
      return send(res, 200, { success: true, data: state.slots[slot] });
    }
    if (p.endsWith('/api/extra/data/save')) {
      if (!state.slots) return send(res, 400, { success: false, error: 'SaveDataFile not enabled!' });
      const slot = Number.isInteger(b.slot) ? b.slot : -1;
      if (slot < 0 || slot > 7) return send(res, 400, { success: false, error: 'No story submitted or invalid slot!' });
      if (b.data) state.slots[slot] = { title: b.title || 'Untitled Save', format: b.format || '', data: b.data };
      else delete state.slots[slot];
      return send(res, 200, { success: true, error: '' });
    }
    if (p.endsWith('/api/extra/multiplayer/status')) {
      if (!state.mp) return send(res, 200, { error: 'Multiplayer not enabled!' });
      if (b.sender && b.senderbusy) state.mp.lastactive[b.sender] = Math.floor(Date.now() / 1000);
      return send(res, 200, { turn_major: state.mp.major, turn_minor: state.mp.minor, idle: idleFor(b.sender || ''), data_format: state.mp.format });
    }
    if (p.endsWith('/api/extra/multiplayer/getstory')) return send(res, 200, state.mp && state.mp.data ? state.mp.data : '');
    if (p.endsWith('/api/extra/multiplayer/setstory')) {
      if (!state.mp) return send(res, 400, { success: false, error: 'Multiplayer not enabled!' });
      if (!b.data) return send(res, 400, { success: false, error: 'No story submitted!' });
      state.mp.data = b.data; state.mp.format = b.data_format || '';
      if (b.sender) state.mp.lastactive[b.sender] = Math.floor(Date.now() / 1000);
      if (b.full_update) { state.mp.major++; state.mp.minor = 1; } else state.mp.minor++;
      return send(res, 200, { success: true, turn_major: state.mp.major, turn_minor: state.mp.minor, idle: idleFor(b.sender || ''), data_format: state.mp.format });
    }
    if (p.startsWith('/api/extra/websearch')) return send(res, 200, []);
    if (p.endsWith('/api/extra/generate/stream')) {
      res.writeHead(200, { 'X-Accel-Buffering': 'no', 'cache-control': 'no-cache', 'access-control-allow-origin': '*', 'content-type': 'text/event-stream', connection: 'close' });
      const out = await generate(b, async (tok) => {
        res.write('event: message\ndata: ' + JSON.stringify({ token: tok, finish_reason: null }) + '\n\n');
      });
      res.end('event: message\ndata: ' + JSON.stringify({ token: '', finish_reason: out.reason }) + '\n\n');
      return;
    }
    if (p.endsWith('/api/v1/generate')) {
      const out = await generate(b, null);
      return send(res, 200, { results: [{ text: out.text, finish_reason: out.reason, logprobs: null, prompt_tokens: 1, completion_tokens: 1 }] });
    }
    if (p.endsWith('/sdapi/v1/txt2img') || p.endsWith('/sdapi/v1/img2img')) {
      state.generations.push(b);
      await new Promise((r) => setTimeout(r, 200));
      const seed = Number.isInteger(b.seed) && b.seed >= 0 ? b.seed : 1;
      return send(res, 200, { images: [PNG_1PX], parameters: b, info: JSON.stringify({ seed, all_seeds: [seed] }) });
    }
    return send(res, 404, '', 'text/html');
  });

  return new Promise((resolve) => {
    server.listen(opts.port || 0, '127.0.0.1', () => {
      const url = 'http://127.0.0.1:' + server.address().port;
      resolve({ url, state, close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(() => r()); }) });
    });
  });
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const a = process.argv.slice(2);
  const opt = (name) => { const i = a.indexOf(name); return i >= 0 ? a[i + 1] : undefined; };
  const m = await startMock({ port: Number(opt('--port') || 0), password: opt('--password'), delay: opt('--delay') ? Number(opt('--delay')) : undefined });
  console.log('mock listening on ' + m.url);
}
