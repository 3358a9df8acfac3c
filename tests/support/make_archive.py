#!/usr/bin/env python3
"""Builds a zip or tar.gz archive from a JSON description, for tests.

make_archive.py OUT.zip|OUT.tar.gz '[{"name": ..., "type": "file", "data": ..., "mode": 493}, ...]'
Entry types: file (data, or "source": a path to copy), dir, symlink (target),
hardlink (target, tar only), fifo (tar only). Names are written exactly as
given, "../x" and "/abs" included.
"""
import io
import json
import sys
import tarfile
import zipfile


def content(entry):
    if "source" in entry:
        with open(entry["source"], "rb") as f:
            return f.read()
    return entry.get("data", "").encode()


def build_zip(out, entries):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for e in entries:
            info = zipfile.ZipInfo(e["name"])
            info.create_system = 3
            kind = e.get("type", "file")
            mode = e.get("mode", 0o644)
            if kind == "dir":
                info.external_attr = (0o040755 << 16) | 0x10
                z.writestr(info, b"")
            elif kind == "symlink":
                info.external_attr = 0o120777 << 16
                z.writestr(info, e["target"].encode())
            else:
                info.external_attr = (0o100000 | mode) << 16
                z.writestr(info, content(e))


def build_tar(out, entries):
    with tarfile.open(out, "w:gz") as t:
        for e in entries:
            info = tarfile.TarInfo(e["name"])
            kind = e.get("type", "file")
            info.mode = e.get("mode", 0o644)
            data = None
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
            elif kind == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = e["target"]
            elif kind == "hardlink":
                info.type = tarfile.LNKTYPE
                info.linkname = e["target"]
            elif kind == "fifo":
                info.type = tarfile.FIFOTYPE
            else:
                data = content(e)
                info.size = len(data)
            t.addfile(info, io.BytesIO(data) if data is not None else None)


def main():
    out, entries = sys.argv[1], json.loads(sys.argv[2])
    if out.endswith(".zip"):
        build_zip(out, entries)
    else:
        build_tar(out, entries)


if __name__ == "__main__":
    main()
