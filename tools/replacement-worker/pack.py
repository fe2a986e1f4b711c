"""Packs the stand-in model runtime: runtime.zip (python/bin/python3 with mode 0755, worker.py) and
runtime.json naming the archive's SHA-256 as its revision.

    pack.py <source folder> <output folder>
"""
import hashlib
import json
import os
import sys
import zipfile

ENTRIES = [("python/bin/python3", 0o755), ("worker.py", 0o644)]


def main():
    source, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    archive = os.path.join(out, "runtime.zip.part")
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, mode in ENTRIES:
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.create_system = 3  # Unix: the mode below is kept
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(os.path.join(source, name), "rb") as f:
                zf.writestr(info, f.read())
    with open(archive, "rb") as f:
        revision = hashlib.sha256(f.read()).hexdigest()
    os.replace(archive, os.path.join(out, "runtime.zip"))
    manifest = os.path.join(out, "runtime.json.part")
    with open(manifest, "w") as f:
        json.dump({"revision": revision, "target": "x86_64-unknown-linux-gnu"}, f, separators=(",", ":"))
    os.replace(manifest, os.path.join(out, "runtime.json"))


if __name__ == "__main__":
    main()
