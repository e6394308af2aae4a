'use strict';
// The links between the READMEs and the pages under docs/: every relative
// link names a file that exists and, with a #fragment, a heading in it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const top = path.join(__dirname, '..', '..', '..');

function pages() {
  const inDir = (dir) =>
    fs.existsSync(path.join(top, dir))
      ? fs.readdirSync(path.join(top, dir)).filter((name) => name.endsWith('.md')).map((name) => path.join(dir, name))
      : [];
  return ['README.md', 'CHANGELOG.md', ...inDir('docs'), ...inDir('examples'), ...inDir('packages/drivers'), ...inDir('packages/monitor')];
}

// GitHub's anchors: lower case, punctuation dropped, spaces to hyphens.
function slug(heading) {
  return heading
    .trim()
    .toLowerCase()
    .replace(/[^\p{L}\p{N} _-]/gu, '')
    .replace(/ /g, '-');
}

function anchorsOf(file) {
  const text = fs.readFileSync(file, 'utf8').replace(/```[\s\S]*?```/g, '');
  return new Set([...text.matchAll(/^#+ (.+)$/gm)].map((match) => slug(match[1])));
}

function linksOf(file) {
  const text = fs.readFileSync(file, 'utf8').replace(/```[\s\S]*?```/g, '').replace(/`[^`\n]*`/g, '');
  return [...text.matchAll(/\]\(([^)\s]+)\)/g)].map((match) => match[1]).filter((target) => !/^[a-z]+:/.test(target));
}

test('relative links in the READMEs and docs/ reach a file and, with a fragment, a heading', () => {
  const broken = [];
  for (const page of pages()) {
    const from = path.join(top, page);
    for (const link of linksOf(from)) {
      const [target, fragment] = link.split('#');
      const file = target ? path.resolve(path.dirname(from), target) : from;
      if (!fs.existsSync(file)) broken.push(`${page}: ${link} (no such file)`);
      else if (fragment && !(fs.statSync(file).isFile() && anchorsOf(file).has(fragment))) {
        broken.push(`${page}: ${link} (no such heading)`);
      }
    }
  }
  assert.deepEqual(broken, []);
});

test('the table of contents of the README lists each of its sections', () => {
  const readme = fs.readFileSync(path.join(top, 'README.md'), 'utf8');
  const contents = readme.slice(readme.indexOf('## Contents'), readme.indexOf('\n## ', readme.indexOf('## Contents') + 1));
  const listed = [...contents.matchAll(/\]\(#([^)]+)\)/g)].map((match) => match[1]);
  const sections = [...readme.replace(/```[\s\S]*?```/g, '').matchAll(/^## (.+)$/gm)]
    .map((match) => slug(match[1]))
    .filter((anchor) => anchor !== 'contents');
  assert.deepEqual(listed, sections);
});
