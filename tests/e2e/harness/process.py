"""Processes: ending the ones a test started, finding the program's helper
processes below a parent, and what a process has open (all by PID, from
/proc)."""

import os
import re
import subprocess
from pathlib import Path

from .wait import DEFAULT_TIMEOUT, wait_until


def stop_process(proc, timeout=10):
    """Ends a process this harness started: SIGTERM, then SIGKILL."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=timeout)


def descendant_pids(root):
    """PIDs of every living process below root (children, their children...)."""
    found, queue = [], [root]
    while queue:
        for pid in child_pids(queue.pop()):
            found.append(pid)
            queue.append(pid)
    return found


def child_pids(parent):
    pids = []
    for status in Path('/proc').glob('[0-9]*/status'):
        try:
            text = status.read_text()
        except OSError:
            continue
        m = re.search(r'^PPid:\s+(\d+)$', text, flags=re.M)
        if m and int(m.group(1)) == parent:
            pids.append(int(status.parent.name))
    return pids


def pid_alive(pid):
    try:
        text = Path(f'/proc/{pid}/status').read_text()
    except OSError:
        return False
    return not re.search(r'^State:\s+Z', text, flags=re.M)


def descriptors_on(pid, path):
    """How many of the process's open descriptors name the file."""
    count = 0
    for fd in Path(f'/proc/{pid}/fd').iterdir():
        try:
            if os.readlink(fd) == str(path):
                count += 1
        except OSError:
            pass
    return count


def end_pids(pids, timeout=DEFAULT_TIMEOUT):
    """Waits for the given processes to end; SIGTERM/SIGKILL leftovers."""
    try:
        wait_until(lambda: not any(pid_alive(p) for p in pids), timeout=timeout, message='processes to end')
        return
    except TimeoutError:
        pass
    for sig in (15, 9):
        for pid in pids:
            if pid_alive(pid):
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
        try:
            wait_until(lambda: not any(pid_alive(p) for p in pids), timeout=5, message='processes to end')
            return
        except TimeoutError:
            continue
