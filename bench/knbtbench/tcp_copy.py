#!/usr/bin/python3
"""The physical limit: a plain TCP copy of a file over the network into a folder.

    tcp_copy.py receive PORT FILE    accept one connection, write everything read into FILE
    tcp_copy.py send HOST PORT FILE  send FILE with sendfile() and close

The receiver reads with recv_into() into one 4 MiB buffer and writes it out, as a client
receiving pieces must at least do; the sender uses the kernel's zero-copy sendfile().
"""

import os
import socket
import sys
import time

BUFFER = 4 * 1024 * 1024


def receive(port, path):
    with socket.create_server(("0.0.0.0", port)) as server:
        print("listening", flush=True)
        conn, _ = server.accept()
    buf = bytearray(BUFFER)
    view = memoryview(buf)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        with conn:
            while True:
                n = conn.recv_into(buf)
                if not n:
                    break
                off = 0
                while off < n:
                    off += os.write(fd, view[off:n])
    finally:
        os.close(fd)


def send(host, port, path):
    for _ in range(100):
        try:
            conn = socket.create_connection((host, port))
            break
        except ConnectionRefusedError:
            time.sleep(0.02)
    else:
        raise SystemExit("receiver not listening")
    with conn, open(path, "rb") as f:
        conn.sendfile(f)


if __name__ == "__main__":
    if sys.argv[1] == "receive":
        receive(int(sys.argv[2]), sys.argv[3])
    else:
        send(sys.argv[2], int(sys.argv[3]), sys.argv[4])
