#!/usr/bin/python3
"""knbt-peer as a command-line tool: a table of command lines with their exit codes and
messages, then live runs on loopback (a seed and downloads through a local tracker): UTF-8
paths, the listening port, the progress line on a terminal and none elsewhere, a time limit,
and SIGINT/SIGTERM releasing the download with its resume file.

Runs inside the private network namespace of scripts/test (every address is 127.0.0.1).

    knbt_peer_test.py --peer PATH --tracker tools/http-tracker.py
"""
import argparse
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

import libtorrent as lt

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peer_tests import (SCALE, Checks, engine_environment, make_torrent, read_state, same_files,  # noqa: E402
                        start_tracker, wait_for)

OPTIONS = ["--torrent", "--dir", "--port", "--resume", "--standard", "--upload-limit", "--download-limit",
           "--timeout", "--stop-at", "--check-no-resave", "--status", "--help", "--version"]
EXIT_CODES = ["0", "1", "2", "3", "4", "64", "130", "143"]

check = Checks()


def run(peer, args, prefix=(), timeout=120):
    try:
        return subprocess.run(list(prefix) + [peer] + args, capture_output=True, timeout=timeout * SCALE)
    except subprocess.TimeoutExpired as e:
        return subprocess.CompletedProcess(e.cmd, None, e.stdout or b"", (e.stderr or b"") + b"(timed out)")


def without_rights_prefix():
    """A command prefix under which the owner's permission bits hold even for root: a user
    namespace without a mapping (our files belong to nobody there, and so do we)."""
    if os.geteuid() != 0:
        return []
    probe = subprocess.run(["unshare", "--user", "true"], capture_output=True)
    return ["unshare", "--user"] if probe.returncode == 0 else None


def table(peer, root, good_torrent):
    work = os.path.join(root, "table")
    os.makedirs(work)
    folder = os.path.join(work, "get")
    os.mkdir(os.path.join(work, "a folder"))
    with open(os.path.join(work, "empty.torrent"), "wb"):
        pass
    with open(os.path.join(work, "text.torrent"), "w") as f:
        f.write("hello, not a torrent\n")
    with open(os.path.join(work, "dict.torrent"), "w") as f:
        f.write("d3:fooi1ee")
    with open(os.path.join(work, "huge.torrent"), "wb") as f:
        f.truncate(52428801)  # sparse: one byte above what the engine reads
    with open(os.path.join(work, "plain"), "w") as f:
        f.write("x")
    locked = os.path.join(work, "locked")
    os.mkdir(locked, 0o555)
    os.chmod(locked, 0o555)
    secret = os.path.join(work, "secret.torrent")
    shutil.copy(good_torrent, secret)
    os.chmod(secret, 0)

    def get(torrent, *extra, target=folder):
        return ["get", "--torrent", torrent, "--dir", target, *extra]

    t = good_torrent
    cases = [
        # name, argv, exit code, stream, text
        ("help", ["--help"], 0, "stdout", "Usage: knbt-peer seed|get"),
        ("short help", ["-h"], 0, "stdout", "Exit status:"),
        ("help after a command", get(t, "--help"), 0, "stdout", "Options:"),
        ("version", ["--version"], 0, "stdout", "knbt-peer 3."),
        ("no command", [], 64, "stderr", "missing command"),
        ("unknown command", ["fetch"], 64, "stderr", "unknown command 'fetch'"),
        ("unknown option", get(t, "--bogus"), 64, "stderr", "unknown option '--bogus'"),
        ("stray argument", get(t, "extra"), 64, "stderr", "unknown option 'extra'"),
        ("missing value", ["get", "--torrent"], 64, "stderr", "missing value for --torrent"),
        ("missing torrent", ["get", "--dir", folder], 64, "stderr", "missing --torrent"),
        ("missing folder", ["get", "--torrent", t], 64, "stderr", "missing --dir"),
        ("port above the range", get(t, "--port", "70000"), 64, "stderr", "invalid --port '70000'"),
        ("port the engine would move", get(t, "--port", "40000"), 64, "stderr", "from 1 to 32764"),
        ("port 0", get(t, "--port", "0"), 64, "stderr", "invalid --port '0'"),
        ("port with letters", get(t, "--port", "80x"), 64, "stderr", "invalid --port '80x'"),
        ("timeout not a number", get(t, "--timeout", "abc"), 64, "stderr", "invalid --timeout 'abc'"),
        ("timeout negative", get(t, "--timeout", "-5"), 64, "stderr", "invalid --timeout '-5'"),
        ("timeout infinite", get(t, "--timeout", "inf"), 64, "stderr", "invalid --timeout 'inf'"),
        ("stop-at above 100", get(t, "--stop-at", "101"), 64, "stderr", "invalid --stop-at '101'"),
        ("stop-at for a seed", ["seed", "--torrent", t, "--dir", folder, "--stop-at", "5"], 64, "stderr",
         "--stop-at and --check-no-resave are for get"),
        ("upload limit too large", get(t, "--upload-limit", "99999999999"), 64, "stderr", "invalid --upload-limit"),
        ("download limit negative", get(t, "--download-limit", "-1"), 64, "stderr", "invalid --download-limit '-1'"),
        ("path not UTF-8", get(os.fsencode(work) + b"/\xff\xfe.torrent"), 64, "stderr", "not valid UTF-8"),
        ("torrent missing", get(os.path.join(work, "missing.torrent")), 1, "stderr",
         "cannot open the torrent file '%s': No such file or directory" % os.path.join(work, "missing.torrent")),
        ("torrent is a folder", get(os.path.join(work, "a folder")), 1, "stderr", "is a folder, not a torrent file"),
        ("torrent empty", get(os.path.join(work, "empty.torrent")), 1, "stderr", "is not a torrent file"),
        ("torrent is text", get(os.path.join(work, "text.torrent")), 1, "stderr", "is not a torrent file"),
        ("torrent too large", get(os.path.join(work, "huge.torrent")), 1, "stderr",
         "is too large: 52428801 bytes (the engine reads at most 52428800)"),
        ("bencoded but no torrent", get(os.path.join(work, "dict.torrent"), "--port", "9985"), 1, "stderr",
         "is not a valid torrent file: the engine could not load it"),
        ("folder is a file", get(t, target=os.path.join(work, "plain")), 1, "stderr", "is not a folder"),
        ("folder below a file", get(t, target=os.path.join(work, "plain", "sub")), 1, "stderr",
         "cannot create the folder '%s': Not a directory" % os.path.join(work, "plain", "sub")),
    ]
    for name, argv, code, stream, text in cases:
        r = run(peer, argv)
        out = (r.stdout if stream == "stdout" else r.stderr).decode(errors="replace")
        check(r.returncode == code and text in out,
              f"{name}: exit {r.returncode} (want {code}), {stream} {out.strip()[:200]!r}")

    # Denied by permission bits: needs a process that the bits bind.
    prefix = without_rights_prefix()
    if prefix is None:
        print("skip unreadable torrent, unwritable folder: running as root and no user namespace can be made")
    else:
        for name, argv, text in [
            ("torrent unreadable", get(secret), "cannot open the torrent file '%s': Permission denied" % secret),
            ("folder unwritable", get(t, target=locked), "cannot write to the folder '%s': Permission denied" % locked),
            ("folder cannot be created", get(t, target=os.path.join(locked, "sub")),
             "cannot create the folder '%s': Permission denied" % os.path.join(locked, "sub")),
        ]:
            r = run(peer, argv, prefix)
            err = r.stderr.decode(errors="replace")
            check(r.returncode == 1 and text in err, f"{name}: exit {r.returncode} (want 1), stderr {err.strip()[:200]!r}")

    r = run(peer, ["--help"])
    usage = r.stdout.decode()
    check(all(o in usage for o in OPTIONS), "--help names every option")
    check(all(re.search(r"^  %s\s" % c, usage, re.M) or ("(%s:" % c) in usage for c in EXIT_CODES),
          "--help names every exit code")
    os.chmod(locked, 0o755)


