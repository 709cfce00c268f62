#!/usr/bin/python3
"""The program whose private work folder is refused (a link into a folder that other users can
write, a file in its place, a folder that cannot be made) must say so in a message box that
names the folder and the reason, log it, and end with a non-zero exit code.

Runs the demo build of knbt-downloader (its driver reads and answers the message box) on the
offscreen platform. Run it in a private network namespace (the test does, with unshare -rn).

    work_folder_refused.py BUILD_DIR
"""
import configparser
import glob
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def product_name():
    ini = configparser.ConfigParser(interpolation=None)
    with open(os.path.join(HERE, "..", "..", "res", "loopback.ini"), encoding="utf-8") as f:
        ini.read_file(f)
    return ini["General"]["ProductName"]


def make_link(cache, folder):
    # A link into a folder that other users can write: they could swap the folder behind it.
    shared = cache + "-shared"
    os.makedirs(os.path.join(shared, "elsewhere"), mode=0o700)
    os.chmod(shared, 0o777)
    os.makedirs(cache, mode=0o700)
    os.symlink(os.path.join(shared, "elsewhere"), folder)


def make_file(cache, folder):
    os.makedirs(cache, mode=0o700)
    with open(folder, "w") as f:
        f.write("x")


def make_unmakeable(cache, folder):
    # The cache folder itself is a file: nothing can be made below it.
    with open(cache, "w") as f:
        f.write("x")


CASES = [("link into a folder that others can write", make_link), ("file in its place", make_file), ("cannot be made", make_unmakeable)]


def run_case(program, name, make, scale):
    with tempfile.TemporaryDirectory(prefix="knbt-test.") as work:
        env = dict(os.environ)
        for var, sub in [("HOME", "home"), ("XDG_CONFIG_HOME", "home/.config"),
                         ("XDG_DATA_HOME", "home/.local/share"), ("XDG_STATE_HOME", "home/.local/state"),
                         ("TMPDIR", "tmp"), ("XDG_RUNTIME_DIR", "runtime"), ("KNBT_DEMO_SHOTS", "shots")]:
            env[var] = os.path.join(work, sub)
            os.makedirs(env[var], mode=0o700, exist_ok=True)
        cache = os.path.join(work, "home", ".cache")
        folder = os.path.join(cache, product_name())
        make(cache, folder)
        env.update({"XDG_CACHE_HOME": cache, "QT_QPA_PLATFORM": "offscreen"})
        proc = subprocess.Popen([program], env=env, cwd=work, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        try:
            output, _ = proc.communicate(timeout=60 * scale)
        except subprocess.TimeoutExpired:
            proc.kill()
            output, _ = proc.communicate()
            return [f"{name}: the program did not end", output]
        faults = []
        lines = output.splitlines()
        if not any(line.startswith("message: 工作文件夹无法使用") for line in lines):
            faults.append("no message box said that the work folder cannot be used")
        if "文件夹: " + folder not in lines:
            faults.append("the message did not name " + folder)
        if not any(line.startswith("原因: ") and len(line) > len("原因: ") for line in lines):
            faults.append("the message gave no reason")
        if "buttons: 确定" not in lines:
            faults.append("the message's button is not 确定")
        if proc.returncode == 0:
            faults.append("the program ended with exit code 0")
        logged = ""
        for log in glob.glob(os.path.join(env["TMPDIR"], "knbt-downloader*.log.ERROR.*")):
            with open(log, encoding="utf-8", errors="replace") as f:
                logged += f.read()
        if "The work folder cannot be used: " not in logged:
            faults.append("the log in the temporary folder does not hold the refusal")
        if os.path.exists(os.path.join(work, "runtime")) and os.listdir(os.path.join(work, "runtime")):
            faults.append("the program went on to the single-instance lock")
        return [f"{name}: {fault}" for fault in faults] + ([output] if faults else [])


def main():
    program = os.path.join(os.path.abspath(sys.argv[1]), "demo", "knbt-downloader")
    scale = max(1.0, float(os.environ.get("KNBT_TEST_TIME_SCALE", "1") or 1))
    faults = []
    for name, make in CASES:
        faults += run_case(program, name, make, scale)
    for fault in faults:
        print(fault)
    if not faults:
        print(f"{len(CASES)} refusals shown and logged")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
