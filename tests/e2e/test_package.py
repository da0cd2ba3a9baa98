"""The installed program: what `cmake --install` and the Debian package put on
disk, checked with the desktop's own validators, and the program started from
a scratch root where the package was unpacked.

Uses the configured build tree (TIKORA_BUILD_DIR, default build/ beside
TIKORA_BINARY) and its cmake and cpack (TIKORA_CMAKE, TIKORA_CPACK)."""

import configparser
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
VERSION = '0.3.0'
DESCRIPTION = 'Тикора (Tikora) - приложение для фокусировки внимания на основе таймера Pomodoro.'
ICONS = Path(__file__).resolve().parents[2] / 'app-config' / 'icons'
# Installed file (below the prefix) -> its source in the bundle icons, if any.
INSTALLED = {
    'bin/tikora': None,
    f'share/applications/{APP_ID}.desktop': None,
    f'share/metainfo/{APP_ID}.metainfo.xml': None,
    f'share/icons/hicolor/32x32/apps/{APP_ID}.png': ICONS / '32x32.png',
    f'share/icons/hicolor/128x128/apps/{APP_ID}.png': ICONS / '128x128.png',
    f'share/icons/hicolor/256x256/apps/{APP_ID}.png': ICONS / '128x128@2x.png',
}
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

    def test_metainfo(self):
        path = self.root / f'usr/share/metainfo/{APP_ID}.metainfo.xml'
        run(['appstreamcli', 'validate', '--no-net', path])
        component = ET.parse(path).getroot()
        self.assertEqual(component.get('type'), 'desktop-application')
        self.assertEqual(component.findtext('id'), APP_ID)
        self.assertEqual(component.findtext('launchable'), f'{APP_ID}.desktop')
        self.assertEqual([r.get('version') for r in component.iter('release')], [VERSION])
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