def on_terminal(argv, seconds):
    """Runs argv with standard error on a pseudo-terminal; returns (exit code, stdout, terminal text)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=slave, stdin=subprocess.DEVNULL)
    os.close(slave)
    seen = b""
    end = time.monotonic() + seconds * SCALE
    while time.monotonic() < end:
        ready, _, _ = select.select([master], [], [], 0.1)
        chunk = b""
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal's other end is closed: the program has ended
                pass
            seen += chunk
        if not chunk and proc.poll() is not None:
            break
    if proc.poll() is None:
        proc.kill()
    out = proc.communicate()[0]
    os.close(master)
    return proc.returncode, out.decode(errors="replace"), seen.decode(errors="replace")


def leave_swarm(announce, torrent, port):
    """Announces "stopped" for the peer of `port` on 127.0.0.1, as it would on leaving."""
    info_hash = lt.torrent_info(torrent).info_hashes().v1.to_bytes()
    query = urllib.parse.urlencode({"info_hash": info_hash, "peer_id": b"-KN0000-leaving00000", "port": port,
                                    "uploaded": 0, "downloaded": 0, "left": 0, "event": "stopped"})
    with urllib.request.urlopen(announce + "?" + query, timeout=10 * SCALE) as reply:
        reply.read()


def live(peer, root, announce):
    # UTF-8 everywhere: the torrent, its folder and the target folder.
    torrent = make_torrent(root, "日本語.torrent", "日本語", [700_000, 300_000], announce)
    status = os.path.join(root, "seed.status")
    seed = subprocess.Popen([peer, "seed", "--torrent", torrent, "--dir", root, "--port", "9905",
                             "--status", status], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        line = seed.stdout.readline().decode()
        m = re.match(r"listening on port (\d+)$", line.strip())
        check(m is not None and 9905 <= int(m.group(1)) <= 9915, f"the seed prints its listening port: {line.strip()!r}")
        # Seeding means it found the files under the UTF-8 names (mojibake would download).
        check(wait_for(lambda: read_state(status) == 6, 30), f"the seed seeds from '日本語': state {read_state(status)}")
        check(sorted(os.listdir(root)).count("日本語") == 1 and not any("æ" in n for n in os.listdir(root)),
              f"no mojibake folder next to the data: {sorted(os.listdir(root))}")

        target = os.path.join(root, "下载 ü")
        code, out, shown = on_terminal([peer, "get", "--torrent", torrent, "--dir", target, "--port", "9925",
                                        "--resume", os.path.join(root, "get.knbt")], 120)
        check(code == 0 and "complete:" in out, f"get on a terminal completes: exit {code}, {out.strip()!r}")
        check(same_files(os.path.join(root, "日本語"), os.path.join(target, "日本語")), "the download is identical")
        lines = [l for l in re.split(r"[\r\n]", shown) if "%" in l]
        check("\r" in shown and len(lines) > 0, f"a progress line on the terminal: {lines[-1:]!r}")
        if lines:
            print("     progress line: " + lines[-1].strip())

        # That get may have ended before its "stopped" reached the tracker. Every peer here is
        # 127.0.0.1 and the engine keeps one peer entry per address, so the gone peer's port
        # could replace the seed's, and the next try comes only after the library's reconnect
        # delay (a minute and more): say "stopped" for it.
        m = re.search(r"listening on port (\d+)", out)
        if m:
            leave_swarm(announce, torrent, int(m.group(1)))
        target2 = os.path.join(root, "quiet")
        r = run(peer, ["get", "--torrent", torrent, "--dir", target2, "--port", "9945"])
        err = r.stderr.decode(errors="replace")
        check(r.returncode == 0 and "\r" not in err and err == "",
              f"get without a terminal shows no progress: exit {r.returncode}, stderr {err!r}")
    finally:
        seed.send_signal(signal.SIGTERM)
        try:
            code = seed.wait(20 * SCALE)
        except subprocess.TimeoutExpired:
            seed.kill()
            code = None
        check(code == 143, f"the seed ends on SIGTERM with 143: {code}")

    # No seed for this one: the download waits until it is stopped.
    lonely = make_torrent(root, "lonely.torrent", "lonely", [200_000], announce)
    shutil.rmtree(os.path.join(root, "lonely"))
    r = run(peer, ["get", "--torrent", lonely, "--dir", os.path.join(root, "t"), "--port", "9965", "--timeout", "1"])
    check(r.returncode == 2 and b"timed out after 1 s" in r.stderr,
          f"--timeout 1 ends a download that cannot finish with 2: {r.returncode} {r.stderr!r}")

    # A file that cannot be written (a folder in its place): the download fails at once, and
    # the peer log that the message points to names the cause by the time the program ends.
    blocked = os.path.join(root, "blocked")
    os.makedirs(os.path.join(blocked, "lonely", "part0.bin"))
    r = run(peer, ["get", "--torrent", lonely, "--dir", blocked, "--port", "9965", "--timeout", "60"])
    with open(os.path.join(os.environ["KNBT_PEER_LOG_DIR"], "knbtpeerlog.txt"), "rb") as f:
        causes = [l for l in f.read().decode(errors="replace").splitlines() if "part0.bin" in l]
    check(r.returncode == 1 and b"knbtpeerlog.txt, names the cause" in r.stderr
          and any("Is a directory" in l for l in causes),
          f"a failed download exits 1 and the peer log names the cause: exit {r.returncode}, "
          f"stderr {r.stderr.strip()[-120:]!r}, peer log {causes!r}")

    for signo, code, port in [(signal.SIGINT, 130, 9965), (signal.SIGTERM, 143, 9985)]:
        resume = os.path.join(root, f"lonely-{signo}.knbt")
        status = os.path.join(root, f"lonely-{signo}.status")
        proc = subprocess.Popen([peer, "get", "--torrent", lonely, "--dir", os.path.join(root, f"l{signo}"),
                                 "--port", str(port), "--resume", resume, "--status", status],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        started = wait_for(lambda: read_state(status) == 3, 30)
        proc.send_signal(signo)
        try:
            out, err = proc.communicate(timeout=60 * SCALE)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        err = err.decode(errors="replace")
        name = signal.Signals(signo).name
        check(started and proc.returncode == code and f"interrupted by {name}" in err
              and f"resume file written: {resume}" in err and os.path.getsize(resume) > 0,
              f"{name} releases the download, waits for its resume file and exits {code}: "
              f"exit {proc.returncode}, stderr {err.strip()!r}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--peer", required=True)
    ap.add_argument("--tracker", required=True)
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="knbt-peer-test-")
    engine_environment(root)
    tracker = None
    try:
        good = make_torrent(root, "good.torrent", "good", [1000], "http://127.0.0.1:1/announce")
        table(args.peer, root, good)
        tracker, announce = start_tracker(args.tracker, root)
        os.makedirs(os.path.join(root, "live"))
        live(args.peer, os.path.join(root, "live"), announce)
    finally:
        if tracker is not None:
            tracker.kill()
            tracker.wait()
        for dirpath, dirnames, _ in os.walk(root):
            for d in dirnames:
                try:
                    os.chmod(os.path.join(dirpath, d), 0o755)
                except OSError:
                    pass
        shutil.rmtree(root, ignore_errors=True)
    check.finish()


if __name__ == "__main__":
    main()
