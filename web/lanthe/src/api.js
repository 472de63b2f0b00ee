// Talking to the server: the API key, JSON requests, errors worded for people,
// and the status line those errors land in.
import { $ } from './util.js';

export const auth = { key: sessionStorage.getItem('lanthe_apikey') || '' };

export function setApiKey(k) {
  auth.key = k;
  if (k) sessionStorage.setItem('lanthe_apikey', k); else sessionStorage.removeItem('lanthe_apikey');
}

export function headers(json = true) {
  const h = {};
  if (json) h['Content-Type'] = 'application/json';
  if (auth.key) h['Authorization'] = 'Bearer ' + auth.key;
  return h;
}

export class HttpError extends Error {
  constructor(status, msg) { super(msg); this.status = status; }
}

export function errorText(status, detail) {
  if (status === 401) return 'The server needs an API key: enter it in Settings.';
  if (status === 503) return detail || 'The server is busy with another request; try again in a moment.';
  return 'The server answered with error ' + status + (detail ? ': ' + detail : '.');
}

// The message inside an error body of any of the server's dialects.
function detailOf(data) {
  if (!data || typeof data !== 'object') return '';
  if (data.detail && typeof data.detail.msg === 'string') return data.detail.msg;
  if (data.error && typeof data.error.message === 'string') return data.error.message;
  if (typeof data.error === 'string') return data.error;
  return '';
}

export async function getJson(path) {
  const r = await fetch(path, { headers: headers(false), cache: 'no-store' });
  if (!r.ok) throw new HttpError(r.status, errorText(r.status));
  return r.json();
}

export async function postJson(path, body, signal) {
  const r = await fetch(path, { method: 'POST', headers: headers(), body: JSON.stringify(body), signal });
  const text = await r.text();
  let data = null;
  try { data = text ? JSON.parse(text) : null; } catch (e) { data = text; }
  if (!r.ok && !(data && typeof data === 'object' && 'error' in data)) throw new HttpError(r.status, errorText(r.status, detailOf(data)));
  return data;
}

// A POST whose answer is a file (speech): the blob, or an HttpError.
export async function postForBlob(path, body) {
  const isForm = body instanceof FormData;
  const r = await fetch(path, { method: 'POST', headers: headers(!isForm), body: isForm ? body : JSON.stringify(body) });
  if (!r.ok) {
    let data = null;
    try { data = await r.json(); } catch (e) { /* not JSON */ }
    throw new HttpError(r.status, errorText(r.status, detailOf(data)));
  }
  return r.blob();
}

export async function postForm(path, form) {
  const r = await fetch(path, { method: 'POST', headers: headers(false), body: form });
  let data = null;
  try { data = await r.json(); } catch (e) { /* not JSON */ }
  if (!r.ok) throw new HttpError(r.status, errorText(r.status, detailOf(data)));
  return data;
}

export function setStatus(text, isError) {
  const s = $('status');
  s.textContent = text;
  s.classList.toggle('error', !!isError);
}

export function reportError(e) {
  if (e && e.name === 'AbortError') return;
  if (e instanceof HttpError) {
    setStatus(e.message, true);
    if (e.status === 401) $('key-box').classList.remove('hidden');
  } else {
    setStatus('Cannot reach the server (' + (e && e.message ? e.message : e) + ').', true);
  }
}
