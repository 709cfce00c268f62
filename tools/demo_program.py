#!/usr/bin/python3
"""The desktop program end to end: the launcher downloads a game package from local peers.

Makes a package of three files (an installer, a data file that is half zeros and a text-like
file), one torrent per file packed in a zip, and the server configuration that lists them; then
starts the local HTTP server (configuration, archives, statistics collector), a tracker, the
peer-introduction server and a seed per file (the engine's library in custom mode), and runs knbt-downloader built with a
loopback INI. The program is driven as a user would drive it (Start, the save-folder question,
the result dialog, exit); it prints its status line as it changes and writes a screenshot of
each stage. At the end every file is compared byte for byte with the package.

Run it through scripts/demo, which builds the program and runs this inside a private network
namespace: every address used here is 127.0.0.1.

    demo_program.py --build BUILD_DIR [--size MIB] [--rate MIB_PER_S] [--display auto|screen|xvfb|offscreen]
                    [--shots DIR | --discard-shots] [--keep] [--timeout SECONDS] [--installed] [--update]

With --installed the program runs installed: `cmake --install` puts the build into a prefix in
the demo folder (the demo build in place of the program, its install component `demo`), and the
tree is moved to another folder before the program starts from it. With --update (which implies
--installed, so the build stays as it is) the server announces a newer build first: the
installed program checks the version, starts its update copy, which fetches the newer build,
checks its signature and puts it in place, and the newer build then does the download. The newer
build is this program signed with the build's key as a newer version.
"""
import argparse
import filecmp
import json
import os
import shutil
import subprocess
import sys
import queue
import re
import struct
import tempfile
import threading
import time
import urllib.request
import zipfile

from local_swarm import (HERE, engine_environment, make_torrent, scaled, start_tracker,
                        stop_processes, wait_until, write_package)

HTTP_PORT = 8089          # the loopback INI's server
INTRODUCTION_PORT = 8080  # the program's peer-introduction server
FIRST_SEED_PORT = 9105    # the program listens on 9005-9015
PROGRAM_VERSION = "1.0.0.34308"
NEWER_VERSION = "1.0.0.34309"   # the build that --update serves
SIGNED_TRAILER = b"KNBTSIGNEDBUILD1"


def program_bytes(path):
    """The program without its signature block (the trailer names the program's length)."""
    with open(path, "rb") as f:
        data = f.read()
    if data.endswith(SIGNED_TRAILER):
        data = data[:struct.unpack_from("<Q", data, len(data) - 32)[0]]
    return data


def signed_version(sign_tool, path):
    out = subprocess.run([sign_tool, "verify", path], capture_output=True, text=True)
    m = re.search(r"version ([0-9.]+)", out.stdout)
    return m.group(1) if out.returncode == 0 and m else None


def install_moved(build, work):
    """The build installed into a prefix in the demo folder, the demo build in place of the
    program, and the tree moved: the path of the program in the moved tree. The program must be
    the signed build byte for byte (`--strip` leaves it alone)."""
    stage = os.path.join(work, "install")
    program = os.path.join(stage, "bin", "knbt-downloader")
    subprocess.run(["cmake", "--install", build, "--prefix", stage, "--strip"], check=True,
                   stdout=subprocess.DEVNULL)
    # The install skips a file whose time stamp matches its source's, as the two builds' may.
    os.remove(program)
    subprocess.run(["cmake", "--install", build, "--prefix", stage, "--component", "demo"],
                   check=True, stdout=subprocess.DEVNULL)
    moved = os.path.join(work, "moved", "knbt")
    os.makedirs(os.path.dirname(moved))
    os.rename(stage, moved)
    program = os.path.join(moved, "bin", "knbt-downloader")
    if not filecmp.cmp(program, os.path.join(build, "demo", "knbt-downloader"), shallow=False):
        raise RuntimeError(f"{program} is not the signed demo build as it was built")
    return program


def program_protocol_id():
    """The private protocol identifier that the program's engine speaks."""
    with open(os.path.join(HERE, "..", "app", "core", "EngineStart.h")) as f:
        found = re.search(r'kDefaultProtocolId\[\] = "([^"]+)"', f.read())
    if not found:
        raise RuntimeError("no protocol identifier in app/core/EngineStart.h")
    return found.group(1)


