// Conversations kept in this browser's IndexedDB (one record per
// conversation), with a memory-only fallback where IndexedDB is off.
const DB_NAME = 'lanthe';
const STORE = 'conversations';
let dbPromise = null;
const memory = new Map();

function openDb() {
  if (!dbPromise) {
    dbPromise = new Promise((resolve) => {
      if (!window.indexedDB) { resolve(null); return; }
      const req = indexedDB.open(DB_NAME, 1);
      req.onupgradeneeded = () => req.result.createObjectStore(STORE, { keyPath: 'id' });
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => resolve(null);
    });
  }
  return dbPromise;
}

async function run(mode, fn) {
  const db = await openDb();
  if (!db) { const r = fn(null); return r ? r.result : undefined; }
  return new Promise((resolve, reject) => {
    const tx = db.transaction(STORE, mode);
    const req = fn(tx.objectStore(STORE));
    tx.oncomplete = () => resolve(req ? req.result : undefined);
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error || new Error('storage transaction aborted'));
  });
}

export async function listConversations() {
  const all = await run('readonly', (s) => (s ? s.getAll() : { result: [...memory.values()] }));
  return (all || []).sort((a, b) => (b.updated || 0) - (a.updated || 0));
}

export function getConversation(id) {
  return run('readonly', (s) => (s ? s.get(id) : { result: memory.get(id) }));
}

export function putConversation(conv) {
  // A structured clone of plain data: what is stored cannot change under us.
  const copy = JSON.parse(JSON.stringify(conv));
  return run('readwrite', (s) => (s ? s.put(copy) : (memory.set(copy.id, copy), null)));
}

export function deleteConversation(id) {
  return run('readwrite', (s) => (s ? s.delete(id) : (memory.delete(id), null)));
}
