#!/usr/bin/env python3
"""Includes point down only: each folder of the library may include its own
headers and those of the folders below it, never one beside or above it.
The layers are those of the README's Layout and docs/architecture.md.

    check_layers.py SOURCE-DIR"""
import pathlib, re, sys

# Bottom first; folders on one row are beside one another.
LAYERS = [
    ["include"],
    ["kernels"],
    ["platform"],
    ["net"],
    ["sasl"],
    ["session"],
    ["ui"],
    ["component"],
    ["smtp", "pop3", "base64", "message"],
    ["engine"],
    ["component/surface"],
    ["host", "qt", "tools", "cli"],
]
RANK = {f: i for i, row in enumerate(LAYERS) for f in row}

def folder_of(path):
    parts = pathlib.PurePosixPath(path).parts
    two = "/".join(parts[:2])
    if two in RANK: return two
    return parts[0] if parts and parts[0] in RANK else None

def target_of(include):
    if include.startswith("tavro/"): return "include"
    return folder_of(include)

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
bad = []
for f in sorted(root.rglob("*")):
    if f.suffix not in {".h", ".cpp", ".c"}: continue
    rel = f.relative_to(root).as_posix()
    if rel.startswith(("build", "tests/", "bench/")): continue
    home = folder_of(rel)
    if home is None: continue
    for n, line in enumerate(f.read_text(errors="replace").splitlines(), 1):
        m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
        if not m: continue
        to = target_of(m.group(1))
        if to is None or to == home: continue
        if RANK[to] >= RANK[home]:
            bad.append(f"{rel}:{n}: {home}/ includes {m.group(1)} ({to}/ is not below it)")
# The README's Layout names each folder of the layers, and only folders that are there.
readme = (root / "README.md").read_text()
layout = readme[readme.index("## Layout"):]
layout = layout[:layout.index("\n## ", 1)]
named = set()
for cell in re.findall(r"^\| ([^|]+) \|", layout, re.M):
    named.update(re.findall(r"`([\w./-]+)/`", cell))
for folder in sorted(named):
    if not (root / folder).is_dir():
        bad.append(f"README.md: the Layout names {folder}/, which is not there")
for folder in sorted(RANK):
    if folder != "include" and folder != "tools" and folder not in named:
        bad.append(f"README.md: the Layout does not name {folder}/")
print("\n".join(bad) if bad else "includes point down only, and the README's Layout names every folder")
sys.exit(1 if bad else 0)
