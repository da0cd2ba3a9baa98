"""Configures a copy of the source tree in which every list of
add_subdirectory calls runs in reverse order: the build must not depend on
which directory CMake reads first (functions, targets and variables that one
directory defines and another uses).

Usage: configure_order.py <source dir> <work dir> <cmake> [-D...]...
Exits non-zero, with CMake's output, when the reversed tree fails to configure."""

import re
import shutil
import subprocess
import sys
from pathlib import Path

def skip(source):
    """copytree's ignore: build trees and the client's output at the top,
    installed npm packages and caches anywhere."""
    source = Path(source).resolve()

    def ignore(folder, names):
        top = Path(folder).resolve() == source
        client = Path(folder).resolve() == source / 'client'
        return {n for n in names
                if n in ('.git', 'node_modules', '__pycache__')
                or (top and (n == 'build' or n.startswith('build-')))
                or (client and n == 'dist')}
    return ignore


SUBDIR = re.compile(r'^(\s*)add_subdirectory\(.*\)\s*$')
# The root adds its parts in a loop over this list.
PARTS_LOOP = re.compile(r'^(\s*)foreach\(dir\b.*\btikora_parts\b.*\)\s*$')


def reverse_runs(text):
    """Reverses each run of consecutive add_subdirectory lines of one indent,
    and the root's list of parts before its loop."""
    out, run = [], []

    def flush():
        out.extend(reversed(run))
        run.clear()

    for line in text.splitlines(keepends=True):
        m = SUBDIR.match(line)
        if m and (not run or SUBDIR.match(run[0]).group(1) == m.group(1)):
            run.append(line)
            continue
        flush()
        if m:
            run.append(line)
            continue
        loop = PARTS_LOOP.match(line)
        if loop:
            out.append(f'{loop.group(1)}list(REVERSE tikora_parts)\n')
        out.append(line)
    flush()
    return ''.join(out)


def main():
    source, work, cmake, *defines = sys.argv[1:]
    work = Path(work)
    shutil.rmtree(work, ignore_errors=True)
    tree = work / 'src'
    shutil.copytree(source, tree, ignore=skip(source), symlinks=True)
    changed = 0
    for lists in tree.rglob('CMakeLists.txt'):
        text = lists.read_text()
        reversed_text = reverse_runs(text)
        if reversed_text != text:
            lists.write_text(reversed_text)
            changed += 1
    if 'list(REVERSE tikora_parts)' not in (tree / 'CMakeLists.txt').read_text():
        print('configure_order: the root CMakeLists has no loop over tikora_parts to reverse')
        return 1
    r = subprocess.run([cmake, '-S', tree, '-B', work / 'build', *defines], capture_output=True, text=True)
    print(f'configure_order: {changed} CMakeLists.txt reversed')
    if r.returncode != 0:
        print(r.stdout[-6000:])
        print(r.stderr[-6000:])
        print('configure_order: the reversed tree does not configure')
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print('configure_order: the reversed tree configures')
    return 0


if __name__ == '__main__':
    sys.exit(main())
