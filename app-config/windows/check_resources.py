#!/usr/bin/env python3
"""Compiles tikora.rc with the MinGW resource compiler and checks the result:
icon group 32512 with six 32-bit images (32, 16, 24, 48, 64, 256; the largest
stored as PNG), the version block (the product version X.Y.Z as X.Y.Z.0) with
its strings, and the manifest naming the common-controls dependency. Also
checks that the .rc compiles to a COFF object, as a Windows link would need.

Usage: check_resources.py <windres> <tikora.rc> <out dir> <dir of tikora_version.h> <version X.Y.Z>
Exit 77 (skipped) when the resource compiler is not installed."""

import shutil
import struct
import subprocess
import sys
from pathlib import Path

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
PNG_SIGNATURE = b'\x89PNG\r\n\x1a\n'


def read_id(data, pos):
    """A resource type or name: an ordinal (0xFFFF, id) or a UTF-16 string."""
    (first,) = struct.unpack_from('<H', data, pos)
    if first == 0xFFFF:
        return struct.unpack_from('<H', data, pos + 2)[0], pos + 4
    end = pos
    while struct.unpack_from('<H', data, end)[0] != 0:
        end += 2
    return data[pos:end].decode('utf-16-le'), end + 2


def parse_res(data):
    """The resources of a .res file as {(type, name): bytes}."""
    out, pos = {}, 0
    while pos + 8 <= len(data):
        size, header = struct.unpack_from('<II', data, pos)
        rtype, p = read_id(data, pos + 8)
        name, p = read_id(data, p)
        body = data[pos + header:pos + header + size]
        if size:  # the leading empty entry marks the file format
            out[(rtype, name)] = body
        pos += header + size
        pos = (pos + 3) & ~3
    return out


def fail(message):
    print('FAIL: ' + message)
    sys.exit(1)


def main():
    windres, rc, out_dir, version_dir = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3]), sys.argv[4]
    version_text = sys.argv[5]
    major, minor, patch = (int(n) for n in version_text.split('.'))
    if not shutil.which(windres):
        print(f'{windres} not installed (Debian: binutils-mingw-w64-x86-64); skipped')
        sys.exit(77)
    out_dir.mkdir(parents=True, exist_ok=True)
    # The host's C preprocessor stands in for the MinGW compiler's.
    base = [windres, '--preprocessor=cpp', '--preprocessor-arg=-xc', '--preprocessor-arg=-DRC_INVOKED',
            '-I', str(rc.parent), '-I', version_dir, '-i', str(rc)]
    for fmt, name in (('res', 'tikora.res'), ('coff', 'tikora-res.o')):
        r = subprocess.run(base + ['-O', fmt, '-o', str(out_dir / name)], capture_output=True, text=True)
        if r.returncode != 0:
            fail(f'windres -O {fmt} failed:\n{r.stdout}{r.stderr}')

    res = parse_res((out_dir / 'tikora.res').read_bytes())

    group = res.get((RT_GROUP_ICON, 32512))
    if group is None:
        fail('no icon group 32512')
    reserved, kind, count = struct.unpack_from('<HHH', group, 0)
    if (reserved, kind, count) != (0, 1, 6):
        fail(f'icon group header {reserved, kind, count}, want (0, 1, 6)')
    sizes = []
    for i in range(count):
        w, h, _colors, _res, planes, bits, nbytes, icon_id = struct.unpack_from('<BBBBHHIH', group, 6 + 14 * i)
        w, h = w or 256, h or 256
        sizes.append(w)
        if w != h or bits != 32:
            fail(f'image {i}: {w}x{h} at {bits} bits, want square 32-bit')
        image = res.get((RT_ICON, icon_id))
        if image is None or len(image) != nbytes:
            fail(f'image {i}: icon resource {icon_id} missing or of wrong size')
        if (w == 256) != image.startswith(PNG_SIGNATURE):
            fail(f'image {i} ({w}px): PNG only for the 256 px image')
    if sizes != [32, 16, 24, 48, 64, 256]:
        fail(f'icon sizes {sizes}, want [32, 16, 24, 48, 64, 256]')

    version = res.get((RT_VERSION, 1))
    if version is None:
        fail('no version block')
    fixed = version.find(struct.pack('<I', 0xFEEF04BD))
    if fixed < 0:
        fail('no fixed file info in the version block')
    file_ms, file_ls, prod_ms, prod_ls = struct.unpack_from('<IIII', version, fixed + 8)
    want = (major << 16 | minor, patch << 16) * 2
    if (file_ms, file_ls, prod_ms, prod_ls) != want:
        fail(f'file and product versions are not {version_text}.0')
    for key, value in (('FileDescription', 'Tikora'), ('ProductName', 'Tikora'), ('FileVersion', version_text),
                       ('ProductVersion', version_text), ('CompanyName', None), ('LegalCopyright', None)):
        encoded_key = (key + '\0').encode('utf-16-le')
        at = version.find(encoded_key)
        if at < 0:
            fail(f'version string {key} missing')
        if value is not None:
            start = (at + len(encoded_key) + 3) & ~3
            text = version[start:start + 2 * (len(value) + 1)].decode('utf-16-le')
            if text != value + '\0':
                fail(f'version string {key} is {text!r}, want {value!r}')

    manifest = res.get((RT_MANIFEST, 1))
    if manifest is None:
        fail('no application manifest')
    text = manifest.decode('utf-8')
    for needle in ('name="Microsoft.Windows.Common-Controls"', 'type="win32"', 'version="6.0.0.0"',
                   'processorArchitecture="*"', 'language="*"'):
        if needle not in text:
            fail(f'manifest lacks {needle}')
    print(f'ok: icon group 32512 (32, 16, 24, 48, 64, 256), version {version_text}.0, common-controls manifest')


if __name__ == '__main__':
    main()
