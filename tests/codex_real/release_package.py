"""The Linux release package of Codex, made from the npm package's platform folder, which is laid out
exactly as the release package: a tar archive in PAX format (an extended header per entry), entries sorted,
folders named with a trailing "/", no links, compressed with zstd.

The real release is compressed at level 19, which takes minutes for the ~430 MiB of the package; the
roads use level 3 (seconds, about a third larger), and keep the result in the build tree under the
package's version, so a rerun finds it ready."""

import json
import os
import subprocess
import tarfile
from pathlib import Path

ASSET = "codex-package-x86_64-unknown-linux-musl.tar.zst"
LEVEL = 3


def entries(root):
    """Every file and folder below root, relative, in sorted order."""
    found = []
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(found)


def write_tar(root, out):
    with tarfile.open(fileobj=out, mode="w|", format=tarfile.PAX_FORMAT) as tar:
        for rel in entries(root):
            path = os.path.join(root, rel)
            if os.path.islink(path):
                raise ValueError(f"{path}: the release package holds no links")
            info = tar.gettarinfo(path, arcname=rel)
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            # The time stays a float, which the PAX format keeps in the entry's extended header.
            if info.isdir():
                tar.addfile(info)
            else:
                with open(path, "rb") as data:
                    tar.addfile(info, data)


def build(package_dir, cache_dir):
    """The package file for the version in package_dir, from cache_dir/<version>/ or made there."""
    version = json.loads((Path(package_dir) / "codex-package.json").read_text())["version"]
    target = Path(cache_dir) / f"{version}-zstd{LEVEL}" / ASSET
    if target.is_file():
        return target
    target.parent.mkdir(parents=True, exist_ok=True)
    partial = target.with_name(target.name + f".partial-{os.getpid()}")
    with open(partial, "wb") as out:
        zstd = subprocess.Popen(["zstd", "-q", f"-{LEVEL}", "-T4", "-c"], stdin=subprocess.PIPE, stdout=out)
        try:
            write_tar(package_dir, zstd.stdin)
        finally:
            zstd.stdin.close()
            if zstd.wait() != 0:
                partial.unlink(missing_ok=True)
                raise RuntimeError("zstd failed")
    partial.rename(target)
    return target
