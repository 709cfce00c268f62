#!/usr/bin/python3
"""The installed program as a publisher hands it out: `cmake --install` into a temporary
prefix, then the tree is moved, as a user copies it to another folder or machine.

Checks that the moved tree holds the program, the library, the desktop entry and the icon in the
theme's sizes; that the installed program is the signed build byte for byte, without its debug
information (in bin/.debug), and its signature verifies with the build's certificate; that it finds the library through a RUNPATH relative to
its own folder, in the moved tree; that the desktop entry names the product title of the
embedded INI and the installed program's path; and that docs/examples/download.c builds against
the moved tree's engine and loads its library.

    program_install_test.py --build BUILD --source SOURCE --ini INI --sign KNBT_SIGN --cert CERT
"""
import argparse
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peer_tests import Checks  # noqa: E402

check = Checks()
ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256]


def ini_title(path):
    """ProductTitle of section General, as the program's reader takes it from a plain INI."""
    section = None
    with open(path, "rb") as f:
        for line in f.read().decode("utf-8", "replace").splitlines():
            if line.startswith("["):
                section = line[1:line.find("]")]
            elif section == "General" and line.startswith("ProductTitle="):
                return line[len("ProductTitle="):]
    return "TEV"


def desktop_entry(path):
    """The keys of the [Desktop Entry] group, string escapes undone."""
    keys = {}
    group = None
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                out, i = "", 0
                while i < len(value):
                    if value[i] == "\\" and i + 1 < len(value):
                        out += {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(value[i + 1], value[i + 1])
                        i += 2
                    else:
                        out += value[i]
                        i += 1
                keys[key] = out
    return keys


def exec_arguments(value):
    """An Exec value's arguments: quoted ones lose their quotes and the backslash before \\ " ` $."""
    args, i = [], 0
    while i < len(value):
        if value[i] == " ":
            i += 1
            continue
        arg = ""
        if value[i] == '"':
            i += 1
            while i < len(value) and value[i] != '"':
                if value[i] == "\\" and i + 1 < len(value):
                    i += 1
                arg += value[i]
                i += 1
            i += 1
        else:
            while i < len(value) and value[i] != " ":
                arg += value[i]
                i += 1
        args.append(arg.replace("%%", "%"))
    return args


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def dynamic_entries(path):
    out = subprocess.run(["readelf", "-d", "-W", path], capture_output=True, text=True, check=True).stdout
    entries = {}
    for line in out.splitlines():
        if "(RUNPATH)" in line or "(RPATH)" in line:
            kind = "RUNPATH" if "(RUNPATH)" in line else "RPATH"
            entries[kind] = line[line.find("[") + 1:line.rfind("]")]
    return entries


def needed(path):
    out = subprocess.run(["readelf", "-d", "-W", path], capture_output=True, text=True, check=True).stdout
    return [line[line.find("[") + 1:line.rfind("]")] for line in out.splitlines() if "(NEEDED)" in line]


def package_of(path):
    """The Debian package that holds a library, by its path as ldd names it or as dpkg knows it
    (with or without the merged /usr)."""
    real = os.path.realpath(path)
    for candidate in (path, real, real[4:] if real.startswith("/usr/") else "/usr" + real):
        r = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
        if r.returncode == 0:
            return r.stdout.split(":")[0]
    return None


def readme_packages(source):
    """The install command of the README's "Releasing the program"."""
    with open(os.path.join(source, "README.md")) as f:
        text = f.read()
    section = text[text.find("## Releasing the program"):]
    start = section.find("sudo apt-get install")
    return section[start:section.find("\n\n", start)] if start >= 0 else ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--ini", required=True)
    ap.add_argument("--sign", required=True)
    ap.add_argument("--cert", required=True)
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="knbt-program-install-")
    try:
        # Characters the desktop entry must quote, in the prefix the install is given.
        prefix = os.path.join(root, "prefix with space, 100% $HOME")
        r = subprocess.run(["cmake", "--install", args.build, "--prefix", prefix], capture_output=True, text=True)
        check(r.returncode == 0, "cmake --install installs: " + (r.stdout + r.stderr).strip()[-500:])
        built = os.path.join(args.build, "app", "knbt-downloader")
        with open(built, "rb") as f:
            built_bytes = f.read()

        moved = os.path.join(root, "moved", "tree")
        os.makedirs(os.path.dirname(moved))
        os.rename(prefix, moved)
        program = os.path.join(moved, "bin", "knbt-downloader")
        library = os.path.join(moved, "lib", "libknbt.so.3")
        check(os.access(program, os.X_OK) and os.path.exists(library) and
              os.path.exists(os.path.join(moved, "include", "knbt.h")) and
              os.path.exists(os.path.join(moved, "lib", "pkgconfig", "knbt.pc")),
              "the moved tree holds the program, libknbt.so.3, knbt.h and knbt.pc")
        if not os.path.exists(program):
            check.finish()

        # The signed bytes, unchanged: no strip and no RPATH rewrite after signing.
        with open(program, "rb") as f:
            check(f.read() == built_bytes, "the installed program is the signed build byte for byte")
        v = subprocess.run([args.sign, "verify", "--signer", args.cert, program], capture_output=True, text=True)
        check(v.returncode == 0, "the installed program's signature verifies with the build's certificate: "
              + (v.stdout + v.stderr).strip())

        sections = subprocess.run(["readelf", "-S", "-W", program], capture_output=True, text=True).stdout
        debug = os.path.join(moved, "bin", ".debug", "knbt-downloader.debug")
        check(".debug_info" not in sections and ".gnu_debuglink" in sections and os.path.exists(debug),
              "the program's debug information is split off before signing, into bin/.debug")

        dyn = dynamic_entries(program)
        check(dyn == {"RUNPATH": "$ORIGIN/../lib"}, f"the program's only search path is RUNPATH $ORIGIN/../lib: {dyn}")
        ldd = subprocess.run(["ldd", program], capture_output=True, text=True)
        found = [line.split("=>")[1].split("(")[0].strip() for line in ldd.stdout.splitlines()
                 if line.strip().startswith("libknbt.so.3 =>")]
        check(ldd.returncode == 0 and "not found" not in ldd.stdout and len(found) == 1
              and os.path.realpath(found[0]) == os.path.realpath(library),
              f"the moved program loads the moved tree's library and finds every other: {found} "
              + " ".join(line.strip() for line in ldd.stdout.splitlines() if "not found" in line))

        # The README's list of run-time packages names the package of every library they need.
        named = set(re.findall(r"[a-z0-9][a-z0-9.+-]+", readme_packages(args.source)))
        owners = set()
        for binary in (program, library):
            for lib in needed(binary):
                path = next((line.split("=>")[1].split("(")[0].strip() for line in ldd.stdout.splitlines()
                             if line.strip().startswith(lib + " =>")), "")
                if path and not path.startswith(moved):
                    owners.add(package_of(path) or lib)
        check(owners and owners - {"libc6", "libgcc-s1"} <= named,
              f"the README names the run-time packages: {sorted(owners - named - {'libc6', 'libgcc-s1'})} missing")

        entry_path = os.path.join(moved, "share", "applications", "knbt-downloader.desktop")
        entry = desktop_entry(entry_path) if os.path.exists(entry_path) else {}
        check(entry.get("Type") == "Application" and entry.get("Name") == ini_title(args.ini),
              f"the desktop entry names the product title {ini_title(args.ini)!r}: {entry}")
        check(exec_arguments(entry.get("Exec", "")) == [os.path.join(prefix, "bin", "knbt-downloader")],
              f"its Exec line names the program where the install put it: {entry.get('Exec')!r}")
        icons = {}
        for size in ICON_SIZES:
            icon = os.path.join(moved, "share", "icons", "hicolor", f"{size}x{size}", "apps",
                                entry.get("Icon", "-") + ".png")
            icons[size] = png_size(icon) if os.path.exists(icon) else None
        check(all(icons[s] == (s, s) for s in ICON_SIZES), f"the entry's icon in every theme size: {icons}")

        # The example of docs/api.md against the moved tree's engine.
        pc = os.path.join(moved, "lib", "pkgconfig")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "knbt"], capture_output=True, text=True,
                               env=dict(os.environ, PKG_CONFIG_PATH=pc, PKG_CONFIG_LIBDIR=pc))
        example = os.path.join(root, "download")
        cc = subprocess.run(["cc", "-std=c99", "-Wall", "-Wextra", "-Werror",
                             os.path.join(args.source, "docs", "examples", "download.c"), "-o", example]
                            + shlex.split(flags.stdout) + ["-Wl,-rpath," + os.path.join(moved, "lib")],
                            capture_output=True, text=True)
        check(flags.returncode == 0 and cc.returncode == 0, "docs/examples/download.c builds against the moved "
              "tree's engine: " + (flags.stderr + cc.stderr).strip()[-500:])
        if cc.returncode == 0:
            run = subprocess.run([example], capture_output=True, text=True)
            check(run.returncode == 2 and "usage:" in run.stderr,
                  f"and loads its library: exit {run.returncode}, {run.stderr.strip()[-200:]!r}")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    check.finish()


if __name__ == "__main__":
    main()
