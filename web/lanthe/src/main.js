// The client page's start: connects to the server, opens the last
// conversation, and wires the buttons and keys.
import { $ } from './util.js';
import { getJson, setStatus, reportError, auth } from './api.js';
import { settings, server, gen, current, mp } from './state.js';
import { guessFormat } from './formats.js';
import { renderChat, sendMessage, scheduleTokenCount, wireCodeCopy, drawInChat } from './chat.js';
import { generateStory, undoStory, retryStory } from './story.js';
import { stopGeneration } from './generate.js';
import { initConversations, onOpen, newConversation, saveCurrent, focusSearch } from './conversations.js';
import { applyLoaded, wireSlots } from './slots.js';
import { wireShared, pushShared } from './shared.js';
import { applyTheme, fillFormatSelect, wireSettings } from './settings.js';
import { describeAttach, wireMedia } from './media.js';
import { wirePanel } from './panel.js';

function applyMode() {
  const conv = current.conv;
  const chat = conv.mode !== 'story';
  $('chat-view').classList.toggle('hidden', !chat);
  $('story-view').classList.toggle('hidden', chat);
  $('chat-composer').classList.toggle('hidden', !chat);
  $('story-composer').classList.toggle('hidden', chat);
  $('attach-list').classList.toggle('hidden', !chat || !$('attach-list').childElementCount);
  $('mode-chat').setAttribute('aria-pressed', String(chat));
  $('mode-story').setAttribute('aria-pressed', String(!chat));
  $('story-text').value = conv.story || '';
  $('story-memory').value = conv.memory || '';
  renderChat();
  scheduleTokenCount();
}

function setMode(mode) {
  if (gen.active) return;
  current.conv.mode = mode;
  applyMode();
  saveCurrent();
}

const tryGet = async (p) => { try { return await getJson(p); } catch (e) { return null; } };

async function connect() {
  try {
    server.caps = (await getJson('/api/extra/version')) || {};
  } catch (e) {
    reportError(e);
    $('model-name').textContent = 'offline';
    return;
  }
  const [model, ctx, props, preload] = await Promise.all([
    tryGet('/api/v1/model'), tryGet('/api/extra/true_max_context_length'), tryGet('/props'), tryGet('/api/extra/preloadstory'),
  ]);
  const caps = server.caps;
  server.model = model && model.result ? String(model.result) : '';
  if (ctx && Number(ctx.value) > 0) server.maxctx = Number(ctx.value);
  server.props = props && typeof props === 'object' ? props : {};
  server.template = typeof server.props.chat_template === 'string' ? server.props.chat_template : '';
  server.guessed = guessFormat(server.template);
  if (preload && typeof preload === 'object' && Object.keys(preload).length > 0) server.preload = preload;

  $('model-name').textContent = caps.llm === false ? 'no text model loaded' : (server.model || 'model');
  $('model-name').title = server.model;
  $('mp-btn').classList.toggle('hidden', !caps.multiplayer);
  $('sdui-link').classList.toggle('hidden', !caps.txt2img);
  $('draw-btn').classList.toggle('hidden', !caps.txt2img);
  $('mic-btn').classList.toggle('hidden', !caps.transcribe || !navigator.mediaDevices || !window.MediaRecorder);
  $('websearch-box').classList.toggle('hidden', !caps.websearch);
  $('slots-box').classList.toggle('hidden', !caps.savedata);
  $('slots-off').classList.toggle('hidden', !!caps.savedata);
  $('preload-btn').classList.toggle('hidden', !server.preload);
  $('key-hint').textContent = caps.protected
    ? 'This server is protected: an API key is needed. Kept only for this browser tab.'
    : 'This server needs no key. Kept only for this browser tab.';
  const demo = /(^|[/\\])demo(\.gguf)?$/i.test(server.model);
  $('demo-hint').classList.toggle('hidden', !demo || localStorage.getItem('lanthe_demo_hint') === 'seen');
  if (settings.max_context_length > server.maxctx) settings.max_context_length = server.maxctx;
  fillFormatSelect();
  describeAttach();
  renderChat();

  const conv = current.conv;
  const fresh = !Object.keys(conv.nodes).length && !conv.story && !conv.memory;
  if (fresh && server.preload) {
    if (await applyLoaded(server.preload, 'preloaded story')) return;
  }
  if (caps.protected && !auth.key) setStatus('This server is protected: enter the API key in Settings.', true);
  else setStatus(caps.llm === false ? 'Connected, but the server has no text model.' : 'Ready.');
  scheduleTokenCount();
}

function drawFromInput() {
  const text = $('msg-input').value.trim().replace(/^\/draw\s+/, '');
  if (!text) { setStatus('Type what to draw in the message box first.', true); $('msg-input').focus(); return; }
  $('msg-input').value = '';
  drawInChat(text);
}

onOpen(applyMode);
applyTheme();
$('mode-chat').addEventListener('click', () => setMode('chat'));
$('mode-story').addEventListener('click', () => setMode('story'));
$('new-btn').addEventListener('click', newConversation);
$('send-btn').addEventListener('click', sendMessage);
$('stop-btn').addEventListener('click', stopGeneration);
$('stop-btn2').addEventListener('click', stopGeneration);
$('gen-btn').addEventListener('click', generateStory);
$('undo-btn').addEventListener('click', undoStory);
$('retry-btn').addEventListener('click', retryStory);
$('demo-hint-close').addEventListener('click', () => { $('demo-hint').classList.add('hidden'); localStorage.setItem('lanthe_demo_hint', 'seen'); });
wireSettings(connect, renderChat);
wireSlots();
wireShared();
wireMedia(drawFromInput);
wirePanel();
wireCodeCopy();

$('msg-input').addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); sendMessage(); }
});
$('msg-input').addEventListener('input', scheduleTokenCount);
const storyChanged = () => {
  current.conv.story = $('story-text').value;
  current.conv.memory = $('story-memory').value;
  saveCurrent();
  scheduleTokenCount();
};
$('story-text').addEventListener('input', storyChanged);
$('story-memory').addEventListener('input', storyChanged);
let storyPushTimer = null;
$('story-text').addEventListener('change', () => { clearTimeout(storyPushTimer); storyPushTimer = setTimeout(() => { if (mp.on) pushShared(); }, 300); });
$('story-memory').addEventListener('change', () => { if (mp.on) pushShared(); });
document.addEventListener('keydown', (e) => {
  const dialogOpen = !!document.querySelector('dialog[open]');
  if (e.key === 'Escape' && gen.active && !dialogOpen) { e.preventDefault(); stopGeneration(); }
  if (e.key === 'Enter' && (e.ctrlKey || e.metaKey) && current.conv.mode === 'story' && !dialogOpen) { e.preventDefault(); generateStory(); }
  if (e.key === 's' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); $('saves-btn').click(); }
  if (e.key === 'k' && (e.ctrlKey || e.metaKey) && !dialogOpen) { e.preventDefault(); focusSearch(); }
});

initConversations().then(connect);
