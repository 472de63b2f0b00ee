// The conversations kept in this browser: the side list (new, open, rename,
// delete, search), export and import as JSON, and saving the open one.
import { $, el, loadJson, downloadText, fileSafe, readFileAs } from './util.js';
import { setStatus } from './api.js';
import { current, gen } from './state.js';
import { emptyConversation, normaliseConversation, autoTitle, pathOf } from './tree.js';
import { listConversations, getConversation, putConversation, deleteConversation } from './store.js';

const CURRENT_KEY = 'lanthe_current';
let showView = () => {};
let cache = [];

// The views call this to redraw after a conversation was opened.
export function onOpen(fn) { showView = fn; }

let saving = Promise.resolve();
// Writes the open conversation; writes happen one after another, in order.
export function saveCurrent() {
  const conv = current.conv;
  if (!conv) return saving;
  conv.updated = Date.now();
  conv.title = autoTitle(conv);
  saving = saving.then(() => putConversation(conv)).catch((e) => setStatus('Could not keep the conversation in this browser (' + e.message + ').', true)).then(refreshList);
  return saving;
}

export function openConversation(conv) {
  current.conv = conv;
  gen.storyUndo = [];
  try { localStorage.setItem(CURRENT_KEY, conv.id); } catch (e) { /* private mode */ }
  showView();
  refreshList();
}

export async function newConversation() {
  if (gen.active) return;
  const old = current.conv;
  // An untouched conversation is reused, not piled up.
  if (old && !Object.keys(old.nodes).length && !old.story && !old.memory) { showView(); return; }
  const conv = emptyConversation(old ? old.mode : 'chat', old ? old.system : undefined);
  openConversation(conv);
  await saveCurrent();
  setStatus('Started afresh.');
}

// Opens loaded content as a conversation of its own (the open one is kept).
export async function openLoaded(conv) {
  const old = current.conv;
  if (old && !Object.keys(old.nodes).length && !old.story && !old.memory) conv.id = old.id;
  else conv.id = emptyConversation().id;
  conv.updated = Date.now();
  openConversation(conv);
  await saveCurrent();
}

function matches(c, q) {
  if (!q) return true;
  q = q.toLowerCase();
  if ((c.title || '').toLowerCase().includes(q) || (c.story || '').toLowerCase().includes(q)) return true;
  return Object.values(c.nodes || {}).some((n) => typeof n.text === 'string' && n.text.toLowerCase().includes(q));
}

export async function refreshList() {
  try { cache = await listConversations(); } catch (e) { cache = []; }
  const q = $('conv-search').value.trim();
  const list = $('conv-list');
  list.textContent = '';
  const shown = cache.filter((c) => matches(c, q));
  if (!shown.length) list.append(el('li', { className: 'empty', textContent: q ? 'Nothing matches.' : 'No conversations yet.' }));
  for (const c of shown) {
    const active = current.conv && c.id === current.conv.id;
    const when = new Date(c.updated || 0).toLocaleString([], { dateStyle: 'short', timeStyle: 'short' });
    const title = c.title || 'New chat';
    list.append(el('li', { className: active ? 'active' : '', dataset: { id: c.id } },
      el('button', { type: 'button', className: 'conv-open', 'aria-current': active ? 'true' : null, title, disabled: gen.active, onclick: () => switchTo(c.id) },
        title, el('small', { textContent: (c.mode === 'story' ? 'Story · ' : '') + when })),
      el('button', { type: 'button', className: 'conv-act conv-rename', textContent: '✎', title: 'Rename', 'aria-label': 'Rename ' + title, disabled: gen.active, onclick: () => rename(c.id) }),
      el('button', { type: 'button', className: 'conv-act conv-delete', textContent: '✕', title: 'Delete', 'aria-label': 'Delete ' + title, disabled: gen.active, onclick: () => remove(c.id) })));
  }
}

async function switchTo(id) {
  if (gen.active || (current.conv && current.conv.id === id)) { closeSideOnPhone(); return; }
  await saving;
  const conv = normaliseConversation(await getConversation(id));
  if (!conv) { setStatus('That conversation could not be read.', true); return; }
  openConversation(conv);
  closeSideOnPhone();
}

async function rename(id) {
  const conv = id === current.conv.id ? current.conv : normaliseConversation(await getConversation(id));
  if (!conv) return;
  const title = prompt('New name for the conversation:', conv.title);
  if (title === null) return;
  conv.title = title.trim();
  conv.titleEdited = !!conv.title;
  if (conv === current.conv) await saveCurrent();
  else { conv.title = autoTitle(conv); await putConversation(conv); await refreshList(); }
}

