// The settings dialog: connection, chat names and format, the system prompt
// and generation fields of the open conversation (its own, or everyone's),
// theme, read-aloud voice and image size.
import { $, el, clampNum } from './util.js';
import { auth, setApiKey } from './api.js';
import { settings, saveSettings, DEFAULTS, NUMERIC, IMAGE_FIELDS, server, current, effective, mp } from './state.js';
import { FORMATS } from './formats.js';
import { saveCurrent } from './conversations.js';
import { pushShared } from './shared.js';

export function applyTheme() {
  if (settings.theme === 'light' || settings.theme === 'dark') document.documentElement.dataset.theme = settings.theme;
  else delete document.documentElement.dataset.theme;
}

export function fillFormatSelect() {
  const sel = $('set-format');
  sel.textContent = '';
  sel.append(el('option', { value: 'auto', textContent: "Server's chat adapter (automatic)" }));
  for (const k of Object.keys(FORMATS)) sel.append(el('option', { value: k, textContent: FORMATS[k].name }));
  sel.value = FORMATS[settings.format] ? settings.format : 'auto';
  $('format-hint').textContent = server.guessed
    ? "The model's template looks like " + FORMATS[server.guessed].name + '.'
    : "The model's template was not recognised; stop strings fall back to Alpaca.";
}

function openSettings() {
  const eff = effective();
  $('set-apikey').value = auth.key;
  $('set-stream').checked = !!settings.stream;
  $('set-username').value = settings.username;
  $('set-botname').value = settings.botname;
  $('set-system').value = current.conv.system || '';
  $('set-websearch').checked = !!settings.websearch;
  $('set-max_context_length').max = String(server.maxctx);
  $('ctx-hint').textContent = 'The server allows up to ' + server.maxctx + '.';
  fillFormatSelect();
  for (const k of Object.keys(NUMERIC)) $('set-' + k).value = String(eff[k]);
  for (const k of Object.keys(IMAGE_FIELDS)) $('set-' + k).value = String(settings[k]);
  $('set-conv-own').checked = !!current.conv.overrides;
  $('set-theme').value = settings.theme;
  $('set-voice').value = settings.voice;
  $('settings-dialog').showModal();
}

// Reads the dialog back when it closes; answers whether the key changed.
function readSettings(onKeyChange, onChange) {
  const newKey = $('set-apikey').value.trim();
  const keyChanged = newKey !== auth.key;
  setApiKey(newKey);
  settings.stream = $('set-stream').checked;
  settings.username = $('set-username').value.trim() || DEFAULTS.username;
  settings.botname = $('set-botname').value.trim() || DEFAULTS.botname;
  settings.format = $('set-format').value;
  settings.websearch = $('set-websearch').checked;
  settings.theme = $('set-theme').value;
  settings.voice = $('set-voice').value;
  const gen = {};
  for (const k of Object.keys(NUMERIC)) {
    const [lo, hi, whole] = NUMERIC[k];
    const max = k === 'max_context_length' ? server.maxctx : hi;
    gen[k] = clampNum($('set-' + k).value, lo, max, DEFAULTS[k], whole);
  }
  if (gen.max_length >= gen.max_context_length) gen.max_length = Math.max(1, Math.floor(gen.max_context_length / 2));
  for (const k of Object.keys(IMAGE_FIELDS)) {
    const [lo, hi, whole] = IMAGE_FIELDS[k];
    settings[k] = clampNum($('set-' + k).value, lo, hi, DEFAULTS[k], whole);
  }
  const conv = current.conv;
  if ($('set-conv-own').checked) conv.overrides = gen;
  else { conv.overrides = null; Object.assign(settings, gen); }
  const sys = $('set-system').value;
  const sysChanged = sys !== conv.system;
  conv.system = sys;
  saveSettings();
  applyTheme();
  saveCurrent();
  onChange();
  if (sysChanged && mp.on) pushShared();
  if (keyChanged) onKeyChange();
}

export function wireSettings(onKeyChange, onChange) {
  $('settings-btn').addEventListener('click', openSettings);
  $('settings-dialog').addEventListener('close', () => readSettings(onKeyChange, onChange));
  $('settings-reset').addEventListener('click', () => {
    for (const k of Object.keys(NUMERIC)) $('set-' + k).value = String(k === 'max_context_length' ? Math.min(DEFAULTS[k], server.maxctx) : DEFAULTS[k]);
    for (const k of Object.keys(IMAGE_FIELDS)) $('set-' + k).value = String(DEFAULTS[k]);
    $('set-stream').checked = DEFAULTS.stream;
    $('set-format').value = DEFAULTS.format;
  });
  window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', applyTheme);
}
