#!/usr/bin/env node
'use strict';
// Builds the add-on (and, unless the vendor's library is chosen, the
// simulated sensor library and its control add-on) with node-gyp.
//
// node-gyp cannot download the host's headers on a machine without network
// access, so when the headers ship beside the running node
// (<prefix>/include/node) they are passed with --nodedir. A header folder
// named by npm's nodedir setting is used instead; either must be of the
// running Node.js, or the build stops before compiling.
//
// A build that is already there is kept: it is redone only when its sources,
// the build's choices (library, warnings, debug, compiler flags) or the
// Node.js ABI changed since (build/calorix-build.json records them).
//
//   node scripts/build.js            simulated sensor library (default)
//   node scripts/build.js --vendor   link the vendor's installed phidget21
//   node scripts/build.js --force    build again even when nothing changed
//   CALORIX_SENSOR_LIBRARY=vendor    the same, for npm install
//   CALORIX_PHIDGET21_DIR=<dir>      the folder that holds the vendor library,
//                                    when it is in no standard folder
//   CALORIX_WERROR=1 or 0            warnings are errors, or not (default:
//                                    errors in a development tree only)
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { spawnSync } = require('node:child_process');
const { nodeVersion } = require('./headers');

const packageDir = path.join(__dirname, '..');

function findNodeGyp(env = process.env) {
  if (env.npm_config_node_gyp && fs.existsSync(env.npm_config_node_gyp)) {
    return env.npm_config_node_gyp;
  }
  try {
    return require.resolve('node-gyp/bin/node-gyp.js');
  } catch {
    // Not installed as a package: use the copy that ships with npm.
  }
  const prefix = path.dirname(path.dirname(process.execPath));
  const candidates = [
    path.join(prefix, 'lib', 'node_modules', 'npm', 'node_modules', 'node-gyp', 'bin', 'node-gyp.js'),
    path.join(path.dirname(process.execPath), 'node_modules', 'npm', 'node_modules', 'node-gyp', 'bin', 'node-gyp.js'),
  ];
  const found = candidates.find((candidate) => fs.existsSync(candidate));
  if (!found) {
    throw new Error('node-gyp not found: install it with "npm install -g node-gyp"');
  }
  return found;
}

function localNodeDir(execPath = process.execPath) {
  const prefix = path.dirname(path.dirname(execPath));
  return fs.existsSync(path.join(prefix, 'include', 'node', 'common.gypi')) ? prefix : null;
}

// A rebuild for another runtime (npm rebuild --target=… --dist-url=…, as for
// Electron) leaves the headers to node-gyp, which fetches that runtime's.
function isForOtherRuntime(env = process.env) {
  return Boolean(env.npm_config_target || env.npm_config_dist_url || env.npm_config_disturl);
}

// The header folder node-gyp will compile against, in node-gyp's own order
// (the package's node-gyp config over npm's nodedir), then the headers beside
// the running node: { dir, origin }, or { dir: null } when node-gyp is to
// fetch the running Node.js's own.
function chooseHeaders(env = process.env, execPath = process.execPath) {
  const named = [
    ['npm_package_config_node_gyp_nodedir', "named by the package's node-gyp nodedir setting"],
    ['npm_config_nodedir', 'named by npm_config_nodedir (npm --nodedir)'],
  ].find(([key]) => env[key]);
  if (named) return { dir: path.resolve(env[named[0]]), origin: named[1], local: false };
  const local = localNodeDir(execPath);
  return local ? { dir: local, origin: `beside ${execPath}`, local: true } : { dir: null };
}

// null when the headers in dir are the running Node.js's, else the one line
// that says which they are and how to name the right ones.
function headersMismatch({ dir, origin, local }, version = process.version, execPath = process.execPath) {
  let found;
  try {
    found = nodeVersion(dir);
  } catch (error) {
    found = { version: `unknown (${error.message})` };
  }
  if (found && found.version === version) return null;
  const what = found ? `are of Node.js ${found.version}` : 'hold no node_version.h';
  const fix = local
    ? `install ${version}'s headers there, or set npm_config_nodedir (npm --nodedir=<folder>) to a folder of them`
    : `set it to the folder of ${version}'s headers, or unset it to use node-gyp's download of them`;
  return `calorix: the Node.js headers in ${dir}, ${origin}, ${what}, but this is Node.js ${version} (${execPath}): ${fix}.`;
}

