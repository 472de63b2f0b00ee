// The shared story: every participant polls the turn counters and fetches the
// story when they move; local changes replace the shared story as a whole.
import { $ } from './util.js';
import { headers, HttpError, errorText, postJson, setStatus, reportError } from './api.js';
import { current, gen, mp, SAVE_FORMAT } from './state.js';
import { readLoaded } from './slots.js';
import { openConversation, saveCurrent } from './conversations.js';

function syncStoryFields() {
  current.conv.story = $('story-text').value;
  current.conv.memory = $('story-memory').value;
}

export async function pushShared() {
  if (!mp.on || mp.pushing) return;
  mp.pushing = true;
  try {
    syncStoryFields();
    const r = await postJson('/api/extra/multiplayer/setstory', { full_update: true, data_format: SAVE_FORMAT, sender: mp.sender, data: JSON.stringify(current.conv) });
    if (r && r.success) { mp.major = r.turn_major; mp.minor = r.turn_minor; showMp(r.idle); }
    else if (r && r.error) setStatus('Shared story: ' + r.error, true);
  } catch (e) { reportError(e); }
  finally { mp.pushing = false; }
}

// Takes the shared story in and opens it.
async function pullShared() {
  const r = await fetch('/api/extra/multiplayer/getstory', { method: 'POST', headers: headers(), body: '{}' });
  if (!r.ok) throw new HttpError(r.status, errorText(r.status));
  const text = await r.text();
  if (!text) return false;
  const conv = readLoaded(text);
  if (!conv) return false;
  // Our own format keeps the shared conversation's id; a plain story goes into the open one.
  if (!/^\s*\{[^]*"lanthe"/.test(text)) conv.id = current.conv.id;
  if (gen.active) conv.mode = current.conv.mode;
  openConversation(conv);
  saveCurrent();
  return true;
}

function showMp(idle) {
  mp.idle = idle !== false;
  const el = $('mp-status');
  el.classList.toggle('hidden', !mp.on);
  el.textContent = mp.on ? 'Shared · turn ' + mp.major + '.' + mp.minor + (mp.idle ? '' : ' · someone is busy') : '';
}

async function pollShared() {
  if (!mp.on) return;
  try {
    const r = await postJson('/api/extra/multiplayer/status', { sender: mp.sender, senderbusy: gen.active });
    if (r && r.error) { setStatus('Shared story: ' + r.error, true); leaveShared(); return; }
    if (r && (r.turn_major !== mp.major || r.turn_minor !== mp.minor) && !gen.active && !mp.pushing) {
      mp.major = r.turn_major; mp.minor = r.turn_minor;
      if (await pullShared()) setStatus('The shared story changed.');
    }
    showMp(r ? r.idle : true);
  } catch (e) { /* a missed poll is retried */ }
  if (mp.on) mp.timer = setTimeout(pollShared, 1500);
}

async function joinShared() {
  mp.on = true;
  $('mp-btn').setAttribute('aria-pressed', 'true');
  try {
    const r = await postJson('/api/extra/multiplayer/status', { sender: mp.sender, senderbusy: false });
    if (r && r.error) { setStatus('Shared story: ' + r.error, true); leaveShared(); return; }
    mp.major = r.turn_major; mp.minor = r.turn_minor;
    const pulled = await pullShared();
    if (!pulled) await pushShared();
    setStatus(pulled ? 'Joined the shared story.' : 'Started a shared story with this session.');
    showMp(r.idle);
  } catch (e) { reportError(e); leaveShared(); return; }
  mp.timer = setTimeout(pollShared, 1500);
}

function leaveShared() {
  mp.on = false;
  clearTimeout(mp.timer);
  $('mp-btn').setAttribute('aria-pressed', 'false');
  showMp(true);
}

export function wireShared() {
  $('mp-btn').addEventListener('click', () => { if (mp.on) { leaveShared(); setStatus('Left the shared story.'); } else joinShared(); });
}
