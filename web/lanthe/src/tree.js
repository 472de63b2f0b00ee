// A conversation and its message tree. Every message is a node with a parent;
// an edited question or a regenerated answer is a new sibling, so the earlier
// one stays as a branch to switch back to. `leaf` is the end of the branch
// shown; each node remembers which child was last shown (`sel`).
import { randomId } from './util.js';

export function emptyConversation(mode, system) {
  const now = Date.now();
  return {
    lanthe: 2, id: randomId('c'), title: '', titleEdited: false, created: now, updated: now,
    mode: mode === 'story' ? 'story' : 'chat', system: system ?? 'You are a helpful assistant.', overrides: null,
    nodes: {}, leaf: null, seq: 0, story: '', memory: '',
  };
}

export function childrenOf(conv, parentId) {
  return Object.values(conv.nodes).filter((n) => (n.parent ?? null) === (parentId ?? null)).sort((a, b) => a.seq - b.seq);
}

// The messages of the branch shown, oldest first.
export function pathOf(conv) {
  const out = [];
  let id = conv.leaf;
  const seen = new Set();
  while (id && conv.nodes[id] && !seen.has(id)) {
    seen.add(id);
    out.push(conv.nodes[id]);
    id = conv.nodes[id].parent;
  }
  return out.reverse();
}

export function addNode(conv, parentId, role, text, extra) {
  const node = Object.assign({ id: randomId('m'), parent: parentId ?? null, role, text, seq: ++conv.seq }, extra || {});
  conv.nodes[node.id] = node;
  if (parentId && conv.nodes[parentId]) conv.nodes[parentId].sel = node.id;
  conv.leaf = node.id;
  return node;
}

// Follows the remembered choices down from a node to the end of its branch.
function deepest(conv, id) {
  const seen = new Set();
  for (;;) {
    seen.add(id);
    const node = conv.nodes[id];
    let next = node.sel && conv.nodes[node.sel] && conv.nodes[node.sel].parent === id ? node.sel : null;
    if (!next) { const kids = childrenOf(conv, id); next = kids.length ? kids[kids.length - 1].id : null; }
    if (!next || seen.has(next)) return id;
    id = next;
  }
}

// Shows the branch through node `id`.
export function selectNode(conv, id) {
  const node = conv.nodes[id];
  if (!node) return;
  if (node.parent && conv.nodes[node.parent]) conv.nodes[node.parent].sel = id;
  conv.leaf = deepest(conv, id);
}

// The node's position among its siblings: [index, count, siblings].
export function siblingsOf(conv, node) {
  const sibs = childrenOf(conv, node.parent);
  return [sibs.findIndex((s) => s.id === node.id), sibs.length, sibs];
}

// Removes one message; what followed it moves up to its parent.
export function removeNode(conv, id) {
  const node = conv.nodes[id];
  if (!node) return;
  for (const kid of childrenOf(conv, id)) kid.parent = node.parent;
  const parent = node.parent ? conv.nodes[node.parent] : null;
  if (parent && parent.sel === id) parent.sel = node.sel || null;
  delete conv.nodes[id];
  if (conv.leaf === id) {
    if (node.sel && conv.nodes[node.sel]) conv.leaf = deepest(conv, node.sel);
    else if (node.parent) conv.leaf = deepest(conv, node.parent);
    else { const roots = childrenOf(conv, null); conv.leaf = roots.length ? deepest(conv, roots[roots.length - 1].id) : null; }
  }
}

// A conversation holding a flat list of {role, text} messages.
export function fromMessages(conv, messages) {
  let parent = null;
  for (const m of messages) parent = addNode(conv, parent, m.role === 'user' ? 'user' : 'assistant', m.text).id;
  return conv;
}

// Checks and completes a conversation read from storage, a file or a slot;
// null when it is not one.
export function normaliseConversation(data) {
  if (!data || typeof data !== 'object' || !data.lanthe) return null;
  const c = Object.assign(emptyConversation(data.mode), data);
  for (const k of ['system', 'story', 'memory', 'title']) if (typeof c[k] !== 'string') c[k] = '';
  c.mode = c.mode === 'story' ? 'story' : 'chat';
  if (data.lanthe === 1 || !c.nodes || typeof c.nodes !== 'object') {
    const msgs = Array.isArray(data.messages) ? data.messages.filter((m) => m && typeof m.text === 'string') : [];
    c.nodes = {}; c.leaf = null; c.seq = 0;
    fromMessages(c, msgs);
    delete c.messages;
    c.lanthe = 2;
  } else {
    for (const [id, n] of Object.entries(c.nodes)) {
      if (!n || typeof n.text !== 'string' || n.id !== id) { delete c.nodes[id]; continue; }
      n.role = n.role === 'user' ? 'user' : 'assistant';
      if (n.parent && !data.nodes[n.parent]) n.parent = null;
      c.seq = Math.max(c.seq || 0, Number(n.seq) || 0);
    }
    if (c.leaf && !c.nodes[c.leaf]) c.leaf = null;
  }
  if (typeof c.id !== 'string' || !c.id) c.id = emptyConversation().id;
  if (c.overrides && typeof c.overrides !== 'object') c.overrides = null;
  return c;
}

export function autoTitle(conv) {
  if (conv.titleEdited && conv.title) return conv.title;
  if (conv.mode === 'story') return (conv.story || '').trim().slice(0, 40) || 'Story';
  const first = pathOf(conv).find((m) => m.role === 'user' && m.kind !== 'draw') || pathOf(conv).find((m) => m.role === 'user');
  return first ? first.text.trim().replace(/\s+/g, ' ').slice(0, 40) || 'Chat' : 'New chat';
}
