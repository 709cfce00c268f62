#!/usr/bin/python3
"""The installed engine as a user gets it, and the C example of docs/api.md.

Installs the engine's part of the build (its cmake_install.cmake, the rules that
`cmake --install` runs) into a temporary prefix, then checks that the library carries no debug
information (split into .debug/ with a debug link), that pkg-config's flags point into the
prefix, that docs/api.md shows docs/examples/download.c as it is, that the README's example
builds, and that the example program, compiled against the installed files only, downloads
from a local seed and reports a failed download as the interface says.

Runs inside the private network namespace of scripts/test (every address is 127.0.0.1).

    install_test.py --build BUILD --source SOURCE --peer knbt-peer --tracker http-tracker.py
"""
import argparse
import glob
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peer_tests import (SCALE, Checks, engine_environment, make_torrent, read_state, same_files,  # noqa: E402
                        start_tracker, wait_for)

check = Checks()


def sections(path):
    out = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True, check=True).stdout
    return {w for line in out.splitlines() for w in line.split() if w.startswith(".")}


def install(build, prefix):
    r = subprocess.run(["cmake", "-DCMAKE_INSTALL_PREFIX=" + prefix, "-P",
                        os.path.join(build, "engine", "cmake_install.cmake")], capture_output=True, text=True)
    check(r.returncode == 0, "the engine installs: " + (r.stdout + r.stderr).strip()[-300:])
    libs = [p for p in glob.glob(os.path.join(prefix, "**", "libknbt.so.*"), recursive=True)
            if not os.path.islink(p) and "/.debug/" not in p]
    pcs = glob.glob(os.path.join(prefix, "**", "pkgconfig", "knbt.pc"), recursive=True)
    check(len(libs) == 1 and len(pcs) == 1, f"one library and one knbt.pc: {libs} {pcs}")
    return libs[0], pcs[0]


def check_library(lib):
    have = sections(lib)
    check(not any(s.startswith(".debug_") for s in have), f"no debug sections in {lib}: {sorted(have)}")
    check(".gnu_debuglink" in have, "the library links its debug file")
    debug = os.path.join(os.path.dirname(lib), ".debug", os.path.basename(lib) + ".debug")
    check(os.path.exists(debug) and ".debug_info" in sections(debug), f"the debug information is in {debug}")
    print(f"     installed library: {os.path.getsize(lib) >> 20} MiB, debug file "
          f"{os.path.getsize(debug) >> 20 if os.path.exists(debug) else 0} MiB")


def pkg_config(pc, prefix):
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.dirname(pc), PKG_CONFIG_LIBDIR=os.path.dirname(pc))
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "knbt"], capture_output=True, text=True, env=env)
    check(flags.returncode == 0, "pkg-config knows knbt: " + flags.stderr.strip())
    words = shlex.split(flags.stdout)
    includes = [w[2:] for w in words if w.startswith("-I")]
    libdirs = [w[2:] for w in words if w.startswith("-L")]
    real = os.path.realpath(prefix)
    check(len(includes) == 1 and os.path.exists(os.path.join(includes[0], "knbt.h"))
          and os.path.realpath(includes[0]).startswith(real + "/"), f"-I points at the installed header: {includes}")
    check(len(libdirs) == 1 and glob.glob(os.path.join(libdirs[0], "libknbt.so"))
          and os.path.realpath(libdirs[0]).startswith(real + "/"), f"-L points at the installed library: {libdirs}")
    return words, libdirs[0] if libdirs else ""


def check_doc_mirror(source):
    example = open(os.path.join(source, "docs", "examples", "download.c")).read()
    doc = open(os.path.join(source, "docs", "api.md")).read()
    marker = "`docs/examples/download.c`:\n\n```c\n"
    start = doc.find(marker)
    block = doc[start + len(marker):doc.find("```\n", start + len(marker))] if start >= 0 else ""
    check(block == example, "docs/api.md shows docs/examples/download.c as it is")


def run_example(program, peer, tracker_script, root):
    tracker, announce = start_tracker(tracker_script, root)
    seed = None
    try:
        seed_dir = os.path.join(root, "seed")
        torrent = make_torrent(seed_dir, "sample.torrent", "sample", [600_000, 250_000], announce)
        status = os.path.join(root, "seed.status")
        seed = subprocess.Popen([peer, "seed", "--torrent", torrent, "--dir", seed_dir,
                                 "--port", "9765", "--standard", "--status", status],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        check(wait_for(lambda: read_state(status) == 6, 30), "the seed has checked its files")

        target = os.path.join(root, "download")
        r = subprocess.run([program, torrent, target, "9785"], capture_output=True, text=True, timeout=120 * SCALE)
        same = r.returncode == 0 and same_files(os.path.join(seed_dir, "sample"), os.path.join(target, "sample"))
        check(r.returncode == 0 and "complete" in r.stdout and "result callback: complete" in r.stdout and same,
              f"the example downloads the torrent: exit {r.returncode}, {r.stdout[-200:]!r} {r.stderr[-200:]!r}")

        # A save folder below a plain file cannot be made: the first piece fails.
        with open(os.path.join(root, "plain"), "w") as f:
            f.write("x")
        r = subprocess.run([program, torrent, os.path.join(root, "plain", "sub"), "9805"], capture_output=True,
                           text=True, timeout=120 * SCALE)
        check(r.returncode == 1 and "the download failed" in r.stderr and "result callback: failed" in r.stdout,
              f"the example reports a failed download: exit {r.returncode}, {r.stdout[-200:]!r} {r.stderr[-200:]!r}")

        r = subprocess.run([program, os.path.join(root, "missing.torrent"), target, "9825"], capture_output=True,
                           text=True, timeout=60 * SCALE)
        check(r.returncode == 1 and "cannot add" in r.stderr, f"the example reports a torrent it cannot add: {r.stderr!r}")
    finally:
        for p in (seed, tracker):
            if p is not None:
                p.kill()
                p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--tracker", required=True)
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="knbt-install-test-")
    engine_environment(root)
    try:
        prefix = os.path.join(root, "prefix with space")
        lib, pc = install(args.build, prefix)
        check_library(lib)
        flags, libdir = pkg_config(pc, prefix)
        check_doc_mirror(args.source)
        program = os.path.join(root, "download")
        cc = subprocess.run(["cc", "-std=c99", "-Wall", "-Wextra", "-Werror",
                             os.path.join(args.source, "docs", "examples", "download.c"), "-o", program]
                            + flags + ["-Wl,-rpath," + libdir], capture_output=True, text=True)
        check(cc.returncode == 0, "the example compiles against the installed files: " + cc.stderr.strip()[-500:])
        readme = open(os.path.join(args.source, "README.md")).read()
        start = readme.find("```c\n", readme.find("## Installing the engine"))
        snippet = os.path.join(root, "snippet.c")
        with open(snippet, "w") as f:
            f.write(readme[start + 5:readme.find("```\n", start + 5)] if start >= 0 else "")
        rc = subprocess.run(["cc", "-std=c11", "-Wall", "-Wextra", "-Werror", snippet, "-o", snippet + ".out"]
                            + flags + ["-Wl,-rpath," + libdir], capture_output=True, text=True)
        check(start >= 0 and rc.returncode == 0, "the README's example builds against the installed files: "
              + rc.stderr.strip()[-500:])
        if cc.returncode == 0:
            os.makedirs(os.path.join(root, "run"))
            run_example(program, args.peer, args.tracker, os.path.join(root, "run"))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    check.finish()


if __name__ == "__main__":
    main()
