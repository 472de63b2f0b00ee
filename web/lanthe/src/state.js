// The page's shared state: the settings kept in this browser, what the server
// reported, the running generation, and the open conversation.
import { loadJson, storeJson, randomId } from './util.js';

export const SAVE_FORMAT = 'lanthe_v1';

export const DEFAULTS = {
  stream: true, username: 'You', botname: 'Assistant', format: 'auto', websearch: false,
  max_length: 256, max_context_length: 4096, temperature: 0.75, top_p: 0.92, top_k: 100,
  min_p: 0.0, rep_pen: 1.07, rep_pen_range: 320, seed: -1,
  theme: 'system', voice: 'nilu', img_width: 512, img_height: 512, img_steps: 20,
};
// The generation fields a conversation may override.
export const NUMERIC = {
  max_length: [1, 8192, true], max_context_length: [64, null, true], temperature: [0, 5, false], top_p: [0, 1, false],
  top_k: [0, 1000, true], min_p: [0, 1, false], rep_pen: [1, 3, false], rep_pen_range: [0, 8192, true], seed: [-1, null, true],
};
export const IMAGE_FIELDS = { img_width: [64, 2048, true], img_height: [64, 2048, true], img_steps: [1, 150, true] };

export const settings = Object.assign({}, DEFAULTS, loadJson(localStorage, 'lanthe_settings', {}));
export function saveSettings() { storeJson(localStorage, 'lanthe_settings', settings); }

export const server = { caps: {}, props: {}, maxctx: 4096, template: '', guessed: null, model: '', preload: null };
export const gen = { active: false, key: '', controller: null, stopRequested: false, storyUndo: [] };

// The open conversation (see tree.js for its shape); replaced as a whole on switching.
export const current = { conv: null };

// The settings in force for the open conversation: its own overrides win.
export function effective() {
  const own = current.conv && current.conv.overrides;
  return own ? Object.assign({}, settings, own) : settings;
}

export const mp = { on: false, sender: sessionStorage.getItem('lanthe_sender') || randomId('lanthe-'), major: 0, minor: 0, idle: true, timer: null, pushing: false };
sessionStorage.setItem('lanthe_sender', mp.sender);
