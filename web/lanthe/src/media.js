// Pictures, sound and files in the chat: attachments (picked, pasted or
// dropped; images for a model that sees, audio for a model that hears or else
// transcribed, text files inlined), the microphone, reading answers aloud and
// drawing images.
import { $, el, readFileAs } from './util.js';
import { postForm, postForBlob, postJson, setStatus, reportError, HttpError } from './api.js';
import { server, settings } from './state.js';
import { plainText } from './markdown.js';

// `media`: images and sound files sent with one message, as the server takes.
export const LIMITS = { image: 10 * 1024 * 1024, text: 512 * 1024, audio: 25 * 1024 * 1024, media: 8 };
const pending = [];

const canSee = () => !!(server.caps.vision || (server.props.modalities && server.props.modalities.vision));
const canHear = () => !!(server.props.modalities && server.props.modalities.audio);
const mediaCount = () => pending.filter((a) => a.kind === 'image' || a.kind === 'audio').length;
const mb = (n) => Math.round(n / 1024 / 1024) + ' MB';
const TEXT_TYPES = /^(text\/|application\/(json|xml|javascript|x-yaml|x-sh|toml|csv))/;
const TEXT_NAMES = /\.(txt|md|markdown|csv|tsv|json|jsonl|xml|html?|css|js|mjs|ts|py|c|h|cc|cpp|hpp|rs|go|java|rb|sh|ya?ml|toml|ini|cfg|log|sql|tex)$/i;

function kindOf(file) {
  if (file.type.startsWith('image/')) return 'image';
  if (file.type.startsWith('audio/') || /\.(wav|mp3|ogg|oga|opus|flac|m4a|webm)$/i.test(file.name)) return 'audio';
  if (TEXT_TYPES.test(file.type) || TEXT_NAMES.test(file.name)) return 'text';
  return null;
}

// Tells in the attach button's title what can be attached, and why images cannot.
export function describeAttach() {
  const parts = ['text files'];
  if (canHear()) parts.push('audio (heard by the model)');
  else if (server.caps.transcribe) parts.push('audio (transcribed)');
  let title = 'Attach ' + (canSee() ? 'images, ' : '') + parts.join(', ');
  if (!canSee()) title += '. Images are off: the server has no vision model (start it with --mmproj).';
  $('attach-btn').title = title;
  $('attach-file').accept = (canSee() ? 'image/*,' : '') + (canHear() || server.caps.transcribe ? 'audio/*,' : '') + 'text/*,.md,.json,.csv,.py,.js,.ts,.c,.cpp,.h,.rs,.go,.java,.sh,.yaml,.yml,.toml,.xml,.html,.log';
}

function renderPending() {
  const box = $('attach-list');
  box.textContent = '';
  box.classList.toggle('hidden', !pending.length);
  pending.forEach((a, i) => box.append(el('span', { className: 'attach-item' },
    a.kind === 'image' ? el('img', { src: a.data, alt: '' }) : null,
    el('span', { textContent: a.name }),
    el('button', { type: 'button', textContent: '✕', 'aria-label': 'Remove ' + a.name, onclick: () => { pending.splice(i, 1); renderPending(); } }))));
}

export function attachImage(dataUrl, name) {
  if (!canSee()) { setStatus('The loaded model cannot see images: the server has no vision model (start it with --mmproj).', true); return false; }
  if (mediaCount() >= LIMITS.media) { setStatus('At most ' + LIMITS.media + ' images and sound files go with one message.', true); return false; }
  pending.push({ kind: 'image', name, data: dataUrl });
  renderPending();
  setStatus('Attached ' + name + '.');
  return true;
}

async function transcribe(blob, name) {
  const form = new FormData();
  form.append('file', blob, name);
  form.append('model', 'whisper-1');
  const r = await postForm('/v1/audio/transcriptions', form);
  return r && typeof r.text === 'string' ? r.text.trim() : '';
}

function appendToInput(text) {
  const input = $('msg-input');
  input.value = input.value ? input.value.replace(/\s*$/, ' ') + text : text;
  input.dispatchEvent(new Event('input'));
  input.focus();
}

// Checks one file against what the server takes and the size limits, then keeps it.
export async function addFile(file) {
  const kind = kindOf(file);
  if (!kind) { setStatus(file.name + ': only images, audio and text files can be attached.', true); return; }
  if (file.size > LIMITS[kind]) { setStatus(file.name + ' is too large (' + kind + ' files up to ' + mb(LIMITS[kind]) + ').', true); return; }
  try {
    if (kind === 'image') { attachImage(await readFileAs(file), file.name); return; }
    if (kind === 'text') {
      pending.push({ kind: 'text', name: file.name, text: await readFileAs(file, 'text') });
      renderPending();
      setStatus('Attached ' + file.name + '.');
      return;
    }
    if (canHear()) {
      if (mediaCount() >= LIMITS.media) { setStatus('At most ' + LIMITS.media + ' images and sound files go with one message.', true); return; }
      pending.push({ kind: 'audio', name: file.name, data: await readFileAs(file) });
      renderPending();
      setStatus('Attached ' + file.name + '.');
      return;
    }
    if (!server.caps.transcribe) { setStatus(file.name + ': the server has no transcription model, so audio cannot be used.', true); return; }
    setStatus('Transcribing ' + file.name + '…');
    const text = await transcribe(file, file.name);
    if (text) { appendToInput(text); setStatus('Transcribed ' + file.name + '.'); }
    else setStatus('Nothing was heard in ' + file.name + '.', true);
  } catch (e) { reportError(e); }
}

