// The chat view: messages of the shown branch with their actions (edit, resend
// as a branch, delete, regenerate as an alternative, continue, copy, read
// aloud, use an image in the chat), branch switching, and generating answers.
import { $, el, randomId, dataUrlBase64 } from './util.js';
import { postJson, setStatus, reportError } from './api.js';
import { settings, server, gen, current, mp, effective } from './state.js';
import { activeFormat, chatPrompt } from './formats.js';
import { pathOf, addNode, selectNode, siblingsOf, removeNode } from './tree.js';
import { renderAnswer } from './markdown.js';
import { runGeneration, answerStats, statsText } from './generate.js';
import { saveCurrent } from './conversations.js';
import { pushShared } from './shared.js';
import { takeAttachments, hasAttachments, attachImage, speak, drawImage } from './media.js';

const EMPTY_HINT = 'Type a message below to start. Enter sends, Shift+Enter makes a new line.';

// What a message says to the model: its text and the text files it carries.
function messageText(n) {
  let t = n.text;
  for (const f of n.files || []) if (typeof f.text === 'string') t += '\n\n[File: ' + f.name + ']\n' + f.text;
  return t;
}
// The messages the model sees: drawings are the page's own, not the model's.
function modelMessages(nodes) {
  return nodes.filter((n) => !n.kind).map((n) => ({ role: n.role, text: messageText(n) }));
}

async function countTokens(text) {
  const r = await postJson('/api/extra/tokencount', { prompt: text, special: true });
  if (r && typeof r.value === 'number' && r.value >= 0) return r.value;
  throw new Error('token count failed');
}

// Drops the oldest chat messages until the prompt leaves room for the answer.
async function fitChat(messages) {
  const s = effective();
  const fmt = activeFormat(s.format, server.guessed);
  const system = current.conv.system;
  const budget = Math.max(16, s.max_context_length - s.max_length);
  let skip = 0;
  let built = chatPrompt(fmt, system, messages, 0);
  let tokens;
  try { tokens = await countTokens(built.memory + built.prompt); } catch (e) { tokens = Math.ceil((built.memory + built.prompt).length / 3); }
  const chars = (built.memory + built.prompt).length || 1;
  const perChar = tokens / chars;
  while (tokens > budget && skip < messages.length - 1) {
    skip++;
    built = chatPrompt(fmt, system, messages, skip);
    tokens = Math.ceil((built.memory + built.prompt).length * perChar);
  }
  return built;
}

let tokenTimer = null;
export function scheduleTokenCount() {
  clearTimeout(tokenTimer);
  tokenTimer = setTimeout(updateTokenInfo, 700);
}
async function updateTokenInfo() {
  if (!server.caps.llm || gen.active || !current.conv) return;
  const s = effective();
  let text;
  if (current.conv.mode === 'chat') {
    const b = chatPrompt(activeFormat(s.format, server.guessed), current.conv.system, modelMessages(pathOf(current.conv)), 0);
    text = b.memory + b.prompt + $('msg-input').value;
  } else text = current.conv.memory + current.conv.story;
  try {
    const n = await countTokens(text);
    $('token-info').textContent = n + ' / ' + s.max_context_length + ' tokens';
  } catch (e) { $('token-info').textContent = ''; }
}

export function baseRequest() {
  const s = effective();
  return {
    max_length: s.max_length, max_context_length: s.max_context_length,
    temperature: s.temperature, top_p: s.top_p, top_k: s.top_k, min_p: s.min_p,
    rep_pen: s.rep_pen, rep_pen_range: s.rep_pen_range, sampler_seed: s.seed,
    trim_stop: true, genkey: gen.key,
  };
}

export function setGenerating(on) {
  gen.active = on;
  $('send-btn').classList.toggle('hidden', on);
  $('stop-btn').classList.toggle('hidden', !on);
  $('gen-btn').classList.toggle('hidden', on);
  $('stop-btn2').classList.toggle('hidden', !on);
  for (const id of ['undo-btn', 'retry-btn', 'new-btn', 'mode-chat', 'mode-story', 'conv-new', 'draw-btn']) $(id).disabled = on;
  $('story-text').readOnly = on;
  document.querySelectorAll('.msg-actions button, #conv-list button').forEach((b) => { b.disabled = on || b.dataset.edge === '1'; });
  if (on) setStatus('Generating…');
  if (on && !$('stop-btn').classList.contains('hidden') && document.activeElement === $('send-btn')) $('stop-btn').focus();
  if (on && document.activeElement === $('gen-btn')) $('stop-btn2').focus();
}

