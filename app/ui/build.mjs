// Bundles the interface into dist/: the page, one script module and one style sheet (both named by
// content hash), and the pictures from public/. The desktop build embeds everything in dist/.
import * as esbuild from 'esbuild';
import { cpSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { basename } from 'node:path';

const dist = new URL('./dist/', import.meta.url).pathname;
rmSync(dist, { recursive: true, force: true });
mkdirSync(`${dist}assets`, { recursive: true });

const result = await esbuild.build({
  entryPoints: { index: 'src/main.js' },
  bundle: true,
  format: 'esm',
  minify: true,
  target: 'es2020',
  outdir: `${dist}assets`,
  entryNames: '[name]-[hash]',
  metafile: true,
  logLevel: 'warning',
});

const outputs = Object.keys(result.metafile.outputs).map((path) => basename(path));
const script = outputs.find((name) => name.endsWith('.js'));
const style = outputs.find((name) => name.endsWith('.css'));

let page = readFileSync('index.html', 'utf8');
page = page.replace('%SCRIPT%', `/assets/${script}`);
page = page.replace('%STYLE%', style ? `<link rel="stylesheet" href="/assets/${style}">` : '');
writeFileSync(`${dist}index.html`, page);
cpSync('public', dist, { recursive: true });