export function hasAttachments() { return pending.length > 0; }

// Hands the pending attachments to a new message: {images, audio, files}.
export async function takeAttachments() {
  const out = {};
  const images = pending.filter((a) => a.kind === 'image').map((a) => a.data);
  const audio = pending.filter((a) => a.kind === 'audio').map((a) => ({ name: a.name, data: a.data }));
  const files = pending.filter((a) => a.kind === 'text').map((a) => ({ name: a.name, text: a.text }));
  if (images.length) out.images = images;
  if (audio.length) out.audio = audio;
  if (files.length) out.files = files;
  pending.length = 0;
  renderPending();
  return out;
}

// ---------------------------------------------------------------------------
// Microphone: records while the button is pressed in, then transcribes.
const rec = { recorder: null, chunks: [], stream: null };

async function toggleMic() {
  const btn = $('mic-btn');
  if (rec.recorder) { rec.recorder.stop(); return; }
  try {
    rec.stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  } catch (e) { setStatus('The microphone is not available (' + (e.message || e.name) + ').', true); return; }
  rec.chunks = [];
  const r = new MediaRecorder(rec.stream);
  rec.recorder = r;
  r.addEventListener('dataavailable', (e) => { if (e.data && e.data.size) rec.chunks.push(e.data); });
  r.addEventListener('stop', async () => {
    rec.recorder = null;
    btn.setAttribute('aria-pressed', 'false');
    btn.title = 'Speak a message (the server transcribes it)';
    if (rec.stream) rec.stream.getTracks().forEach((t) => t.stop());
    const type = (rec.chunks[0] && rec.chunks[0].type) || r.mimeType || 'audio/webm';
    const blob = new Blob(rec.chunks, { type });
    if (!blob.size) { setStatus('Nothing was recorded.', true); return; }
    if (blob.size > LIMITS.audio) { setStatus('The recording is too long (up to ' + mb(LIMITS.audio) + ').', true); return; }
    setStatus('Transcribing…');
    try {
      const text = await transcribe(blob, 'recording.' + (/wav/.test(type) ? 'wav' : /ogg/.test(type) ? 'ogg' : 'webm'));
      if (text) { appendToInput(text); setStatus('Transcribed.'); } else setStatus('Nothing was heard.', true);
    } catch (e) { reportError(e); }
  });
  r.start();
  btn.setAttribute('aria-pressed', 'true');
  btn.title = 'Stop recording and transcribe';
  setStatus('Recording… press the microphone again to finish.');
}

// ---------------------------------------------------------------------------
// Reading aloud: one answer at a time.
let playing = null;
export async function speak(text) {
  if (playing) { playing.pause(); URL.revokeObjectURL(playing.src); playing = null; }
  const input = plainText(text).slice(0, 4000);
  if (!input) return;
  setStatus('Making speech…');
  try {
    const blob = await postForBlob('/v1/audio/speech', { model: 'tts-1', input, voice: settings.voice, response_format: 'wav' });
    if (!blob.size) throw new HttpError(503, 'The server made no speech.');
    const audio = new Audio(URL.createObjectURL(blob));
    playing = audio;
    audio.addEventListener('ended', () => { URL.revokeObjectURL(audio.src); if (playing === audio) playing = null; });
    setStatus('Reading aloud.');
    await audio.play().catch(() => setStatus('Speech is ready, but this browser would not play it.', true));
  } catch (e) { reportError(e); }
}

// ---------------------------------------------------------------------------
// Drawing: text to image with the image settings; answers a data: URL.
export async function drawImage(prompt) {
  setStatus('Drawing…');
  const r = await postJson('/sdapi/v1/txt2img', {
    prompt, negative_prompt: '', width: settings.img_width, height: settings.img_height,
    steps: settings.img_steps, cfg_scale: 5, seed: -1, sampler_name: 'Euler a',
  });
  const b64 = r && Array.isArray(r.images) ? r.images[0] : '';
  if (!b64) throw new HttpError(503, 'The image could not be made.');
  return 'data:image/png;base64,' + b64;
}

export function wireMedia(drawFromInput) {
  $('attach-btn').addEventListener('click', () => $('attach-file').click());
  $('attach-file').addEventListener('change', async (e) => { for (const f of [...e.target.files]) await addFile(f); e.target.value = ''; });
  $('mic-btn').addEventListener('click', toggleMic);
  $('draw-btn').addEventListener('click', drawFromInput);
  $('msg-input').addEventListener('paste', (e) => {
    const files = [...(e.clipboardData ? e.clipboardData.files : [])];
    if (!files.length) return;
    e.preventDefault();
    files.forEach(addFile);
  });
  let depth = 0;
  document.addEventListener('dragenter', (e) => { if (e.dataTransfer && [...e.dataTransfer.types].includes('Files')) { depth++; document.body.classList.add('dragging'); } });
  document.addEventListener('dragleave', () => { if (depth > 0 && --depth === 0) document.body.classList.remove('dragging'); });
  document.addEventListener('dragover', (e) => { if (e.dataTransfer && [...e.dataTransfer.types].includes('Files')) e.preventDefault(); });
  document.addEventListener('drop', (e) => {
    depth = 0;
    document.body.classList.remove('dragging');
    if (!e.dataTransfer || !e.dataTransfer.files.length) return;
    e.preventDefault();
    [...e.dataTransfer.files].forEach(addFile);
  });
}
