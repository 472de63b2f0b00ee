// Rich answers: Markdown (with tables, code blocks highlighted and given a copy
// button, inline and block maths as MathML), sanitised before it reaches the
// page; reasoning blocks folded under a "thinking" header. A streaming answer
// is rendered incrementally: finished blocks are laid out once, only the block
// still growing is redone, so the text above it never jumps.
import { Marked } from 'marked';
import DOMPurify from 'dompurify';
import katex from 'katex';
import hljs from 'highlight.js/lib/core';
import bash from 'highlight.js/lib/languages/bash';
import c from 'highlight.js/lib/languages/c';
import cpp from 'highlight.js/lib/languages/cpp';
import css from 'highlight.js/lib/languages/css';
import javascript from 'highlight.js/lib/languages/javascript';
import json from 'highlight.js/lib/languages/json';
import python from 'highlight.js/lib/languages/python';
import rust from 'highlight.js/lib/languages/rust';
import sql from 'highlight.js/lib/languages/sql';
import typescript from 'highlight.js/lib/languages/typescript';
import xml from 'highlight.js/lib/languages/xml';
import yaml from 'highlight.js/lib/languages/yaml';
import { escapeHtml } from './util.js';

for (const [name, lang] of Object.entries({ bash, c, cpp, css, javascript, json, python, rust, sql, typescript, xml, yaml })) hljs.registerLanguage(name, lang);
hljs.registerAliases(['sh', 'shell', 'console'], { languageName: 'bash' });
hljs.registerAliases(['js', 'jsx', 'mjs'], { languageName: 'javascript' });
hljs.registerAliases(['ts', 'tsx'], { languageName: 'typescript' });
hljs.registerAliases(['py'], { languageName: 'python' });
hljs.registerAliases(['html', 'svg'], { languageName: 'xml' });
hljs.registerAliases(['c++', 'h', 'hpp', 'cc'], { languageName: 'cpp' });
hljs.registerAliases(['rs'], { languageName: 'rust' });
hljs.registerAliases(['yml'], { languageName: 'yaml' });

function tex(text, display) {
  return katex.renderToString(text, { displayMode: display, output: 'mathml', throwOnError: false, strict: 'ignore' });
}