export function canGenerate() {
  if (gen.active) return false;
  if (mp.on && !mp.idle) { setStatus('Someone else in the shared story is busy; wait a moment.', true); return false; }
  return true;
}

export async function withGeneration(buildAndRun) {
  gen.key = randomId('LTH');
  gen.stopRequested = false;
  setGenerating(true);
  let ok = false;
  try {
    await buildAndRun();
    ok = true;
  } catch (e) {
    if (gen.stopRequested && e && e.name === 'AbortError') ok = true; else reportError(e);
  } finally {
    const stopped = gen.stopRequested;
    gen.controller = null;
    setGenerating(false);
    if (ok) setStatus(stopped ? 'Stopped.' : 'Ready.');
    await saveCurrent();
    scheduleTokenCount();
    if (mp.on) pushShared();
  }
}

// ---------------------------------------------------------------------------
// Rendering
function actionButton(label, title, index, fn, cls) {
  return el('button', { type: 'button', className: cls || '', textContent: label, title, 'aria-label': title + ' (message ' + (index + 1) + ')', disabled: gen.active, onclick: fn });
}

function messageNode(conv, n, index, isLast) {
  const div = el('article', { className: 'msg ' + (n.role === 'user' ? 'user' : 'assistant'), dataset: { index: String(index), id: n.id } });
  const actions = el('div', { className: 'msg-actions' });
  const [pos, count, sibs] = siblingsOf(conv, n);
  if (count > 1) {
    const what = n.role === 'user' ? 'version' : 'answer';
    actions.append(el('span', { className: 'branch' },
      actionButton('‹', 'Previous ' + what, index, () => switchTo(sibs[pos - 1]), 'branch-prev'),
      el('span', { className: 'branch-pos', textContent: (pos + 1) + '/' + count }),
      actionButton('›', 'Next ' + what, index, () => switchTo(sibs[pos + 1]), 'branch-next')));
    // The ends stay off whatever the generation state (see setGenerating).
    for (const [cls, edge] of [['.branch-prev', pos === 0], ['.branch-next', pos === count - 1]]) {
      const b = actions.querySelector(cls);
      if (edge) { b.dataset.edge = '1'; b.disabled = true; }
    }
  }
  actions.append(actionButton('Edit', 'Edit', index, () => editMessage(div, n)));
  actions.append(actionButton('Delete', 'Delete', index, () => deleteMessage(n)));
  if (n.role === 'assistant' && n.text) actions.append(actionButton('Copy', 'Copy the text', index, () => copyText(n.text)));
  if (n.role === 'assistant' && n.text && server.caps.tts) actions.append(actionButton('Read', 'Read aloud', index, () => speak(n.text), 'speak-btn'));
  if (n.images && n.images.length && n.kind === 'image') actions.append(actionButton('Use in chat', 'Attach this image to the next message', index, () => attachImage(n.images[0], 'drawing.png'), 'use-btn'));
  if (isLast && n.role === 'assistant' && !n.kind) {
    actions.append(actionButton('Retry', 'Generate this answer again', index, () => regenerate()));
    actions.append(actionButton('Continue', 'Continue this answer', index, () => continueAnswer()));
  }
  const head = el('div', { className: 'msg-head' }, el('span', { className: 'msg-name', textContent: n.role === 'user' ? settings.username : settings.botname }), actions);
  const text = el('div', { className: 'msg-text' });
  if (n.role === 'user') text.textContent = n.text; else renderAnswer(text, n.text, false);
  div.append(head, text);
  if (n.images && n.images.length) div.append(el('div', { className: 'msg-images' }, ...n.images.map((src, i) => el('img', { src, alt: (n.kind === 'image' ? 'Drawn image' : 'Attached image ' + (i + 1)) }))));
  if (n.audio && n.audio.length) div.append(el('div', { className: 'msg-audio' }, ...n.audio.map((a) => el('audio', { controls: true, src: /^data:audio\//.test(a.data) ? a.data : '', title: a.name, 'aria-label': 'Attached sound ' + a.name }))));
  if (n.files && n.files.length) div.append(el('div', { className: 'msg-files' }, ...n.files.map((f) => el('span', { className: 'file-chip', textContent: f.name, title: f.text ? f.text.slice(0, 400) : '' }))));
  if (n.stats) div.append(el('div', { className: 'msg-stats', textContent: statsText(n.stats) }));
  return div;
}

export function renderChat() {
  const log = $('chat-log');
  log.textContent = '';
  const conv = current.conv;
  const path = conv ? pathOf(conv) : [];
  if (!path.length) log.append(el('p', { className: 'empty-hint', id: 'chat-empty', textContent: EMPTY_HINT }));
  path.forEach((n, i) => log.append(messageNode(conv, n, i, i === path.length - 1)));
  log.scrollTop = log.scrollHeight;
}

async function copyText(text) {
  try { await navigator.clipboard.writeText(text); setStatus('Copied.'); }
  catch (e) {
    const ta = el('textarea', { value: text });
    document.body.append(ta); ta.select();
    const ok = document.execCommand('copy');
    ta.remove();
    setStatus(ok ? 'Copied.' : 'Could not copy.', !ok);
  }
}
// The copy buttons of code blocks (their markup comes from the Markdown renderer).
export function wireCodeCopy() {
  $('chat-log').addEventListener('click', (e) => {
    const b = e.target.closest('.copy-btn');
    if (!b) return;
    const code = b.closest('.code-block').querySelector('code');
    copyText(code.textContent).then(() => { b.textContent = 'Copied'; setTimeout(() => { b.textContent = 'Copy'; }, 1500); });
  });
}

function changed() {
  renderChat();
  saveCurrent();
  if (mp.on) pushShared();
}

function switchTo(node) {
  if (gen.active || !node) return;
  selectNode(current.conv, node.id);
  changed();
}

function deleteMessage(n) {
  if (gen.active) return;
  removeNode(current.conv, n.id);
  changed();
}

function editMessage(div, n) {
  if (gen.active) return;
  const textDiv = div.querySelector('.msg-text');
  const ta = el('textarea', { value: n.text, 'aria-label': 'Edit message ' + (Number(div.dataset.index) + 1) });
  const save = el('button', { type: 'button', textContent: 'Save', title: 'Change the text in place' });
  const cancel = el('button', { type: 'button', textContent: 'Cancel' });
  const row = el('div', { className: 'msg-actions edit-actions' });
  if (n.role === 'user') row.append(el('button', { type: 'button', className: 'resend-btn primary', textContent: 'Send', title: 'Send as a new branch: the answers after it are kept as the other branch', onclick: () => finish('branch') }));
  row.append(save, cancel);
  textDiv.replaceWith(ta);
  div.appendChild(row);
  ta.focus();
  function finish(how) {
    if (how === 'save') { n.text = ta.value; changed(); return; }
    if (how === 'branch') { resend(n, ta.value); return; }
    renderChat();
  }
  save.addEventListener('click', () => finish('save'));
  cancel.addEventListener('click', () => finish('cancel'));
  ta.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); finish('cancel'); }
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); finish(n.role === 'user' ? 'branch' : 'save'); }
  });
}

