#!/usr/bin/python3
"""The program whose engine cannot listen: every port of its range is taken by another program.
It must tell the user which ports, then end with a non-zero exit code.

Runs the demo build of knbt-downloader (its driver answers the message box) on the offscreen
platform. Run it in a private network namespace (the test does, with unshare -rn).

    engine_start_failure.py BUILD_DIR [SCREENSHOT_DIR]
"""
import os
import socket
import subprocess
import sys
import tempfile

FIRST_PORT, LAST_PORT = 9005, 9015


def main():
    program = os.path.join(os.path.abspath(sys.argv[1]), "demo", "knbt-downloader")
    taken = []
    # The engine listens on IPv4 and IPv6: both are taken, for TCP and UDP.
    for port in range(FIRST_PORT, LAST_PORT + 1):
        for family, address in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
            for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                s = socket.socket(family, kind)
                if family == socket.AF_INET6:
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                s.bind((address, port))
                if kind == socket.SOCK_STREAM:
                    s.listen()
                taken.append(s)
    scale = max(1.0, float(os.environ.get("KNBT_TEST_TIME_SCALE", "1") or 1))
    with tempfile.TemporaryDirectory(prefix="knbt-test.") as work:
        env = dict(os.environ)
        for var, sub in [("HOME", "home"), ("XDG_CONFIG_HOME", "home/.config"),
                         ("XDG_CACHE_HOME", "home/.cache"), ("XDG_DATA_HOME", "home/.local/share"),
                         ("XDG_STATE_HOME", "home/.local/state"), ("TMPDIR", "tmp"),
                         ("XDG_RUNTIME_DIR", "runtime"), ("KNBT_DEMO_SHOTS", "shots")]:
            env[var] = os.path.join(work, sub)
            os.makedirs(env[var], mode=0o700, exist_ok=True)
        if len(sys.argv) > 2:
            env["KNBT_DEMO_SHOTS"] = sys.argv[2]
        env.update({"QT_QPA_PLATFORM": "offscreen", "KNBT_DHT_ROUTERS": "127.0.0.1:1",
                    "KNBT_DHT_NODES": "127.0.0.1:2",
                    "KNBT_EXCEPTION_LOG": os.path.join(work, "knbtlog.knbt"),
                    "KNBT_CRASH_DIR": os.path.join(work, "crash"),
                    "KNBT_PEER_LOG_DIR": os.path.join(work, "peerlog")})
        proc = subprocess.Popen([program], env=env, cwd=work, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        try:
            output, _ = proc.communicate(timeout=60 * scale)
        except subprocess.TimeoutExpired:
            proc.kill()
            output, _ = proc.communicate()
            print(output)
            print("the program did not end")
            return 1
    print(output)
    run = subprocess.CompletedProcess(program, proc.returncode, output)
    # The text's line feed and carriage return arrive as two line ends.
    if ("message: BT file initialization failed！" not in run.stdout
            or " Please confirm whether port[9005 to 9015]is in use！" not in run.stdout):
        print("the message naming the ports was not shown")
        return 1
    if "buttons: 确定" not in run.stdout.splitlines():
        print("the message's button is not 确定")
        return 1
    if run.returncode == 0:
        print("the program ended with exit code 0")
        return 1
    print(f"exit code {run.returncode}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