// Warnings are errors in a development tree (one with the tests, which the
// published package leaves out; CI builds such a tree) and never in a
// user's install, where a compiler newer than ours may warn about sound code.
function isStrict(env = process.env, dir = packageDir) {
  if (env.CALORIX_WERROR === '1' || env.CALORIX_WERROR === '0') return env.CALORIX_WERROR === '1';
  return fs.existsSync(path.join(dir, 'test'));
}

const MULTIARCH = { x64: 'x86_64-linux-gnu', arm64: 'aarch64-linux-gnu', ia32: 'i386-linux-gnu' };

// The file the linker needs and the folders it is looked for in.
function vendorLibrary(env, platform, arch) {
  const dir = env.CALORIX_PHIDGET21_DIR;
  if (platform === 'win32') {
    const programFiles = env.ProgramFiles || 'C:\\Program Files';
    const folder = path.win32.join(programFiles, 'Phidgets', ...(arch === 'ia32' ? [] : ['x64']));
    return { file: 'phidget21.lib', dirs: [dir || folder] };
  }
  if (platform === 'darwin') {
    return { file: 'Phidget21.framework', dirs: [dir || '/Library/Frameworks'] };
  }
  const multiarch = MULTIARCH[arch] ? [`/usr/lib/${MULTIARCH[arch]}`, `/lib/${MULTIARCH[arch]}`] : [];
  const searched = (env.LIBRARY_PATH || '').split(path.delimiter).filter(Boolean);
  const standard = [...searched, '/usr/local/lib', '/usr/lib', ...multiarch, '/usr/lib64', '/lib'];
  return { file: 'libphidget21.so', dirs: dir ? [dir] : standard };
}

// Checked before anything is compiled, since the linker would fail late and
// obscurely: { dir } where the vendor's library is, or { message } saying
// where to put it.
function findVendorLibrary(env = process.env, platform = process.platform, arch = process.arch) {
  const { file, dirs } = vendorLibrary(env, platform, arch);
  const dir = dirs.find((candidate) => fs.existsSync(path.join(candidate, file)));
  if (dir) return { dir };
  const where = env.CALORIX_PHIDGET21_DIR
    ? `CALORIX_PHIDGET21_DIR is ${env.CALORIX_PHIDGET21_DIR}, which holds no ${file}`
    : `looked in ${dirs.join(', ')}`;
  return {
    message:
      `calorix: the vendor's sensor library (${file}) was not found: ${where}.\n` +
      `Install the vendor's phidget21 library there, or set CALORIX_PHIDGET21_DIR to the folder that holds ${file}.`,
  };
}

function gypArguments({ vendor, strict, debug, nodeDir, libraryDir }) {
  const args = [];
  if (nodeDir) args.push(`--nodedir=${nodeDir}`);
  if (debug) args.push('--debug');
  args.push('--', `-Dcalorix_vendor_library=${vendor ? 1 : 0}`, `-Dcalorix_werror=${strict ? 1 : 0}`);
  if (libraryDir) args.push(`-Dcalorix_library_dir=${libraryDir}`);
  return args;
}

// What the add-on is built from: every file under src/ (and test/probe/,
// the simulator's tests' probe, in a development tree), binding.gyp and
// these scripts, hashed in a fixed order.
function sourcesDigest(dir = packageDir) {
  const hash = crypto.createHash('sha256');
  const files = ['binding.gyp', 'scripts/build.js', 'scripts/headers.js', 'scripts/factory-source.js'];
  const walk = (relative) => {
    for (const entry of fs.readdirSync(path.join(dir, relative), { withFileTypes: true })) {
      const name = path.posix.join(relative, entry.name);
      if (entry.isDirectory()) walk(name);
      else if (entry.isFile()) files.push(name);
    }
  };
  walk('src');
  if (fs.existsSync(path.join(dir, 'test', 'probe'))) walk('test/probe');
  for (const file of files.sort()) {
    hash.update(`${file}\0`).update(fs.readFileSync(path.join(dir, file))).update('\0');
  }
  return hash.digest('hex');
}

