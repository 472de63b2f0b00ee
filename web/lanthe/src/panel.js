// The server panel: what is loaded and its limits (from /props and the
// capabilities), and the running counters (from /api/extra/perf).
import { $, el } from './util.js';
import { getJson } from './api.js';
import { server } from './state.js';
import { FORMATS } from './formats.js';

function grid(rows) {
  const dl = el('dl', { className: 'info-grid' });
  for (const [k, v] of rows) dl.append(el('dt', { textContent: k }), el('dd', {}, v));
  return dl;
}
const onOff = (on, what, off = 'not loaded') => el('span', { className: on ? 'engine-on' : 'engine-off', textContent: on ? '● ' + what : '○ ' + off });

async function fill() {
  const box = $('server-info');
  const c = server.caps;
  const p = server.props || {};
  const vision = !!(c.vision || (p.modalities && p.modalities.vision));
  box.textContent = '';
  box.append(el('h3', { textContent: 'Loaded' }), grid([
    ['Program', (c.result || 'Ombrel') + ' ' + (c.version || '')],
    ['Text model', c.llm === false ? onOff(false) : onOff(true, server.model || 'loaded')],
    ['Context', String((p.default_generation_settings && p.default_generation_settings.n_ctx) || server.maxctx) + ' tokens'],
    ['Chat template', server.guessed ? FORMATS[server.guessed].name : server.template ? 'not one the page knows (the server adapts it)' : 'none'],
    ['Vision', onOff(vision, 'images in chat')],
    ['Audio input', onOff(!!(p.modalities && p.modalities.audio), 'audio in chat')],
    ['Transcription', onOff(!!c.transcribe, 'microphone and audio files')],
    ['Speech', onOff(!!c.tts, 'read aloud')],
    ['Images', onOff(!!c.txt2img, 'draw')],
    ['Embeddings', onOff(!!c.embeddings, 'loaded')],
    ['Save slots', onOff(!!c.savedata, 'on', 'off')],
    ['Shared story', onOff(!!c.multiplayer, 'on', 'off')],
    ['Web search', onOff(!!c.websearch, 'on', 'off')],
    ['Password', c.protected ? 'required' : 'none'],
  ]));
  let perf = null;
  try { perf = await getJson('/api/extra/perf'); } catch (e) { /* shown as missing */ }
  box.append(el('h3', { textContent: 'Counters' }));
  if (!perf) { box.append(el('p', { className: 'hint', textContent: 'The server did not give its counters.' })); return; }
  const rate = (ms) => (ms > 0 ? Math.round(10000 / ms) / 10 + ' tokens/s' : '–');
  box.append(grid([
    ['State', perf.idle ? 'idle' : 'busy' + (perf.queue ? ', ' + perf.queue + ' waiting' : '')],
    ['Last answer', (perf.last_token_count ?? '–') + ' tokens at ' + rate(perf.last_eval) + ', prompt read at ' + rate(perf.last_process)],
    ['Generations', 'text ' + (perf.total_gens ?? 0) + ', images ' + (perf.total_img_gens ?? 0) + ', speech ' + (perf.total_tts_gens ?? 0) + ', transcriptions ' + (perf.total_transcribe_gens ?? 0)],
    ['Up for', perf.uptime ? Math.round(perf.uptime) + ' s' : '–'],
  ]));
}

export function wirePanel() {
  $('server-btn').addEventListener('click', () => { fill(); $('server-dialog').showModal(); });
  $('server-refresh').addEventListener('click', fill);
}
