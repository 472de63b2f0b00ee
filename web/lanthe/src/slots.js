// The saves dialog: the server's save slots, export and import of the open
// conversation as a file, and the server's preloaded story.
import { $, el, readFileAs, downloadText } from './util.js';
import { postJson, setStatus, reportError } from './api.js';
import { current, gen, mp, server, SAVE_FORMAT } from './state.js';
import { emptyConversation, normaliseConversation, autoTitle } from './tree.js';
import { openLoaded, exportCurrentName } from './conversations.js';
import { pushShared } from './shared.js';

const SLOT_COUNT = 8;

// Accepts our own conversation (either version), a save of other clients with
// a prompt, or a plain text as a story.
export function readLoaded(data) {
  if (typeof data === 'string') {
    const t = data.trim();
    if (t.startsWith('{')) { try { return readLoaded(JSON.parse(t)); } catch (e) { /* plain text */ } }
    return Object.assign(emptyConversation('story'), { story: data });
  }
  if (data && typeof data === 'object') {
    if (data.lanthe) return normaliseConversation(data);
    if (typeof data.prompt === 'string') {
      return Object.assign(emptyConversation('story'), { story: data.prompt, memory: typeof data.memory === 'string' ? data.memory : '' });
    }
  }
  return null;
}

export async function applyLoaded(data, what) {
  const conv = readLoaded(data);
  if (!conv) { setStatus('Could not read the ' + what + '.', true); return false; }
  await openLoaded(conv);
  setStatus('Loaded the ' + what + '.');
  return true;
}

function syncStoryFields() {
  current.conv.story = $('story-text').value;
  current.conv.memory = $('story-memory').value;
}

async function refreshSlots() {
  const list = $('slot-list');
  list.textContent = '';
  let titles;
  try { titles = await postJson('/api/extra/data/list', {}); } catch (e) { reportError(e); return; }
  if (!Array.isArray(titles)) titles = [];
  for (let i = 0; i < SLOT_COUNT; i++) {
    const title = typeof titles[i] === 'string' ? titles[i] : '';
    const btns = el('div', { className: 'slot-buttons' });
    const mk = (label, cls, fn, disabled) => btns.append(el('button', { type: 'button', className: 'small ' + cls, textContent: label, disabled: !!disabled, 'aria-label': label + ' slot ' + (i + 1), onclick: fn }));
    mk('Save', 'slot-save', () => saveSlot(i, title));
    mk('Load', 'slot-load', () => loadSlot(i), !title);
    mk('Clear', 'slot-clear', () => clearSlot(i, title), !title);
    list.append(el('div', { className: 'slot-row', role: 'listitem', dataset: { slot: String(i) } },
      el('span', { className: 'slot-num', textContent: String(i + 1) }),
      el('span', { className: 'slot-title' + (title ? '' : ' empty'), textContent: title || 'empty' }),
      btns));
  }
}

async function saveSlot(i, oldTitle) {
  if (oldTitle && !confirm('Replace "' + oldTitle + '" in slot ' + (i + 1) + '?')) return;
  syncStoryFields();
  const title = $('save-title').value.trim() || autoTitle(current.conv);
  try {
    const r = await postJson('/api/extra/data/save', { slot: i, format: SAVE_FORMAT, title, data: JSON.stringify(current.conv) });
    if (r && r.success) setStatus('Saved to slot ' + (i + 1) + '.');
    else setStatus('Save failed: ' + (r && r.error ? r.error : 'unknown error'), true);
  } catch (e) { reportError(e); }
  $('save-title').value = '';
  refreshSlots();
}

async function loadSlot(i) {
  if (gen.active) return;
  try {
    const r = await postJson('/api/extra/data/load', { slot: i });
    if (!r || !r.success || !r.data) { setStatus('Slot ' + (i + 1) + ' is empty.', true); return; }
    if (await applyLoaded(r.data.data, 'save in slot ' + (i + 1))) {
      $('saves-dialog').close();
      if (mp.on) pushShared();
    }
  } catch (e) { reportError(e); }
}

async function clearSlot(i, title) {
  if (!confirm('Delete "' + title + '" from slot ' + (i + 1) + '?')) return;
  try {
    const r = await postJson('/api/extra/data/save', { slot: i, format: '', title: '', data: '' });
    if (r && r.success) setStatus('Cleared slot ' + (i + 1) + '.');
    else setStatus('Clearing failed: ' + (r && r.error ? r.error : 'unknown error'), true);
  } catch (e) { reportError(e); }
  refreshSlots();
}

function exportFile() {
  syncStoryFields();
  downloadText(exportCurrentName(), JSON.stringify(current.conv, null, 1));
}

async function importFile(file) {
  if (!file) return;
  if (file.size > 16 * 1024 * 1024) { setStatus('That file is too large to import.', true); return; }
  try {
    if (await applyLoaded(await readFileAs(file, 'text'), 'file ' + file.name)) $('saves-dialog').close();
  } catch (e) { setStatus('Could not read that file.', true); }
}

export function wireSlots() {
  $('saves-btn').addEventListener('click', () => {
    $('saves-dialog').showModal();
    if (server.caps.savedata) refreshSlots();
  });
  $('export-btn').addEventListener('click', exportFile);
  $('import-btn').addEventListener('click', () => $('import-file').click());
  $('import-file').addEventListener('change', (e) => { importFile(e.target.files[0]); e.target.value = ''; });
  $('preload-btn').addEventListener('click', async () => {
    if (server.preload && await applyLoaded(server.preload, 'preloaded story')) { $('saves-dialog').close(); if (mp.on) pushShared(); }
  });
}
