"""A temporary HOME with its own XDG folders, and the program's environment
on a display and such a home."""

import os
import shutil
import tempfile
import time
from pathlib import Path

IDENTIFIER = 'org.tikora.app'


class Home:
    """A temporary HOME with its own XDG folders."""

    def __init__(self, root=None):
        self._owned = root is None
        self.root = Path(root) if root else None

    def __enter__(self):
        if self.root is None:
            self.root = Path(tempfile.mkdtemp(prefix='tikora-e2e-'))
        self.home = self.root / 'home'
        self.config_home = self.home / '.config'
        self.data_home = self.home / '.local' / 'share'
        self.cache_home = self.home / '.cache'
        self.runtime_dir = self.root / 'runtime'
        for d in (self.home, self.config_home, self.data_home, self.cache_home):
            d.mkdir(parents=True, exist_ok=True)
        self.runtime_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
        return self

    @property
    def config_dir(self):
        """AppConfig: where config.toml lives."""
        return self.config_home / IDENTIFIER

    @property
    def data_dir(self):
        """AppLocalData: timer.db and the web view's data."""
        return self.data_home / IDENTIFIER

    def env(self):
        return {
            'HOME': str(self.home),
            'XDG_CONFIG_HOME': str(self.config_home),
            'XDG_DATA_HOME': str(self.data_home),
            'XDG_CACHE_HOME': str(self.cache_home),
            'XDG_RUNTIME_DIR': str(self.runtime_dir),
        }

    def __exit__(self, *exc):
        if not self._owned:
            return
        # The web view's helper processes may still be writing caches for a
        # moment after the program has ended.
        for _ in range(20):
            shutil.rmtree(self.root, ignore_errors=True)
            if not self.root.exists():
                return
            time.sleep(0.25)


def program_env(display, home, automation=False, extra=None):
    """Environment for the program: the caller's, minus any display or
    automation settings, plus the given display and home."""
    env = {k: v for k, v in os.environ.items()
           if k not in ('DISPLAY', 'WAYLAND_DISPLAY', 'OKNO_AUTOMATION', 'XDG_SESSION_TYPE')}
    env.update(home.env())
    env['LANG'] = env.get('LANG') or 'C.UTF-8'
    env['NO_AT_BRIDGE'] = '1'  # no accessibility bus under Xvfb
    env['GDK_BACKEND'] = 'x11'
    if display is not None:
        env['DISPLAY'] = display
    if automation:
        env['OKNO_AUTOMATION'] = '1'
    env.update(extra or {})
    return env