// An edited question becomes a sibling of the old one, and is answered.
async function resend(n, text) {
  if (!canGenerate()) return;
  const conv = current.conv;
  const extra = {};
  if (n.images) extra.images = n.images.slice();
  if (n.audio) extra.audio = n.audio.map((a) => Object.assign({}, a));
  if (n.files) extra.files = n.files.map((f) => Object.assign({}, f));
  const user = addNode(conv, n.parent, 'user', text, extra);
  const answer = addNode(conv, user.id, 'assistant', '');
  renderChat();
  await generateInto(answer);
  dropEmptyAnswer(answer);
}

async function webContext(query) {
  if (!settings.websearch || !server.caps.websearch) return '';
  try {
    const res = await postJson('/api/extra/websearch', { q: query });
    if (!Array.isArray(res) || !res.length) return '';
    let s = '\n[Web search results for: ' + query + ']\n';
    for (const r of res) s += '- ' + (r.title || '') + ' (' + (r.url || '') + '): ' + (r.content || r.desc || '').slice(0, 1200) + '\n';
    return s;
  } catch (e) { return ''; }
}

// Generates (or continues) the answer `node`, which ends the shown branch.
async function generateInto(node) {
  await withGeneration(async () => {
    const conv = current.conv;
    const msgDiv = $('chat-log').querySelector('.msg[data-id="' + node.id + '"]');
    const textDiv = msgDiv ? msgDiv.querySelector('.msg-text') : null;
    const fresh = node.text === '';
    if (msgDiv) msgDiv.classList.add('streaming');
    const path = pathOf(conv);
    const lastUser = path.slice(0, -1).reverse().find((m) => m.role === 'user' && !m.kind);
    const extra = lastUser ? await webContext(lastUser.text) : '';
    const built = await fitChat(modelMessages(path));
    const req = baseRequest();
    req.memory = built.memory + extra;
    req.prompt = built.prompt;
    req.stop_sequence = built.stop;
    if (built.placeholders) req.replace_instruct_placeholders = true;
    // The latest images and sound files of the conversation, at most 8 in all.
    const asked = path.filter((m) => m.role === 'user' && !m.kind);
    const media = asked.flatMap((m) => [...(m.images || []).map((d) => ['images', d]), ...(m.audio || []).map((a) => ['audio', a.data])]).slice(-8);
    for (const [field, data] of media) (req[field] = req[field] || []).push(dataUrlBase64(data));
    const log = $('chat-log');
    let frame = 0;
    try {
      const usage = await runGeneration(req, effective().stream, (piece) => {
        node.text += piece;
        if (textDiv && !frame) {
          frame = requestAnimationFrame(() => {
            frame = 0;
            renderAnswer(textDiv, node.text, true);
            const nearBottom = log.scrollHeight - log.scrollTop - log.clientHeight < 120;
            if (nearBottom) log.scrollTop = log.scrollHeight;
          });
        }
      });
      if (!gen.stopRequested || node.text) node.stats = await answerStats(usage);
    } finally {
      cancelAnimationFrame(frame);
      if (msgDiv) msgDiv.classList.remove('streaming');
      node.text = node.text.replace(/\s+$/, '');
      if (fresh) node.text = node.text.replace(/^\s+/, '');
      renderChat();
    }
  });
}

