"""The installed program: what `cmake --install` and the Debian package put on
disk, checked with the desktop's own validators and lintian, the copyright
file against the client build's list of bundled packages, and the program
started from a scratch root where the package was unpacked.

Uses the configured build tree (TIKORA_BUILD_DIR, default build/ beside
TIKORA_BINARY), its cmake and cpack (TIKORA_CMAKE, TIKORA_CPACK) and the
project version (TIKORA_VERSION)."""

import configparser
import gzip
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

import harness

APP_ID = harness.IDENTIFIER
VERSION = os.environ.get('TIKORA_VERSION', '')
DESCRIPTION = 'Тикора (Tikora) - приложение для фокусировки внимания на основе таймера Pomodoro.'
SOURCE = Path(__file__).resolve().parents[2]
ICONS = SOURCE / 'app-config' / 'icons'
# Installed file (below the prefix) -> its source in the bundle icons, if any.
INSTALLED = {
    'bin/tikora': None,
    f'share/applications/{APP_ID}.desktop': None,
    f'share/metainfo/{APP_ID}.metainfo.xml': None,
    f'share/icons/hicolor/32x32/apps/{APP_ID}.png': ICONS / '32x32.png',
    f'share/icons/hicolor/128x128/apps/{APP_ID}.png': ICONS / '128x128.png',
    f'share/icons/hicolor/256x256/apps/{APP_ID}.png': ICONS / '128x128@2x.png',
    'share/man/man1/tikora.1.gz': None,
    'share/doc/tikora/copyright': None,
    'share/doc/tikora/changelog.gz': None,
}
# lintian tags the package may carry (tag -> why); errors are never accepted.
LINTIAN_WARNINGS_ACCEPTED = {}
XML_LANG = '{http://www.w3.org/XML/1998/namespace}lang'


def build_dir():
    path = os.environ.get('TIKORA_BUILD_DIR') or str(Path(harness.binary_path()).parent)
    return Path(path)


def tool(env_name, name):
    return os.environ.get(env_name) or shutil.which(name) or name


def run(argv, **kwargs):
    """Runs a command; a failure shows its output."""
    r = subprocess.run([str(a) for a in argv], capture_output=True, text=True, **kwargs)
    if r.returncode != 0:
        raise AssertionError(f'{argv[0]} failed ({r.returncode}):\n{r.stdout}\n{r.stderr}')
    return r.stdout


def files_below(root):
    return sorted(str(p.relative_to(root)) for p in Path(root).rglob('*') if not p.is_dir())


def desktop_entry(path):
    parser = configparser.ConfigParser(interpolation=None, delimiters=('=',))
    parser.optionxform = str  # keys are case-sensitive
    parser.read(path, encoding='utf-8')
    return parser['Desktop Entry']


def deb822(text):
    """The paragraphs of a Debian control-style file as dicts; a field's
    continuation lines are joined with newlines, " ." read as an empty line."""
    paragraphs = []
    for block in re.split(r'\n\s*\n', text.strip()):
        fields, name = {}, None
        for line in block.split('\n'):
            if line.startswith((' ', '\t')):
                fields[name] += '\n' + ('' if line.strip() == '.' else line[1:])
            else:
                name, _, value = line.partition(':')
                fields[name] = value.strip()
        paragraphs.append(fields)
    return paragraphs


def png_size(path):
    data = Path(path).read_bytes()
    assert data.startswith(b'\x89PNG\r\n\x1a\n'), path
    return int.from_bytes(data[16:20], 'big'), int.from_bytes(data[20:24], 'big')


class Install(unittest.TestCase):
    """`cmake --install` follows the prefix and stays inside DESTDIR."""

    def test_install_with_prefix_and_destdir(self):
        # prefix -> Exec as written in the entry (quoted when the path needs it)
        cases = {
            '/opt/tikora-test': '/opt/tikora-test/bin/tikora',
            '/opt/tikora test': '"/opt/tikora test/bin/tikora"',
            '/opt/50%$off': r'"/opt/50%%\\$off/bin/tikora"',
        }
        for prefix, exec_value in cases.items():
            with self.subTest(prefix=prefix), tempfile.TemporaryDirectory(prefix='tikora-install-') as destdir:
                run([tool('TIKORA_CMAKE', 'cmake'), '--install', build_dir(), '--prefix', prefix],
                    env={**os.environ, 'DESTDIR': destdir})
                root = Path(destdir) / prefix.lstrip('/')
                self.assertEqual(files_below(destdir),
                                 sorted(str(Path(prefix.lstrip('/')) / f) for f in INSTALLED))
                path = root / f'share/applications/{APP_ID}.desktop'
                run(['desktop-file-validate', path])
                self.assertEqual(desktop_entry(path)['Exec'], exec_value)
                self.assertTrue(os.access(root / 'bin/tikora', os.X_OK))


