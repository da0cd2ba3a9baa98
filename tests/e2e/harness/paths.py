"""Where the program under test and the artifacts are (TIKORA_BINARY,
TIKORA_E2E_ARTIFACTS, set by CTest), and the tools a test needs."""

import os
import shutil
import tempfile
import unittest
from pathlib import Path


def binary_path():
    path = os.environ.get('TIKORA_BINARY')
    if not path:
        path = str(Path(__file__).resolve().parents[3] / 'build' / 'tikora')
    return str(Path(path).resolve())


def artifacts_dir():
    path = Path(os.environ.get('TIKORA_E2E_ARTIFACTS') or Path(tempfile.gettempdir()) / 'tikora-e2e-artifacts')
    path.mkdir(parents=True, exist_ok=True)
    return path


def require_tools(*names):
    """Skips the calling test when a tool is missing."""
    missing = [n for n in names if shutil.which(n) is None]
    if missing:
        raise unittest.SkipTest('missing tools: ' + ', '.join(missing))