async function remove(id) {
  const c = cache.find((x) => x.id === id);
  if (!confirm('Delete "' + ((c && c.title) || 'this conversation') + '"?')) return;
  await saving;
  await deleteConversation(id);
  if (current.conv && current.conv.id === id) {
    const rest = (await listConversations()).filter((x) => x.id !== id);
    const next = rest.length ? normaliseConversation(rest[0]) : null;
    openConversation(next || emptyConversation(current.conv.mode, current.conv.system));
    if (!next) await saveCurrent();
  }
  await refreshList();
}

async function exportAll() {
  await saving;
  const all = await listConversations();
  downloadText('conversations.json', JSON.stringify({ lanthe_conversations: 1, conversations: all }, null, 1));
  setStatus('Exported ' + all.length + ' conversation' + (all.length === 1 ? '' : 's') + '.');
}

// Reads a file of conversations (or of one): each is added with a fresh id when its id is taken.
async function importFile(file) {
  if (!file) return;
  if (file.size > 64 * 1024 * 1024) { setStatus('That file is too large to import.', true); return; }
  let data;
  try { data = JSON.parse(await readFileAs(file, 'text')); } catch (e) { setStatus('That file is not JSON.', true); return; }
  const list = Array.isArray(data) ? data : data && Array.isArray(data.conversations) ? data.conversations : [data];
  const known = new Set(cache.map((c) => c.id));
  let added = 0, last = null;
  for (const item of list) {
    const conv = normaliseConversation(item);
    if (!conv) continue;
    if (known.has(conv.id)) conv.id = emptyConversation().id;
    known.add(conv.id);
    conv.title = autoTitle(conv);
    await putConversation(conv);
    added++; last = conv;
  }
  if (!added) { setStatus('No conversations found in ' + file.name + '.', true); return; }
  setStatus('Imported ' + added + ' conversation' + (added === 1 ? '' : 's') + '.');
  if (last) openConversation(last);
  await refreshList();
}

export function exportCurrentName() { return fileSafe(current.conv ? autoTitle(current.conv) : 'save') + '.json'; }

// The side list: a column on a wide screen, a drawer on a narrow one.
const narrow = () => window.matchMedia('(max-width: 900px)').matches;
export function setSide(open) {
  document.body.classList.toggle('side-closed', !open);
  $('side-btn').setAttribute('aria-expanded', String(open));
  $('side-shade').classList.toggle('hidden', !(open && narrow()));
}
function closeSideOnPhone() { if (narrow()) setSide(false); }

export function focusSearch() {
  setSide(true);
  $('conv-search').focus();
  $('conv-search').select();
}

// Opens the conversation used last (or a new one), taking over a chat kept by
// an older version of this page.
export async function initConversations() {
  setSide(!narrow());
  window.matchMedia('(max-width: 900px)').addEventListener('change', (e) => setSide(!e.matches));
  $('side-btn').addEventListener('click', () => setSide(document.body.classList.contains('side-closed')));
  $('side-shade').addEventListener('click', () => setSide(false));
  $('conv-new').addEventListener('click', () => { newConversation(); closeSideOnPhone(); });
  $('conv-search').addEventListener('input', refreshList);
  $('conv-export').addEventListener('click', exportAll);
  $('conv-import').addEventListener('click', () => $('conv-import-file').click());
  $('conv-import-file').addEventListener('change', (e) => { importFile(e.target.files[0]); e.target.value = ''; });

  let all = [];
  try { all = await listConversations(); } catch (e) { /* storage off */ }
  const older = loadJson(localStorage, 'lanthe_session', null);
  if (older && !all.length) {
    const conv = normaliseConversation(Object.assign({ lanthe: 1 }, older));
    if (conv && (pathOf(conv).length || conv.story || conv.memory)) { conv.title = autoTitle(conv); await putConversation(conv); all = [conv]; }
  }
  try { localStorage.removeItem('lanthe_session'); } catch (e) { /* private mode */ }
  const want = localStorage.getItem(CURRENT_KEY);
  const pick = all.find((c) => c.id === want) || all[0];
  const conv = pick ? normaliseConversation(pick) : emptyConversation('chat');
  openConversation(conv);
  if (!pick) await saveCurrent();
}
