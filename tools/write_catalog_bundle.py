"""Writes a catalog bundle for the download tests, independently of quorb: the files under
artifacts/<sha256>/<name>, zstd transports made with the zstd command-line tool, and the
manifest.json that lists them with sizes and SHA-256 digests from hashlib."""
import hashlib
import json
import subprocess
from pathlib import Path

STANDARD = ["blind-gaia16.idx", "minor-bodies.bin", "objects.bin", "stars-deep-gaia17.bin",
            "stars-gaia.bin", "stars-lite-tycho2.bin", "stars-lite-tycho2.ids.bin",
            "transients.bin"]


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def file_content(name, size=None):
    """Distinct, reproducible content for a file name."""
    seed = hashlib.sha256(name.encode()).digest()
    size = size if size is not None else 1000 + seed[0] * 4
    out = bytearray()
    block = seed
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:size])


def write_bundle(root, files, zstd=(), version="catalog-bundle-v4-test", extra=None):
    """Writes `files` (name -> bytes) below `root` in the v4 layout, a zstd transport for each
    name in `zstd`, and root/manifest.json; returns the manifest as a dict. `extra` entries are
    added to the manifest's top level."""
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    entries, transports = [], []
    for name, data in files.items():
        digest = sha256(data)
        key = f"artifacts/{digest}/{name}"
        path = root / key
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        entries.append({"name": name, "key": key, "bytes": len(data), "sha256": digest})
        if name in zstd:
            encoded = subprocess.run(["zstd", "-q", "-c", "-3"], input=data, check=True,
                                     capture_output=True).stdout
            edigest = sha256(encoded)
            tkey = f"artifacts/{edigest}/{name}.zst"
            (root / tkey).parent.mkdir(parents=True, exist_ok=True)
            (root / tkey).write_bytes(encoded)
            transports.append({"name": name, "encoding": "zstd", "key": tkey,
                               "bytes": len(encoded), "sha256": edigest})
    manifest = {"version": version, "files": entries, "transports": transports}
    manifest.update(extra or {})
    (root / "manifest.json").write_text(json.dumps(manifest, indent=1))
    return manifest


def write_manifest(root, manifest):
    (Path(root) / "manifest.json").write_text(json.dumps(manifest, indent=1))


def standard_files(names=STANDARD, size=None):
    return {name: file_content(name, size) for name in names}
