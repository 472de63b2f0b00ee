// One text generation against the native routes: streamed through server-sent
// events, or whole; Stop aborts it by its own key. Also the figures shown under
// an answer, from what the server reports after it.
import { headers, HttpError, errorText, postJson, getJson, setStatus } from './api.js';
import { gen } from './state.js';

// Runs the request; calls onPiece with each piece of text. Answers what the
// server said of the prompt and answer sizes, where it says it.
export async function runGeneration(req, stream, onPiece) {
  gen.controller = new AbortController();
  const usage = {};
  if (stream) {
    const r = await fetch('/api/extra/generate/stream', { method: 'POST', headers: headers(), body: JSON.stringify(req), signal: gen.controller.signal });
    if (!r.ok || !r.body) throw new HttpError(r.status, errorText(r.status));
    const reader = r.body.getReader();
    const dec = new TextDecoder();
    let buf = '';
    let finished = false;
    let failure = null;
    const handleBlock = (block) => {
      const isError = /^event: error/m.test(block);
      for (const line of block.split('\n')) {
        if (!line.startsWith('data:')) continue;
        let ev;
        try { ev = JSON.parse(line.slice(5).trim()); } catch (e) { continue; }
        if (isError) { failure = (ev && ev.detail && ev.detail.msg) || 'generation failed'; finished = true; continue; }
        if (ev && typeof ev.token === 'string' && ev.token) onPiece(ev.token);
        if (ev && ev.finish_reason) finished = true;
      }
    };
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      buf += dec.decode(value, { stream: true }).replace(/\r\n/g, '\n');
      let i;
      while ((i = buf.indexOf('\n\n')) >= 0) { handleBlock(buf.slice(0, i)); buf = buf.slice(i + 2); }
      if (finished) break;
    }
    if (buf.trim()) handleBlock(buf);
    try { reader.cancel(); } catch (e) { /* already closed */ }
    if (failure) throw new HttpError(503, failure);
  } else {
    const r = await fetch('/api/v1/generate', { method: 'POST', headers: headers(), body: JSON.stringify(req), signal: gen.controller.signal });
    if (!r.ok) {
      let detail = '';
      try { const d = await r.json(); detail = d && d.detail && d.detail.msg; } catch (e) { /* not JSON */ }
      throw new HttpError(r.status, errorText(r.status, detail));
    }
    const data = await r.json();
    const res = data && data.results && data.results[0] ? data.results[0] : {};
    if (res.text) onPiece(res.text);
    if (Number.isFinite(res.prompt_tokens)) usage.prompt = res.prompt_tokens;
    if (Number.isFinite(res.completion_tokens)) usage.tokens = res.completion_tokens;
  }
  return usage;
}

// The figures of the generation that just ended, from the server's counters.
export async function answerStats(usage) {
  const stats = Object.assign({}, usage);
  try {
    const perf = await getJson('/api/extra/perf');
    if (stats.tokens === undefined && Number.isFinite(perf.last_token_count)) stats.tokens = perf.last_token_count;
    if (perf.last_eval > 0) stats.tps = Math.round(10000 / perf.last_eval) / 10;
    if (perf.last_process > 0) stats.pps = Math.round(10000 / perf.last_process) / 10;
  } catch (e) { /* no figures then */ }
  return stats;
}

export function statsText(s) {
  if (!s) return '';
  const parts = [];
  // (An engine that counted no tokens has no speed worth showing.)
  if (s.tokens > 0) parts.push(s.tokens + ' tokens');
  if (s.tokens > 0 && Number.isFinite(s.tps)) parts.push(s.tps + ' tokens/s');
  if (Number.isFinite(s.prompt)) parts.push('prompt ' + s.prompt + ' tokens');
  if (Number.isFinite(s.pps)) parts.push('prompt read at ' + s.pps + ' tokens/s');
  return parts.join(' · ');
}

export async function stopGeneration() {
  if (!gen.active || gen.stopRequested) return;
  gen.stopRequested = true;
  setStatus('Stopping…');
  const key = gen.key;
  try { await postJson('/api/extra/abort', { genkey: key }); } catch (e) { /* the fallback below ends it */ }
  // The server ends the stream by itself after an abort; if it does not, drop the connection.
  setTimeout(() => { if (gen.active && gen.key === key && gen.controller) gen.controller.abort(); }, 4000);
}