def start_display(mode, work):
    """The display the program uses: (environment changes, Xvfb process or None)."""
    has_screen = bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))
    if mode == "auto":
        mode = "screen" if has_screen else ("xvfb" if shutil.which("Xvfb") else "offscreen")
    if mode == "screen":
        return {}, None, "the desktop's display"
    if mode == "offscreen":
        return {"QT_QPA_PLATFORM": "offscreen"}, None, "the offscreen platform"
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24",
                             "-nolisten", "tcp"], pass_fds=(write,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    deadline = time.monotonic() + scaled(20)
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        chunk = os.read(read, 16)
        if not chunk:
            break
        number += chunk
    os.close(read)
    if not number.strip():
        xvfb.kill()
        raise RuntimeError("Xvfb did not start")
    display = ":" + number.decode().strip()
    env = {"DISPLAY": display, "QT_QPA_PLATFORM": "xcb"}
    env.pop("WAYLAND_DISPLAY", None)
    return env, xvfb, f"Xvfb on {display}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--size", type=int, default=300, help="package size in MiB")
    ap.add_argument("--rate", type=float, help="each seed's upload limit in MiB/s "
                    "(default: the package takes about 20 s)")
    ap.add_argument("--display", default="auto", choices=["auto", "screen", "xvfb", "offscreen"])
    ap.add_argument("--shots", help="folder for the screenshots (default: a new one in /tmp)")
    ap.add_argument("--discard-shots", action="store_true",
                    help="screenshots into the demo folder, removed with it (tests)")
    ap.add_argument("--keep", action="store_true", help="keep the demo folder")
    ap.add_argument("--timeout", type=float, default=600, help="seconds for the whole run")
    ap.add_argument("--installed", action="store_true",
                    help="run the program installed by `cmake --install` into a prefix, then moved")
    ap.add_argument("--update", action="store_true",
                    help="serve a newer signed build: the installed program updates itself first")
    args = ap.parse_args()

    args.build = os.path.abspath(args.build)
    program = os.path.join(args.build, "demo", "knbt-downloader")
    session = os.path.join(args.build, "tools", "knbt-session")
    introducer = os.path.join(args.build, "tools", "knbt-introduction-server")
    work = tempfile.mkdtemp(prefix="knbt-demo.")
    if args.shots:
        shots = args.shots
    elif args.discard_shots:
        shots = os.path.join(work, "shots")
    else:
        shots = tempfile.mkdtemp(prefix="knbt-demo-shots.")
    procs = []
    xvfb = None
    engine_environment(work)
    try:
        print(f"demo folder: {work}")
        seed_dir = os.path.join(work, "seed")
        print(f"making a {args.size} MiB package of three files ...", flush=True)
        # setup.exe of random bytes, data1.pak half zeros, data2.pak of text: three sizes.
        quarter = max(1, args.size // 4)
        names = write_package(seed_dir, [
            ("setup.exe", quarter, "random"),
            ("data1.pak", max(1, args.size // 2), "half_zeros"),
            ("data2.pak", max(1, args.size - quarter - args.size // 2), "text")])
        tracker = start_tracker(work, procs)

        root = os.path.join(work, "www")
        config_dir = os.path.join(root, "VekoDownloader", "config")
        os.makedirs(config_dir)
        os.makedirs(os.path.join(root, "pkg"))
        open(os.path.join(root, "VekoDownloader", "Vekolog.php"), "w").close()
        base = f"http://127.0.0.1:{HTTP_PORT}"
        hashes = []
        for name in names:
            torrent = os.path.join(work, name + ".torrent")
            hashes.append(make_torrent(os.path.join(seed_dir, name), tracker + "/announce",
                                       torrent))
            # The archive carries the torrent under its own name with ".torrent" for ".zip".
            with zipfile.ZipFile(os.path.join(root, "pkg", name + ".zip"), "w") as z:
                z.write(torrent, name + ".torrent")
        announced_version = PROGRAM_VERSION
        sign_tool = os.path.join(args.build, "tools", "knbt-sign")
        if args.installed or args.update:
            program = install_moved(args.build, work)
            print(f"installed and moved: the program runs as {program}", flush=True)
        if args.update:
            # The update replaces the installed program in the moved tree.
            unsigned = os.path.join(work, "newer.unsigned")
            with open(unsigned, "wb") as f:
                f.write(program_bytes(program))
            signing = os.path.join(args.build, "signing")
            subprocess.run([sign_tool, "sign", "--key", os.path.join(signing, "dev-signing-key.pem"),
                            "--cert", os.path.join(signing, "dev-signing-cert.pem"),
                            "--version", NEWER_VERSION, unsigned,
                            os.path.join(root, "VekoDownloader", "knbt-downloader")], check=True)
            announced_version = NEWER_VERSION
            print(f"serving a newer build {NEWER_VERSION}, signed with the build's key", flush=True)
        with open(os.path.join(config_dir, "VekoDownloaderInfo.ini"), "w", newline="") as f:
            f.write(f"FileCount={len(names)};\r\n"
                    f"DownLoaderVersion={announced_version};\r\n"
                    f"DownLoaderUrl={base}/VekoDownloader/knbt-downloader;\r\n"
                    "CurUrl=" + "".join(f"{base}/pkg/{n};" for n in names) + "\r\n"
                    "TorrentUrl=" + "".join(f"{base}/pkg/{n}.zip;" for n in names) + "\r\n")

        procs.append(subprocess.Popen(
            [sys.executable, os.path.join(HERE, "http_test_server.py"), "--root", root,
             "--log", os.path.join(work, "http.log"), "--port", str(HTTP_PORT)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        procs.append(subprocess.Popen([introducer, "--listen", f"127.0.0.1:{INTRODUCTION_PORT}",
                                       "--quiet"]))

        # One seed per file: the engine's library in custom mode with compression, speaking the
        # program's private protocol identifier.
        timeout = str(int(scaled(args.timeout)) + 60)
        protocol = program_protocol_id()
        rate = int((args.rate or max(1.0, args.size / 20)) * (1 << 20))
        for i, name in enumerate(names):
            procs.append(subprocess.Popen(
                [session, "--torrent", os.path.join(work, name + ".torrent"), "--save", seed_dir,
                 "--listen", str(FIRST_SEED_PORT + i), "--seed", "--custom", "--compress",
                 "--protocol-string", protocol, "--upload-limit", str(rate), "--timeout", timeout],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

        def announced():
            for h in hashes:
                with urllib.request.urlopen(f"{tracker}/peers?info_hash={h}") as r:
                    if not any(p.get("left") == 0 for ps in json.load(r).values() for p in ps):
                        return False
            return True
        wait_until("the seeds' announces", announced, 60)

        env = dict(os.environ)
        home = os.path.join(work, "home")
        for var, sub in [("HOME", "home"), ("XDG_CONFIG_HOME", "home/.config"),
                         ("XDG_DATA_HOME", "home/.local/share"),
                         ("XDG_STATE_HOME", "home/.local/state"),
                         ("XDG_CACHE_HOME", "home/.cache"), ("TMPDIR", "tmp")]:
            env[var] = os.path.join(work, sub)
            os.makedirs(env[var], exist_ok=True)
        env["XDG_RUNTIME_DIR"] = os.path.join(work, "runtime")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        env["KNBT_DEMO_SHOTS"] = shots
        display_env, xvfb, where = start_display(args.display, work)
        env.update(display_env)
        if "WAYLAND_DISPLAY" in env and display_env.get("QT_QPA_PLATFORM") == "xcb":
            del env["WAYLAND_DISPLAY"]
        print(f"starting knbt-downloader on {where} ...", flush=True)
        started = time.monotonic()
        proc = subprocess.Popen([program], env=env, cwd=home, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        procs.append(proc)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l) for l in proc.stdout] + [lines.put(None)],
                         daemon=True).start()
        save_folder = None
        progress_shown = False
        deadline = time.monotonic() + scaled(args.timeout)
        while True:
            try:
                line = lines.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                proc.kill()
                print("the program did not finish in time")
                return 1
            if line is None:
                break
            line = line.rstrip("\n")
            print(f"  | {line}", flush=True)
            if line.startswith("save folder: "):
                save_folder = line[len("save folder: "):]
            if line.startswith("status: 速度："):
                progress_shown = True
        code = proc.wait(timeout=scaled(60))
        print(f"knbt-downloader exited with code {code} after {time.monotonic() - started:.1f} s")
        print(f"screenshots: {shots}")
        if args.update:
            now = signed_version(sign_tool, program)
            backup = signed_version(sign_tool, program + ".bak")
            print(f"program file: build {now}; backup: build {backup}")
            if now != NEWER_VERSION:
                return 1
        if code != 0 or save_folder is None:
            return 1
        if not progress_shown:
            print("the status line never showed the download's progress")
            return 1
        same = True
        for name in names:
            ok = filecmp.cmp(os.path.join(seed_dir, name), os.path.join(save_folder, name),
                             shallow=False) if os.path.exists(os.path.join(save_folder, name)) \
                else False
            print(f"{name}: {'identical' if ok else 'DIFFERENT OR MISSING'}")
            same = same and ok
        return 0 if same else 1
    finally:
        stop_processes(procs, 10)
        if xvfb is not None:
            xvfb.terminate()
            xvfb.wait()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
