#!/usr/bin/python3
"""Fails unless every package a package build used is declared for it.

A machine that has more installed than debian/control asks for builds and
tests fine, so a Build-Depends left out shows only on a clean build machine.
This looks at what the build in SOURCE_TREE (built with dpkg-buildpackage,
its CMake build in obj-*/) read outside the tree: the programs CMake's cache
found, the headers the compiler read (its .d files) and the libraries on the
link lines; not the files CMake read while configuring, since it reads some
only when they are there (GoogleTest's config those of GoogleMock). Each
file's package must be in Build-Depends, build-essential or essential, or be
needed by one of those.

    /usr/bin/python3 tests/install/declared_packages.py SOURCE_TREE
"""
import glob
import os
import re
import subprocess
import sys


def used_files(tree, build):
    paths = set()
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            match = re.match(r"[^#/][^:]*:(FILEPATH|INTERNAL)=(/.*)$", line.rstrip("\n"))
            if match:
                paths.add(match.group(2))
    for pattern in ("**/*.o.d", "**/link.txt"):
        for name in glob.glob(os.path.join(build, pattern), recursive=True):
            with open(name, encoding="utf-8") as listing:
                paths.update(word for word in re.split(r"[\s\\:]+", listing.read()) if word.startswith("/"))
    found = set()
    for path in paths:
        real = os.path.realpath(path)
        if os.path.isfile(real) and not real.startswith(tree + os.sep):
            found.add(real)
    return found


def owners(files):
    """Each file's packages; dpkg knows some by their names from before /usr was merged."""
    names = {}
    for path in files:
        names[path] = path
        names[re.sub(r"^/usr/", "/", path)] = path
    # One query for all: files dpkg does not know are only told on standard error.
    result = subprocess.run(["dpkg-query", "-S", *sorted(names)], capture_output=True, text=True)
    owner = {path: set() for path in files}
    for line in result.stdout.splitlines():
        packages, _, name = line.rpartition(": ")
        if name in names and not line.startswith("diversion "):
            owner[names[name]] |= {package.split(":")[0].strip() for package in packages.split(",")}
    return owner


def declared(control):
    """The package names in the Build-Depends fields, every profile and alternative."""
    with open(control, encoding="utf-8") as source:
        stanza = source.read().split("\n\n")[0]
    names = set()
    for field in re.findall(r"^Build-Depends(?:-Arch|-Indep)?:(.*(?:\n[ \t].*)*)", stanza, re.MULTILINE):
        for relation in re.split(r"[,|]", field):
            relation = re.sub(r"\(.*?\)|\[.*?\]|<.*?>", "", relation).strip()
            if relation:
                names.add(relation.split(":")[0])
    return names


def allowed(roots):
    """The installed packages roots and the essential ones need, taken all together."""
    listing = subprocess.run(
        ["dpkg-query", "-W", "-f", "${Package}\t${Essential}\t${Depends}, ${Pre-Depends}\t${Provides}\n"],
        capture_output=True, text=True, check=True).stdout
    needs = {}
    providers = {}
    pending = set(roots) | {"build-essential"}
    for line in listing.splitlines():
        package, essential, depends, provides = line.split("\t")
        needs[package] = {re.sub(r"\(.*?\)|:\S+", "", name).strip()
                          for name in re.split(r"[,|]", depends)} - {""}
        for provided in provides.split(","):
            name = re.sub(r"\(.*?\)", "", provided).strip()
            if name:
                providers.setdefault(name, set()).add(package)
        if essential == "yes":
            pending.add(package)
    reached = set()
    while pending:
        name = pending.pop()
        if name in reached:
            continue
        reached.add(name)
        pending |= needs.get(name, set()) | providers.get(name, set())
    return reached


def main():
    tree = os.path.realpath(sys.argv[1])
    builds = glob.glob(os.path.join(tree, "obj-*"))
    if len(builds) != 1:
        sys.exit(f"declared packages: no single obj-*/ build in {tree}")
    files = used_files(tree, builds[0])
    reachable = allowed(declared(os.path.join(tree, "debian", "control")))
    undeclared = {}
    for path, packages in sorted(owners(files).items()):
        if not packages & reachable:
            undeclared.setdefault(", ".join(sorted(packages)) or "no package", []).append(path)
    if undeclared:
        print("declared packages: the build used files of packages debian/control does not declare:",
              *(f"{packages}: {paths[0]}" + (f" and {len(paths) - 1} more" if len(paths) > 1 else "")
                for packages, paths in sorted(undeclared.items())), sep="\n  ", file=sys.stderr)
        sys.exit(1)
    print(f"declared packages: all {len(files)} files the build used outside its tree come with the packages"
          " it declares")


main()
