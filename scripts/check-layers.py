#!/usr/bin/env python3
"""Fails when a source file under src/ includes a header from a higher layer.

Each top folder of src/ is one layer; a file may include its own folder or a lower layer.
engines/isolation sits just above the rest of engines (it runs an engine in a child process).
Layers of the same rank (probes, maintenance) are siblings and do not include each other.

  check-layers.py [SRC_DIR]      check a tree (default: the project's src/)
  check-layers.py --self-test    show that an upward include is caught
"""
import os
import re
import sys
import tempfile

# folder -> rank; a file may include a folder of a lower rank, or its own folder.
LAYERS = {
    "platform": 1,
    "core": 2,
    "net": 3,
    "media": 4,
    "engines": 5,
    "engines/isolation": 5.5,
    "probes": 6,
    "maintenance": 6,
    "manager": 7,
    "integration": 8,
    "ui": 9,
    "main": 10,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(rel_path):
    """The most specific layer folder a path (relative to src/) lies in, or None."""
    best = None
    for folder in LAYERS:
        if rel_path == folder or rel_path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def check(src):
    problems = []
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".hpp", ".cpp", ".cc")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            own = layer_of(rel)
            if own is None:
                problems.append(f"{rel}: not inside a layer folder ({', '.join(LAYERS)})")
                continue
            with open(path, encoding="utf-8", errors="replace") as fh:
                for lineno, line in enumerate(fh, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    # A bare name next to the file (moc output, a sibling header) stays in the layer.
                    if "/" not in target:
                        continue
                    other = layer_of(target)
                    if other is None:
                        problems.append(f"{rel}:{lineno}: includes \"{target}\", which is in no layer")
                    elif other != own and LAYERS[other] >= LAYERS[own]:
                        problems.append(f"{rel}:{lineno}: {own} (layer {LAYERS[own]}) includes "
                                        f"\"{target}\" from {other} (layer {LAYERS[other]})")
    return problems


def self_test():
    with tempfile.TemporaryDirectory() as tmp:
        def write(rel, text):
            os.makedirs(os.path.dirname(os.path.join(tmp, rel)), exist_ok=True)
            with open(os.path.join(tmp, rel), "w") as fh:
                fh.write(text)
        write("core/a.h", '#include "platform/fs.h"\n#include "core/b.h"\n')
        write("engines/http.h", '#include "media/x.h"\n')
        write("engines/isolation/c.cpp", '#include "engines/http.h"\n')
        if check(tmp):
            print("self-test: a tree of downward includes was refused:", *check(tmp), sep="\n  ")
            return 1
        cases = {
            "core/up.h": '#include "manager/manager.h"\n',
            "engines/up.cpp": '  #  include "engines/isolation/children.h"\n',
            "probes/side.cpp": '#include "maintenance/update.h"\n',
            "stray.cpp": '#include "core/a.h"\n',
        }
        for rel, text in cases.items():
            write(rel, text)
            found = check(tmp)
            os.remove(os.path.join(tmp, rel))
            if not any(p.startswith(rel) for p in found):
                print(f"self-test: {rel} ({text.strip()}) was not caught")
                return 1
    print("self-test: every upward, sideways and stray include is caught")
    return 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    problems = check(os.path.abspath(src))
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) break the layering")
        return 1
    print("every include reaches only its own or a lower layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
