'use strict';
// The workspace packages' types tests share this: a package's declarations
// compiled as a user's project sees them (the packages linked under
// node_modules), with the TypeScript the package pins and with the current
// major release, and snippets that misuse an API held to their diagnostics.
// It belongs to the repository's tests; no published package requires it.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

// Where a package of the given name is, as the package at packageDir resolves it.
function packageDirOf(name, packageDir) {
  return path.dirname(require.resolve(`${name}/package.json`, { paths: [packageDir] }));
}

// The compilers the package at packageDir has: its pinned TypeScript and the next major.
function compilersOf(packageDir) {
  return ['typescript', 'typescript-next'].map((name) => {
    const dir = packageDirOf(name, packageDir);
    return { version: require(path.join(dir, 'package.json')).version, tsc: path.join(dir, 'bin', 'tsc') };
  });
}

// A maker of projects: withProject(compilerOptions, files, sources, run)
// writes the given files (the text in sources, else the file of typesDir)
// and a tsconfig of them into a fresh directory whose node_modules has the
// links (name -> directory), runs run(dir) and removes the directory.
function projectMaker({ typesDir, links, prefix }) {
  return function withProject(compilerOptions, files, sources, run) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    try {
      fs.mkdirSync(path.join(dir, 'node_modules', '@types'), { recursive: true });
      for (const [name, target] of Object.entries(links)) fs.symlinkSync(target, path.join(dir, 'node_modules', name), 'dir');
      for (const file of files) fs.writeFileSync(path.join(dir, file), sources[file] ?? fs.readFileSync(path.join(typesDir, file)));
      fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({ compilerOptions, files }));
      return run(dir);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  };
}

// The compilers get no sanitizer runtime preloaded into node: TypeScript 7
// runs a native program of its own.
const { LD_PRELOAD: _preload, ...compilerEnv } = process.env;

// Diagnostics name files relative to the project's directory.
function compile(compiler, project, { emit = false } = {}) {
  const result = spawnSync(process.execPath, [compiler.tsc, ...(emit ? [] : ['--noEmit']), '--pretty', 'false', '-p', '.'], {
    cwd: project,
    encoding: 'utf8',
    env: compilerEnv,
    timeout: 120000,
  });
  return { status: result.status, output: `${result.stdout}${result.stderr}` };
}

// Each snippet (name -> [code or codes, body], compiled as <name>.ts after
// the prelude) fails with its diagnostic (or one of them: TypeScript 7 may
// name another fault of the same misuse than 5 does), and the prelude
// itself compiles.
function assertMisusesFail(result, snippets, prelude) {
  const preludeLines = prelude.split('\n').length - 1;
  assert.notEqual(result.status, 0, result.output);
  for (const [name, [codes]] of Object.entries(snippets)) {
    const errors = result.output.split('\n').filter((line) => line.startsWith(`${name}.ts(`));
    assert.ok(
      errors.some((line) => [codes].flat().some((code) => line.includes(`error ${code}:`))),
      `${name}.ts should fail with ${codes}, got:\n${errors.join('\n') || '(no error)'}\n\n${result.output}`,
    );
    assert.ok(
      errors.every((line) => Number(/^[^(]+\((\d+),/.exec(line)[1]) > preludeLines),
      `${name}.ts: the prelude itself must compile:\n${errors.join('\n')}`,
    );
  }
}

// The snippets' sources, each after the prelude, by file name.
function misuseSources(snippets, prelude) {
  return Object.fromEntries(Object.entries(snippets).map(([name, [, body]]) => [`${name}.ts`, `${prelude}${body}\n`]));
}

module.exports = { packageDirOf, compilersOf, projectMaker, compile, assertMisusesFail, misuseSources };