// $$…$$ and \[…\] as blocks, $…$ and \(…\) inline (a $ followed by a digit
// and a space before the closing $ is money, not maths).
const mathBlock = {
  name: 'mathBlock', level: 'block',
  start(src) { const m = src.match(/\$\$|\\\[/); return m ? m.index : undefined; },
  tokenizer(src) {
    const m = /^(?:\$\$([^]+?)\$\$|\\\[([^]+?)\\\])[ \t]*(?:\n|$)/.exec(src);
    if (m) return { type: 'mathBlock', raw: m[0], text: (m[1] ?? m[2]).trim() };
  },
  renderer(t) { return '<div class="math-block">' + tex(t.text, true) + '</div>'; },
};
const mathInline = {
  name: 'mathInline', level: 'inline',
  start(src) { const m = src.match(/\$|\\\(/); return m ? m.index : undefined; },
  tokenizer(src) {
    let m = /^\\\(([^]+?)\\\)/.exec(src);
    if (m) return { type: 'mathInline', raw: m[0], text: m[1].trim() };
    m = /^\$(?!\s)([^$\n]+?)(?<!\s)\$(?!\d)/.exec(src);
    if (m) return { type: 'mathInline', raw: m[0], text: m[1] };
  },
  renderer(t) { return tex(t.text, false); },
};

const marked = new Marked({ gfm: true, breaks: true });
marked.use({
  extensions: [mathBlock, mathInline],
  renderer: {
    code({ text, lang }) {
      const name = String(lang || '').trim().split(/\s+/)[0].toLowerCase();
      const known = name && hljs.getLanguage(name);
      const body = known ? hljs.highlight(text, { language: name, ignoreIllegals: true }).value : escapeHtml(text);
      return '<div class="code-block"><div class="code-head"><span>' + escapeHtml(name || 'text') +
        '</span><button type="button" class="copy-btn" aria-label="Copy the code">Copy</button></div><pre><code class="hljs' +
        (known ? ' language-' + escapeHtml(name) : '') + '">' + body + '</code></pre></div>';
    },
  },
});

// Links open in a new tab; images load only from data: URLs (the page asks
// nothing of any other address).
DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A' && node.getAttribute('href')) { node.setAttribute('target', '_blank'); node.setAttribute('rel', 'noopener noreferrer'); }
  if (node.tagName === 'IMG' && !/^data:image\//.test(node.getAttribute('src') || '')) node.removeAttribute('src');
});
const PURIFY = { ADD_ATTR: ['target'], FORBID_TAGS: ['style', 'form', 'input', 'textarea', 'select'] };

// (Trimmed: the line breaks the parser puts after blocks would read as text
// that comes and goes while an answer streams.)
export function renderMarkdown(src) {
  return DOMPurify.sanitize(marked.parse(src).trim(), PURIFY);
}
function renderTokens(tokens) {
  return DOMPurify.sanitize(marked.parser(tokens).trim(), PURIFY);
}

// Splits off a leading reasoning block: {think, open, answer}; `open` while
// its end tag has not arrived yet.
export function splitThink(text) {
  const m = /^\s*<think>([^]*?)(<\/think>|$)/.exec(text);
  if (!m) return { think: null, open: false, answer: text };
  return { think: m[1].trim(), open: !m[2], answer: text.slice(m[0].length).replace(/^\s+/, '') };
}

// Plain text of an answer, for reading aloud: no reasoning, no marks.
export function plainText(text) {
  const div = document.createElement('div');
  div.innerHTML = renderMarkdown(splitThink(text).answer);
  div.querySelectorAll('.code-head').forEach((h) => h.remove());
  return div.textContent.replace(/\s+/g, ' ').trim();
}

// Renders an answer into `box` (the .msg-text element). While streaming,
// blocks that are complete are kept and only the last one is redone.
export function renderAnswer(box, text, streaming) {
  const { think, open, answer } = splitThink(text);
  let st = box._md;
  if (!st) {
    box.textContent = '';
    st = box._md = { thinkEl: null, thinkBody: null, done: document.createElement('div'), tail: document.createElement('div'), count: 0 };
    st.done.className = 'md-done';
    st.tail.className = 'md-tail';
    box.append(st.done, st.tail);
  }
  if (think !== null) {
    if (!st.thinkEl) {
      st.thinkEl = document.createElement('details');
      st.thinkEl.className = 'think';
      const sum = document.createElement('summary');
      st.thinkBody = document.createElement('div');
      st.thinkEl.append(sum, st.thinkBody);
      box.prepend(st.thinkEl);
    }
    st.thinkEl.firstChild.textContent = open ? 'thinking…' : 'thinking';
    st.thinkBody.innerHTML = renderMarkdown(think);
  } else if (st.thinkEl) {
    st.thinkEl.remove(); st.thinkEl = null;
  }
  if (!streaming) {
    st.done.innerHTML = renderMarkdown(answer);
    st.tail.textContent = '';
    st.count = -1; // laid out whole: a stream that follows (continue) starts afresh
    return;
  }
  if (st.count < 0) { st.done.textContent = ''; st.count = 0; }
  const tokens = marked.lexer(answer);
  const links = tokens.links;
  const complete = Math.max(0, tokens.length - 1);
  if (complete < st.count) { st.done.textContent = ''; st.count = 0; }
  if (complete > st.count) {
    const fresh = tokens.slice(st.count, complete);
    fresh.links = links;
    st.done.insertAdjacentHTML('beforeend', renderTokens(fresh));
    st.count = complete;
  }
  const last = tokens.slice(complete);
  last.links = links;
  st.tail.innerHTML = renderTokens(last);
}
