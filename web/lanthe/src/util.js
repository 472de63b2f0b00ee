// Small helpers shared by the page's modules: element lookup, ids, numbers,
// storage that never throws, base64 of files.
export const $ = (id) => document.getElementById(id);

export function randomId(prefix) {
  const a = new Uint8Array(8);
  crypto.getRandomValues(a);
  return prefix + Array.from(a, (b) => b.toString(16).padStart(2, '0')).join('');
}

export function escapeHtml(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

export function clampNum(v, lo, hi, dflt, whole) {
  let n = Number(v);
  if (!Number.isFinite(n)) n = dflt;
  if (whole) n = Math.trunc(n);
  if (lo !== null && n < lo) n = lo;
  if (hi !== null && n > hi) n = hi;
  return n;
}

export function loadJson(store, key, dflt) {
  try { const v = store.getItem(key); return v ? JSON.parse(v) : dflt; } catch (e) { return dflt; }
}
export function storeJson(store, key, value) {
  try { store.setItem(key, JSON.stringify(value)); } catch (e) { /* storage full or off: keep going */ }
}

// Makes an element: el('button', { className: 'x', onclick: fn }, 'label', child…).
export function el(tag, props, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v === undefined || v === null) continue;
    if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (k === 'dataset') Object.assign(e.dataset, v);
    else if (k in e && !k.includes('-')) e[k] = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) if (c !== null && c !== undefined && c !== false) e.append(c);
  return e;
}

export function readFileAs(file, how) {
  return new Promise((resolve, reject) => {
    const rd = new FileReader();
    rd.onload = () => resolve(rd.result);
    rd.onerror = () => reject(rd.error || new Error('cannot read ' + file.name));
    if (how === 'text') rd.readAsText(file); else rd.readAsDataURL(file);
  });
}

// A data: URL's base64 part.
export function dataUrlBase64(url) {
  const i = String(url).indexOf('base64,');
  return i >= 0 ? url.slice(i + 7) : '';
}

export function downloadText(name, text, type) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([text], { type: type || 'application/json' }));
  a.download = name;
  document.body.appendChild(a);
  a.click();
  setTimeout(() => { URL.revokeObjectURL(a.href); a.remove(); }, 1000);
}

export function fileSafe(title) {
  return String(title).replace(/[^\w -]+/g, '').trim().slice(0, 60) || 'save';
}
