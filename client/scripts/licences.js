// The licences of what the built bundle carries. rollup-plugin-license finds
// the npm package of every module that ends up in an output chunk and checks
// its licence against the allow-list; around it this plugin
// - names the package behind the code the build tools write into the bundle
//   themselves (virtual modules such as Vite's preload helper),
// - fails the build on a bundled module that belongs to no package, and on a
//   package without a licence text (unless `licenceFrom` names a package of
//   the same repository whose text covers it),
// - writes the bundle's own list: every package with its version, licence,
//   copyright lines, licence and notice texts and its bundled modules (JSON,
//   by default `bundle-licences.json` beside the output directory, outside
//   what gets embedded). The packaging turns it into the copyright file.
import fs from 'node:fs';
import path from 'node:path';
import license from 'rollup-plugin-license';

export const allowedLicences = ['MIT', 'ISC', 'BSD-2-Clause', 'BSD-3-Clause', 'Apache-2.0', '0BSD'];

// Virtual module id -> the package whose code it is.
const toolModules = [
  [/^\0vite\//, 'vite'],
  [/^\0plugin-vue:/, '@vitejs/plugin-vue'],
  [/^\0rolldown\//, 'rolldown'],
];

// Part of a licence file that lists what the package's own published build
// bundles, not code of the package itself (Vite's LICENSE.md).
const bundledDependencies = /\n#+ Licenses of bundled dependencies[\s\S]*$/;

const slashed = (id) => id.replaceAll('\\', '/');

// The directory of package `name` as node resolves it from `from`.
function packageDir(name, from) {
  for (let dir = from; ; dir = path.dirname(dir)) {
    const candidate = path.join(dir, 'node_modules', name);
    if (fs.existsSync(path.join(candidate, 'package.json'))) return candidate;
    if (path.dirname(dir) === dir) return null;
  }
}

// "…/node_modules/@scope/name/dist/x.js" -> "…/node_modules/@scope/name"
// (the innermost package).
function packageRoot(relative) {
  const at = relative.lastIndexOf('node_modules/') + 'node_modules/'.length;
  const parts = relative.slice(at).split('/');
  return relative.slice(0, at) + parts.slice(0, parts[0].startsWith('@') ? 2 : 1).join('/');
}

const copyrightLine = /^\s*(?:copyright\b(?!\s+(?:notice|holder))|\(c\)|©)/i;

function copyrightLines(dependency, text) {
  const lines = (text ?? '').split(/\r?\n/).filter((l) => copyrightLine.test(l)).map((l) => l.trim());
  if (lines.length > 0) return [...new Set(lines)];
  return dependency.author ? [`Copyright (c) ${dependency.author.text()}`] : [];
}

const repositoryUrl = (dependency) =>
  (typeof dependency.repository === 'string' ? dependency.repository : dependency.repository?.url) ?? '';

/**
 * @param {object} [options]
 * @param {string} [options.listFile] where the list goes (default: beside the output directory)
 * @param {Record<string, string>} [options.licenceFrom] package without a licence file -> the
 *   package of the same repository whose licence text covers it
 */
export default function bundleLicences({ listFile, licenceFrom = {} } = {}) {
  let root = process.cwd();
  let list = listFile;
  let scanner = null;
  const modules = new Map(); // "name@version" -> bundled module paths
  const versions = new Map(); // package directory -> "name@version"
  const fail = (message) => {
    throw new Error(`licences: ${message}`);
  };

  function write(dependencies) {
    const byName = new Map(dependencies.map((d) => [d.name, d]));
    const packages = dependencies.map((d) => {
      let text = d.licenseText;
      let textFrom = d.name;
      if (!text && licenceFrom[d.name]) {
        const donor = byName.get(licenceFrom[d.name]);
        if (!donor?.licenseText || repositoryUrl(donor) !== repositoryUrl(d) || donor.license !== d.license)
          fail(`${d.name}: ${licenceFrom[d.name]} is not a bundled package of the same repository and licence`);
        text = donor.licenseText;
        textFrom = donor.name;
      }
      if (!text) fail(`${d.name}@${d.version} (${d.license}) has no licence text (no LICENSE file in the package)`);
      text = text.replace(bundledDependencies, '').trim();
      return {
        name: d.name,
        version: d.version,
        license: d.license,
        copyright: copyrightLines(d, text),
        repository: repositoryUrl(d)
          .replace(/^git\+/, '')
          .replace(/\.git$/, '')
          .replace(/^github:/, 'https://github.com/'),
        licenseTextFrom: textFrom,
        licenseText: text,
        noticeText: d.noticeText?.trim() || null,
        modules: [...(modules.get(`${d.name}@${d.version}`) ?? [])].sort(),
      };
    });
    const listed = new Set(dependencies.map((d) => `${d.name}@${d.version}`));
    for (const key of modules.keys())
      if (!listed.has(key)) fail(`${key}: bundled, but not found as a public package with a licence`);
    packages.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    fs.mkdirSync(path.dirname(list), { recursive: true });
    fs.writeFileSync(list, `${JSON.stringify({ allowed: allowedLicences, packages }, null, 2)}\n`);
  }

  return {
    name: 'tikora-bundle-licences',
    apply: 'build',
    configResolved(config) {
      root = config.root;
      list = path.resolve(root, listFile ?? path.join(config.build.outDir, '..', 'bundle-licences.json'));
      scanner = license({
        cwd: root,
        thirdParty: {
          multipleVersions: true,
          allow: { test: `(${allowedLicences.join(' OR ')})`, failOnUnlicensed: true, failOnViolation: true },
          output: write,
        },
      });
    },
    buildStart() {
      modules.clear();
    },
    // Each module that puts code into the chunk (or, a style sheet, into the
    // bundle's CSS), told to the scanner under a path in its package (a
    // virtual module: in the package that makes it).
    renderChunk(code, chunk) {
      const scanned = {};
      for (const [id, info] of Object.entries(chunk.modules)) {
        let file = id.split('?')[0];
        const style = /\.css$/.test(file) || /[?&]lang\.css$/.test(id);
        if (info.renderedLength === 0 && !style) continue;
        if (id.startsWith('\0')) {
          const tool = toolModules.find(([pattern]) => pattern.test(id));
          const dir = tool && packageDir(tool[1], root);
          if (!dir) fail(`bundled module ${JSON.stringify(id)} comes from no known package`);
          file = path.join(dir, `${id.slice(1).replace(/[^\w.-]+/g, '_')}.js`);
        }
        const relative = slashed(path.relative(root, file));
        if (relative.split('/').includes('node_modules')) {
          const dir = packageRoot(relative);
          if (!versions.has(dir)) {
            const pkg = JSON.parse(fs.readFileSync(path.join(root, dir, 'package.json'), 'utf8'));
            versions.set(dir, `${pkg.name}@${pkg.version}`);
          }
          const key = versions.get(dir);
          if (!modules.has(key)) modules.set(key, new Set());
          modules.get(key).add(id.startsWith('\0') ? id.slice(1) : relative);
        } else if (relative.startsWith('..') || path.isAbsolute(relative)) {
          fail(`bundled module ${file} is neither the client's own nor in node_modules`);
        }
        scanned[file] = { ...info, renderedLength: Math.max(info.renderedLength, 1) };
      }
      scanner.renderChunk(code, { ...chunk, modules: scanned }, { sourcemap: false });
      return null;
    },
    generateBundle() {
      scanner.generateBundle();
    },
  };
}
