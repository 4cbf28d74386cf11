"""Writes the .tar.gz archives the yt-dlp updater test unpacks, with Python's tarfile (the
writer source releases come from), at build time: a test program running under wine has no
Python of its own to make them.

usage: make_tar_fixtures.py OUT_DIR
"""
import io
import os
import sys
import tarfile


def write(path, members):
    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT, compresslevel=9) as t:
        for name, data, link in members:
            info = tarfile.TarInfo(name)
            if link:
                info.type = tarfile.SYMTYPE
                info.linkname = link
                t.addfile(info)
            else:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))


out = sys.argv[1]
os.makedirs(out, exist_ok=True)
write(os.path.join(out, "source.tar.gz"), [
    ("yt-dlp-2099.1.1/setup.py", b"setup", None),
    ("yt-dlp-2099.1.1/yt_dlp/__init__.py", b"init", None),
    ("yt-dlp-2099.1.1/yt_dlp/" + "x" * 120 + "/deep.py", b"deep", None),  # a long name: pax header
    ("yt-dlp-2099.1.1/yt_dlp/link.py", b"", "/etc/passwd"),
])
write(os.path.join(out, "climbing.tar.gz"), [
    ("yt-dlp-1/yt_dlp/../../evil.py", b"e", None),
])