function dropEmptyAnswer(node) {
  const conv = current.conv;
  if (conv.nodes[node.id] && !node.text) { removeNode(conv, node.id); renderChat(); saveCurrent(); }
}

export async function sendMessage() {
  if (!canGenerate()) return;
  const input = $('msg-input');
  const text = input.value;
  const m = /^\/draw\s+([^]+)/.exec(text.trim());
  if (m) { input.value = ''; await drawInChat(m[1].trim()); return; }
  const conv = current.conv;
  const path = pathOf(conv);
  if (!text.trim() && !hasAttachments() && !path.length) { input.focus(); return; }
  let parent = conv.leaf;
  if (text.trim() || hasAttachments()) {
    const att = await takeAttachments();
    if (!att) return;
    parent = addNode(conv, conv.leaf, 'user', text, att).id;
  }
  input.value = '';
  const answer = addNode(conv, parent, 'assistant', '');
  renderChat();
  saveCurrent();
  await generateInto(answer);
  dropEmptyAnswer(answer);
  input.focus();
}

async function regenerate() {
  if (!canGenerate()) return;
  const conv = current.conv;
  const last = conv.nodes[conv.leaf];
  if (!last || last.role !== 'assistant') return;
  const answer = addNode(conv, last.parent, 'assistant', '');
  renderChat();
  await generateInto(answer);
  dropEmptyAnswer(answer);
}

async function continueAnswer() {
  if (!canGenerate()) return;
  const last = current.conv.nodes[current.conv.leaf];
  if (!last || last.role !== 'assistant') return;
  renderChat();
  await generateInto(last);
}

// "/draw a prompt" or the draw button: the prompt and the picture become two messages.
export async function drawInChat(prompt) {
  if (!canGenerate() || !prompt) return;
  const conv = current.conv;
  const user = addNode(conv, conv.leaf, 'user', '/draw ' + prompt, { kind: 'draw' });
  renderChat();
  await withGeneration(async () => {
    const image = await drawImage(prompt);
    addNode(conv, user.id, 'assistant', 'Drawn: ' + prompt, { kind: 'image', images: [image] });
    renderChat();
  });
}
