// @vitest-environment node
// The licence check of the client build, run on a fixture project whose
// node_modules holds a package with a licence file (kit), one of the same
// repository without one (kit-extra), one of another repository without one
// (no-text) and a GPL package (copyleft).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { afterAll, describe, expect, it } from 'vitest';
import bundleLicences from '../scripts/licences.js';

const fixture = fileURLToPath(new URL('./fixtures/licences/', import.meta.url));
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tikora-licences-'));
afterAll(() => fs.rmSync(scratch, { recursive: true, force: true }));

async function bundle(entry, licenceFrom) {
  const listFile = path.join(scratch, `${entry}.json`);
  fs.rmSync(listFile, { force: true });
  await build({
    root: fixture,
    configFile: false,
    logLevel: 'silent',
    plugins: [bundleLicences({ listFile, licenceFrom })],
    build: { write: false, rolldownOptions: { input: path.join(fixture, entry) } },
  });
  return JSON.parse(fs.readFileSync(listFile, 'utf8'));
}

describe('bundle licences', () => {
  it.each([
    ['kit.js', undefined, /kit-extra@1\.0\.0 \(MIT\) has no licence text/],
    ['no-text.js', { 'no-text': 'kit' }, /no-text: kit is not a bundled package of the same repository/],
    ['copyleft.js', undefined, /"copyleft" has a license \(GPL-3\.0-only\)/],
  ])('%s with %o fails the build', async (entry, licenceFrom, error) => {
    await expect(bundle(entry, licenceFrom)).rejects.toThrow(error);
    expect(fs.existsSync(path.join(scratch, `${entry}.json`))).toBe(false);
  });

  it('lists each bundled package with its licence text and modules', async () => {
    const list = await bundle('kit.js', { 'kit-extra': 'kit' });
    const kitText = fs.readFileSync(path.join(fixture, 'node_modules/kit/LICENSE'), 'utf8').trim();
    expect(list.allowed).toEqual(['MIT', 'ISC', 'BSD-2-Clause', 'BSD-3-Clause', 'Apache-2.0', '0BSD']);
    expect(list.packages.map((p) => [p.name, p.version, p.license, p.licenseTextFrom, p.modules])).toEqual([
      ['kit', '1.0.0', 'MIT', 'kit', ['node_modules/kit/index.js']],
      ['kit-extra', '1.0.0', 'MIT', 'kit', ['node_modules/kit-extra/index.js']],
    ]);
    for (const p of list.packages) {
      expect(p.licenseText).toBe(kitText);
      expect(p.copyright).toEqual(['Copyright (c) 2020 Kit authors']);
      expect(p.repository).toBe('https://github.com/example/kit');
    }
  });
});
