#!/usr/bin/env python3
"""Release archives for the updater tests, made from the yt_dlp package Debian installs.

  make_fixtures.py OUT_DIR [SOURCE_PACKAGE]

Writes OUT_DIR/files/*.whl|*.tar.gz and OUT_DIR/index/<variant>.json, index answers whose
file URLs point at https://files.pythonhosted.org/files/<name>:
  good        a wheel of version 2099.1.1 with its digest
  bad-digest  the same wheel with a digest that does not match
  dotdot      a wheel with a member "yt_dlp/../../evil.py"
  broken      a wheel whose yt_dlp/__init__.py fails on import
  source-only only a source .tar.gz (members under "yt-dlp-2099.1.1/")
  no-digest   the good wheel without any digest
  older       an index whose latest release is older than anything installed
"""
import hashlib
import io
import json
import os
import sys
import tarfile
import zipfile

VERSION = "2099.1.1"


def package_files(src):
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames[:] = sorted(d for d in dirnames if d != "__pycache__")
        for name in sorted(filenames):
            if name.endswith(".pyc"):
                continue
            full = os.path.join(dirpath, name)
            rel = "yt_dlp/" + os.path.relpath(full, src).replace(os.sep, "/")
            with open(full, "rb") as fh:
                data = fh.read()
            if rel == "yt_dlp/version.py":
                data = ("__version__ = '%s'\nRELEASE_GIT_HEAD = ''\nVARIANT = None\nUPDATE_HINT = None\n"
                        "CHANNEL = 'stable'\nORIGIN = 'yt-dlp/yt-dlp'\n" % VERSION).encode()
            yield rel, data


def wheel(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for name, data in members:
            z.writestr(name, data)
        z.writestr("yt_dlp-%s.dist-info/METADATA" % VERSION, "Name: yt-dlp\nVersion: %s\n" % VERSION)
    return buf.getvalue()


def source_archive(members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.PAX_FORMAT, compresslevel=1) as t:
        for name, data in [("setup.cfg", b"[metadata]\n")] + members:
            info = tarfile.TarInfo("yt-dlp-%s/%s" % (VERSION, name))
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def main():
    out = sys.argv[1]
    src = sys.argv[2] if len(sys.argv) > 2 else "/usr/lib/python3/dist-packages/yt_dlp"
    os.makedirs(os.path.join(out, "files"), exist_ok=True)
    os.makedirs(os.path.join(out, "index"), exist_ok=True)
    members = list(package_files(src))
    broken = [(n, b"raise ImportError('this release is broken')\n" if n == "yt_dlp/__init__.py" else d)
              for n, d in members]
    archives = {
        "good": ("yt_dlp-%s-py3-none-any.whl" % VERSION, wheel(members)),
        "dotdot": ("yt_dlp-%s-dotdot-py3-none-any.whl" % VERSION,
                   wheel(members + [("yt_dlp/../../evil.py", b"print('escaped')\n")])),
        "broken": ("yt_dlp-%s-broken-py3-none-any.whl" % VERSION, wheel(broken)),
        "source-only": ("yt-dlp-%s.tar.gz" % VERSION, source_archive(members)),
    }
    for name, data in archives.values():
        with open(os.path.join(out, "files", name), "wb") as fh:
            fh.write(data)

    def index(version, files):
        entries = [{"filename": n, "url": "https://files.pythonhosted.org/files/" + n,
                    "digests": {"sha256": d} if d else {}} for n, d in files]
        return {"info": {"version": version}, "releases": {version: entries}, "urls": entries}

    def digest(variant):
        return hashlib.sha256(archives[variant][1]).hexdigest()

    good = archives["good"][0]
    variants = {
        "good": index(VERSION, [(good, digest("good"))]),
        "bad-digest": index(VERSION, [(good, "0" * 64)]),
        "no-digest": index(VERSION, [(good, None)]),
        "dotdot": index(VERSION, [(archives["dotdot"][0], digest("dotdot"))]),
        "broken": index(VERSION, [(archives["broken"][0], digest("broken"))]),
        "source-only": index(VERSION, [(archives["source-only"][0], digest("source-only"))]),
        "older": index("2000.1.1", [(good, digest("good"))]),
    }
    for name, answer in variants.items():
        with open(os.path.join(out, "index", name + ".json"), "w") as fh:
            json.dump(answer, fh)


if __name__ == "__main__":
    main()
