// Builds the client page: bundles src/main.js and its libraries, puts the
// script and src/style.css into index.html and writes one self-contained file.
//
//   node build.mjs OUTPUT_FILE
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

let build;
try {
  ({ build } = await import('esbuild'));
} catch (e) {
  console.error('build.mjs: the page\'s libraries are not installed (run scripts/setup.sh): ' + e.message);
  process.exit(1);
}

const here = path.dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) { console.error('usage: node build.mjs OUTPUT_FILE'); process.exit(2); }

const bundle = await build({
  entryPoints: [path.join(here, 'src/main.js')],
  bundle: true, minify: true, format: 'iife', target: ['chrome100', 'firefox100', 'safari15'],
  legalComments: 'none', write: false, charset: 'utf8', logLevel: 'warning',
});
const script = bundle.outputFiles[0].text;
const css = (await build({
  entryPoints: [path.join(here, 'src/style.css')], bundle: true, minify: true, write: false, logLevel: 'warning',
})).outputFiles[0].text;

// "</script" inside the bundle would end the element early.
const safeScript = script.replace(/<\/(script)/gi, '<\\/$1');
const html = fs.readFileSync(path.join(here, 'index.html'), 'utf8');
for (const mark of ['/*STYLE*/', '/*SCRIPT*/']) if (html.split(mark).length !== 2) throw new Error('index.html must hold ' + mark + ' once');
const page = html.replace('/*STYLE*/', () => css.trim()).replace('/*SCRIPT*/', () => safeScript.trim());

fs.mkdirSync(path.dirname(path.resolve(out)), { recursive: true });
const tmp = out + '.tmp';
fs.writeFileSync(tmp, page);
fs.renameSync(tmp, out);
console.log('lanthe page: ' + out + ' (' + Math.round(page.length / 1024) + ' KiB)');
