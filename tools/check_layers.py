#!/usr/bin/env python3
"""Fails when a back-end folder includes a folder that its row of
tools/layers.txt does not allow, when the table itself names a folder that is
not below the one naming it, or when a folder with sources has no row.

Also fails when a module file other than its commands.hpp/commands.cpp
includes the dispatcher: a module's command entry points are the only code
that speaks the dispatcher's types, its logic takes plain values. The kernel
itself, the assembly and the shell are exempt. The table's
`dispatcher-pending:` line names modules not yet converted; each such module is
let through until it complies, and then the line must lose it."""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
NESTED = ("platform", "shell")  # folders whose subfolders are layers of their own
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h")
DISPATCHER = "core/dispatcher.hpp"
DISPATCHER_FOLDERS = ("core", "lib", "shell/gtk")  # may include it in any file
COMMAND_FILES = ("commands.hpp", "commands.cpp")
PENDING = "dispatcher-pending"


def folder_of(path):
    parts = path.split("/")
    if parts[0] in NESTED and len(parts) > 2:
        return "/".join(parts[:2])
    return parts[0]


def read_table(path):
    order, allowed, errors, pending = [], {}, [], {}
    with open(path, encoding="utf-8") as table:
        for number, line in enumerate(table, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            name, _, deps = line.partition(":")
            name = name.strip()
            if name == PENDING:
                for module in deps.split():
                    pending[module] = number
                continue
            if name in allowed:
                errors.append(f"layers.txt:{number}: {name} has two rows")
            for dep in deps.split():
                if dep not in allowed:
                    errors.append(f"layers.txt:{number}: {name} may not use {dep}: "
                                  f"{dep} is not listed above it")
            allowed[name] = set(deps.split())
            order.append(name)
    for module, number in pending.items():
        if module not in allowed or module in DISPATCHER_FOLDERS:
            errors.append(f"layers.txt:{number}: {PENDING} names {module}, which is not a module folder")
    return order, allowed, errors, pending


def source_files(root):
    for top, rel_base in (("src", "src"), ("config", None)):
        for directory, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    full = os.path.join(directory, name)
                    rel = os.path.relpath(full, os.path.join(root, rel_base) if rel_base else root)
                    yield full, rel


def main(root=ROOT):
    order, allowed, errors, pending = read_table(os.path.join(root, "tools", "layers.txt"))
    seen = set()
    still_pending = set()
    for full, rel in source_files(root):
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
                if (match.group(1) == DISPATCHER and folder not in DISPATCHER_FOLDERS
                        and os.path.basename(rel) not in COMMAND_FILES):
                    if folder in pending:
                        still_pending.add(folder)
                    else:
                        errors.append(f"{rel}:{number}: {folder} includes {DISPATCHER} outside "
                                      f"its {' and '.join(COMMAND_FILES)}")
                target = folder_of(match.group(1))
                if target != folder and target not in allowed[folder]:
                    errors.append(f"{rel}:{number}: {folder} includes {match.group(1)}, "
                                  f"but {folder} may use only: {' '.join(sorted(allowed[folder])) or 'nothing'}")
    for name in order:
        if name not in seen:
            errors.append(f"layers.txt: {name} names no folder with sources")
    for module, number in sorted(pending.items()):
        if module in allowed and module not in DISPATCHER_FOLDERS and module not in still_pending:
            errors.append(f"layers.txt:{number}: {module} includes {DISPATCHER} only in its "
                          f"command files now; take it off the {PENDING} line")
    for error in errors:
        print(error)
    print(f"{len(seen)} folders checked, {len(errors)} layer violations")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