// Everything a build depends on besides the headers' folder, which may move
// while its ABI stays: the stamp of build/calorix-build.json.
function buildStamp({ vendor, strict, debug, libraryDir }, env = process.env, dir = packageDir) {
  const pick = (keys) => Object.fromEntries(keys.filter((key) => env[key]).map((key) => [key, env[key]]));
  return {
    sources: sourcesDigest(dir),
    library: vendor ? 'vendor' : 'simulated',
    libraryDir: libraryDir || null,
    strict,
    debug,
    abi: process.versions.modules,
    platform: process.platform,
    arch: process.arch,
    runtime: pick(['npm_config_target', 'npm_config_runtime', 'npm_config_dist_url', 'npm_config_disturl', 'npm_config_arch']),
    flags: pick(['CFLAGS', 'CXXFLAGS', 'LDFLAGS', 'CC', 'CXX']),
  };
}

function stampFile(dir = packageDir) {
  return path.join(dir, 'build', 'calorix-build.json');
}

// The files a build leaves: the add-on, and on the simulated library (Linux)
// that library, the simulator's control add-on and, beside the tests, their
// probe.
function builtFiles({ vendor, debug }, dir = packageDir, platform = process.platform) {
  const out = path.join(dir, 'build', debug ? 'Debug' : 'Release');
  const simulated = !vendor && platform === 'linux';
  const names = [
    'calorix.node',
    ...(simulated ? ['libphidget21.so', 'calorix_simulator.node'] : []),
    ...(simulated && fs.existsSync(path.join(dir, 'test', 'probe', 'probe.cc')) ? ['calorix_probe.node'] : []),
  ];
  return names.map((name) => path.join(out, name));
}

function isUpToDate(stamp, choice, dir = packageDir) {
  let recorded;
  try {
    recorded = JSON.parse(fs.readFileSync(stampFile(dir), 'utf8'));
  } catch {
    return false;
  }
  return (
    JSON.stringify(recorded) === JSON.stringify(stamp) && builtFiles(choice, dir).every((file) => fs.existsSync(file))
  );
}

function main(argv = process.argv.slice(2), env = process.env) {
  const vendor = argv.includes('--vendor') || env.CALORIX_SENSOR_LIBRARY === 'vendor';
  let libraryDir = null;
  if (vendor) {
    const library = findVendorLibrary(env);
    if (library.message) {
      console.error(library.message);
      return 1;
    }
    if (env.CALORIX_PHIDGET21_DIR) libraryDir = library.dir;
  }
  const headers = isForOtherRuntime(env) ? { dir: null } : chooseHeaders(env);
  const mismatch = headers.dir && headersMismatch(headers);
  if (mismatch) {
    console.error(mismatch);
    return 1;
  }
  const choice = { vendor, strict: isStrict(env), debug: env.CALORIX_DEBUG_BUILD === '1', libraryDir };
  const stamp = buildStamp(choice, env);
  if (!argv.includes('--force') && isUpToDate(stamp, choice)) {
    const out = path.relative(packageDir, path.dirname(builtFiles(choice)[0]));
    console.log(
      `calorix: ${out} is up to date (same sources, ${stamp.library} library, Node.js ABI ${stamp.abi}): ` +
        'not built again ("node scripts/build.js --force" rebuilds it).',
    );
    return 0;
  }
  fs.rmSync(stampFile(), { force: true });
  // node-gyp takes npm's settings from the environment over its own
  // arguments: the chosen folder goes into both.
  const gypEnv = { ...env };
  if (headers.dir) {
    gypEnv.npm_config_nodedir = headers.dir;
    delete gypEnv.npm_package_config_node_gyp_nodedir;
  }
  const args = gypArguments({ ...choice, nodeDir: headers.dir });
  const result = spawnSync(process.execPath, [findNodeGyp(env), 'rebuild', ...args], {
    cwd: packageDir,
    stdio: 'inherit',
    env: gypEnv,
  });
  if (result.status !== 0) return result.status ?? 1;
  fs.writeFileSync(stampFile(), `${JSON.stringify(stamp, null, 2)}\n`);
  return 0;
}

if (require.main === module) {
  process.exitCode = main();
}

module.exports = {
  findNodeGyp,
  localNodeDir,
  isStrict,
  findVendorLibrary,
  gypArguments,
  chooseHeaders,
  headersMismatch,
  buildStamp,
};