class DebianPackage(unittest.TestCase):
    """The .deb built by CPack, unpacked into a scratch root."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix='tikora-deb-'))
        try:
            run([tool('TIKORA_CPACK', 'cpack'), '-G', 'DEB', '--config', build_dir() / 'CPackConfig.cmake',
                 '-B', cls.tmp / 'out'])
            debs = list((cls.tmp / 'out').glob('*.deb'))
            assert len(debs) == 1, debs
            cls.deb = debs[0]
            cls.root = cls.tmp / 'root'
            run(['dpkg-deb', '-x', cls.deb, cls.root])
        except BaseException:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name):
        return run(['dpkg-deb', '-f', self.deb, name]).strip()

    def test_name_version_and_dependencies(self):
        self.assertRegex(VERSION, r'^\d+\.\d+\.\d+$')
        self.assertEqual(self.deb.name, f'tikora_{VERSION}_amd64.deb')
        self.assertEqual(self.field('Package'), 'tikora')
        self.assertEqual(self.field('Version'), VERSION)
        depends = {d.split()[0] for d in self.field('Depends').split(', ')}
        for package in ('libwebkit2gtk-4.1-0', 'libgtk-3-0', 'libsqlite3-0', 'libbrotli1',
                        'fonts-noto-color-emoji'):
            self.assertIn(package, depends)

    def test_lists_program_entry_metainfo_and_icons(self):
        listing = run(['dpkg-deb', '-c', self.deb])
        files = sorted(line.split()[-1] for line in listing.splitlines() if not line.startswith('d'))
        self.assertEqual(files, sorted(f'./usr/{f}' for f in INSTALLED))
        for installed, source in INSTALLED.items():
            if source is not None:
                self.assertEqual((self.root / 'usr' / installed).read_bytes(), source.read_bytes(), installed)
        sizes = [png_size(self.root / 'usr' / f) for f in INSTALLED if f.endswith('.png')]
        self.assertEqual(sizes, [(32, 32), (128, 128), (256, 256)])

    def test_desktop_entry(self):
        path = self.root / f'usr/share/applications/{APP_ID}.desktop'
        run(['desktop-file-validate', path])
        entry = desktop_entry(path)
        self.assertEqual(entry['Type'], 'Application')
        self.assertEqual(entry['Name'], 'Tikora')
        self.assertEqual(entry['Name[ru]'], 'Тикора')
        self.assertEqual(entry['Exec'], '/usr/bin/tikora')
        self.assertEqual(entry['Icon'], APP_ID)
        self.assertEqual(entry['StartupWMClass'], APP_ID)
        self.assertIn('Utility', entry['Categories'].split(';'))

    def test_lintian_finds_no_error(self):
        r = subprocess.run(['lintian', '--no-tag-display-limit', self.deb], capture_output=True, text=True)
        tags = [line for line in r.stdout.splitlines() if re.match(r'[EWIXPO]: ', line)]
        self.assertEqual([t for t in tags if t.startswith('E:')], [], r.stdout)
        warnings = {t.split()[2] for t in tags if t.startswith('W:')}
        self.assertLessEqual(warnings, set(LINTIAN_WARNINGS_ACCEPTED), r.stdout)
        self.assertIn(r.returncode, (0, 1), r.stderr)

    def test_copyright_lists_every_bundled_package(self):
        """The copyright file (Debian's machine-readable format) gives the
        project's licence, and for each package of the client build's own list
        its version, licence, text and every bundled module; and the native
        library compiled in."""
        bundle = json.loads((build_dir() / 'client' / 'bundle-licences.json').read_text(encoding='utf-8'))
        self.assertGreater(len(bundle['packages']), 0)
        paragraphs = deb822((self.root / 'usr/share/doc/tikora/copyright').read_text(encoding='utf-8'))
        header, own, *files = paragraphs
        self.assertEqual(header['Format'], 'https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/')
        self.assertEqual(header['Upstream-Contact'], self.field('Maintainer'))
        self.assertEqual((own['Files'], own['Copyright']), ('*', 'Copyright (c) Tikora developers'))
        self.assertEqual(own['License'], 'MIT\n' + (SOURCE / 'LICENSE').read_text(encoding='utf-8').strip())
        by_files = {p['Files']: p for p in files}
        self.assertEqual(len(by_files), len(files))
        for package in bundle['packages']:
            with self.subTest(package=package['name']):
                self.assertIn(package['license'], bundle['allowed'])
                paragraph = by_files.pop(f'client/node_modules/{package["name"]}/*')
                licence, _, text = paragraph['License'].partition('\n')
                self.assertEqual(licence, package['license'])
                self.assertEqual([line.rstrip() for line in text.splitlines()],
                                 [line.rstrip() for line in package['licenseText'].splitlines()])
                self.assertEqual(paragraph['Copyright'].split('\n'), package['copyright'])
                comment = paragraph['Comment'].split('\n')
                self.assertEqual(comment[0].split(',')[0], f'{package["name"]} {package["version"]}')
                self.assertLessEqual(set(package['modules']), set(comment))
                self.assertGreater(len(package['modules']), 0)
        native = by_files.pop('nlohmann/*')
        self.assertIn('Niels Lohmann', native['Copyright'])
        self.assertTrue(native['License'].startswith('MIT\n'))
        self.assertEqual(by_files, {})

    def test_changelog_and_manual_page(self):
        doc = self.root / 'usr/share/doc/tikora'
        changelog = gzip.decompress((doc / 'changelog.gz').read_bytes()).decode('utf-8')
        self.assertTrue(changelog.startswith(f'tikora ({VERSION}) '), changelog)
        self.assertIn(f' -- {self.field("Maintainer")}  ', changelog)
        page = gzip.decompress((self.root / 'usr/share/man/man1/tikora.1.gz').read_bytes()).decode('utf-8')
        self.assertIn(f'"Tikora {VERSION}"', page.splitlines()[0])
        for name in ('timer.db', 'config.toml', 'XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'OKNO_RENDERER', 'OKNO_DEBUG',
                     'OKNO_TRACE_STARTUP', 'OKNO_AUTOMATION'):
            self.assertIn(name, page)

    def test_metainfo(self):
        path = self.root / f'usr/share/metainfo/{APP_ID}.metainfo.xml'
        run(['appstreamcli', 'validate', '--no-net', path])
        component = ET.parse(path).getroot()
        self.assertEqual(component.get('type'), 'desktop-application')
        self.assertEqual(component.findtext('id'), APP_ID)
        self.assertEqual(component.findtext('launchable'), f'{APP_ID}.desktop')
        self.assertEqual([r.get('version') for r in component.iter('release')], [VERSION])
        self.assertEqual(component.findtext('project_license'), 'MIT')
        self.assertEqual(component.findtext('metadata_license'), 'CC0-1.0')
        russian = [p.text for p in component.find('description') if p.get(XML_LANG) == 'ru']
        self.assertIn(DESCRIPTION, russian)

    def test_installed_program_shows_the_list(self):
        entry = desktop_entry(self.root / f'usr/share/applications/{APP_ID}.desktop')
        program = self.root / entry['Exec'].lstrip('/')
        # Nothing ties it to the build tree: no library search path, and the
        # client is inside the program.
        dynamic = run(['readelf', '-d', program])
        self.assertNotRegex(dynamic, r'\((RPATH|RUNPATH)\)')
        with harness.App(name='package', binary=str(program), wait_css='.page-header h1') as app:
            s = app.session
            s.wait_for_text('.page-header h1', 'Таймеры')
            s.wait_until(lambda: len(s.find_all('.timer-card')) == 2, message='the two example presets')
            s.screenshot('package-timers')
            windows = harness.find_windows(app.display.name, 'Тикора')
            self.assertEqual(len(windows), 1)
            wm_class = harness.window_property(app.display.name, windows[0][0], 'WM_CLASS')
            # Both halves (instance, class) name the desktop entry.
            self.assertEqual(re.split(r'",\s*"', wm_class), [entry['StartupWMClass']] * 2)
            self.assertTrue((app.home.data_dir / 'timer.db').is_file())


if __name__ == '__main__':
    unittest.main()
