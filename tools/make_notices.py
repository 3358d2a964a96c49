#!/usr/bin/python3
"""Writes THIRD_PARTY_NOTICES.txt for a built program.

The notices cover every shared library the program links directly (the
Debian package of each, with its copyright file), the header-only libraries
compiled in, ONNX Runtime (loaded at run time from runtime/), and the
front end's bundled npm packages (frontend/public/bundled-packages.json).
"""
import argparse
import glob
import json
import os
import subprocess
import sys

# Libraries compiled into the program from headers only.
HEADER_ONLY = ["nlohmann-json3-dev", "libstb-dev"]


def run(args):
    return subprocess.run(args, capture_output=True, text=True, check=False).stdout


def linked_libraries(program):
    needed = []
    for line in run(["readelf", "-d", program]).splitlines():
        if "(NEEDED)" in line and "[" in line:
            needed.append(line.split("[", 1)[1].rstrip("]"))
    paths = {}
    for line in run(["ldd", program]).splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[1] == "=>":
            paths[parts[0]] = parts[2]
    return [paths[n] for n in needed if n in paths]


def package_of(path):
    for candidate in (path, os.path.realpath(path)):
        out = run(["dpkg", "-S", candidate]).strip()
        if out and ":" in out:
            return out.split(":", 1)[0].split(",")[0].strip()
    return None


def copyright_text(package):
    for name in (package, package.split(":")[0]):
        path = os.path.join("/usr/share/doc", name, "copyright")
        if os.path.isfile(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
    return None


def version_of(package):
    return run(["dpkg-query", "-W", "-f=${Version}", package]).strip()


def npm_licence(package_dir, fallback):
    for path in sorted(glob.glob(os.path.join(package_dir, "LICEN[CS]E*"))):
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    return "Licence: %s (the package carries no licence file)." % fallback


def section(title, body):
    return "=" * 78 + "\n" + title + "\n" + "=" * 78 + "\n\n" + body.strip() + "\n\n"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--program", required=True)
    p.add_argument("--onnxruntime", required=True)
    p.add_argument("--frontend", required=True)
    p.add_argument("--out", required=True)
    a = p.parse_args()

    packages = set(HEADER_ONLY)
    for lib in linked_libraries(a.program):
        pkg = package_of(lib)
        if pkg:
            packages.add(pkg)

    parts = [
        "Vellora uses the following open-source software. Each section names a\n"
        "package, its version and its licence terms as its authors publish them.\n\n"
    ]
    for pkg in sorted(packages):
        text = copyright_text(pkg)
        if text:
            parts.append(section("%s %s (Debian package)" % (pkg, version_of(pkg)), text))

    ort_json = os.path.join(a.onnxruntime, "package.json")
    if os.path.isfile(ort_json):
        with open(ort_json) as f:
            meta = json.load(f)
        parts.append(section(
            "ONNX Runtime %s (npm package %s, loaded from runtime/)" % (meta.get("version", ""), meta.get("name", "")),
            npm_licence(a.onnxruntime, meta.get("license", "MIT"))))

    bundled = os.path.join(a.frontend, "public", "bundled-packages.json")
    with open(bundled) as f:
        for entry in json.load(f):
            name = entry["name"]
            parts.append(section(
                "%s %s (npm package, part of the page)" % (name, entry.get("version", "")),
                npm_licence(os.path.join(a.frontend, "node_modules", name), entry.get("license", "see package"))))

    tmp = a.out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("".join(parts))
    os.replace(tmp, a.out)


if __name__ == "__main__":
    sys.exit(main())
