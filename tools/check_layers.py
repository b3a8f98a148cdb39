#!/usr/bin/env python3
"""Fails when a back-end folder includes a folder that its row of
tools/layers.txt does not allow, when the table itself names a folder that is
not below the one naming it, or when a folder with sources has no row."""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
NESTED = ("platform", "shell")  # folders whose subfolders are layers of their own
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h")


def folder_of(path):
    parts = path.split("/")
    if parts[0] in NESTED and len(parts) > 2:
        return "/".join(parts[:2])
    return parts[0]


def read_table(path):
    order, allowed, errors = [], {}, []
    with open(path, encoding="utf-8") as table:
        for number, line in enumerate(table, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            name, _, deps = line.partition(":")
            name = name.strip()
            if name in allowed:
                errors.append(f"layers.txt:{number}: {name} has two rows")
            for dep in deps.split():
                if dep not in allowed:
                    errors.append(f"layers.txt:{number}: {name} may not use {dep}: "
                                  f"{dep} is not listed above it")
            allowed[name] = set(deps.split())
            order.append(name)
    return order, allowed, errors


def source_files():
    for top, rel_base in (("src", "src"), ("config", None)):
        for directory, _, files in os.walk(os.path.join(ROOT, top)):
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    full = os.path.join(directory, name)
                    rel = os.path.relpath(full, os.path.join(ROOT, rel_base) if rel_base else ROOT)
                    yield full, rel


def main():
    order, allowed, errors = read_table(os.path.join(ROOT, "tools", "layers.txt"))
    seen = set()
    for full, rel in source_files():
        folder = folder_of(rel)
        seen.add(folder)
        if folder not in allowed:
            errors.append(f"{rel}: folder {folder} has no row in tools/layers.txt")
            continue
        with open(full, encoding="utf-8") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match or "/" not in match.group(1):
                    continue
                target = folder_of(match.group(1))
                if target != folder and target not in allowed[folder]:
                    errors.append(f"{rel}:{number}: {folder} includes {match.group(1)}, "
                                  f"but {folder} may use only: {' '.join(sorted(allowed[folder])) or 'nothing'}")
    for name in order:
        if name not in seen:
            errors.append(f"layers.txt: {name} names no folder with sources")
    for error in errors:
        print(error)
    print(f"{len(seen)} folders checked, {len(errors)} layer violations")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
