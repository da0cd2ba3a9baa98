"""End-to-end harness: the real program under Xvfb, driven over WebDriver."""

from .webdriver import *  # noqa: F401,F403
from .webdriver import (  # noqa: F401
    ELEMENT_KEY, IN_CLOSE_NOWRITE, IN_CLOSE_WRITE, IN_CREATE, IN_DELETE, IN_MODIFY, IN_MOVED_TO, child_pids,
    descendant_pids, descriptors_on, end_pids, pid_alive)
