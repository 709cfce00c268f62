#!/usr/bin/env python3
"""A local HTTP server for tests and the demo, with fault modes.

Serves the files under --root on 127.0.0.1 (percent escapes in the path decoded). Each request
is appended to --log as one line: the number of its connection (from 0), its position on that
connection (from 0), method, target as sent (with its query) and each header as "Name: value" in
the order sent, separated by tabs. The port (chosen by the system with --port 0) is written to
--port-file once the server listens.

Faults come from the JSON file --rules, read on every request:
  {"/path": {"sequence": [RULE, RULE, ...], "default": RULE}, "*": {...}}
The n-th request to a path (counted from 0) takes sequence[n], later ones the default rule; the
rules under "*" hold for every path without rules of its own; a path without rules is served
plainly. A RULE holds any of:
  status        answer with this status and a short body (default 200)
  file          serve this file under the root instead of the path
  body          serve this text instead of a file (a tracker's answer, say)
  keep_alive    keep the connection open for further requests (default: close after each)
  drop_after    close the connection after this many body bytes
  reset         with drop_after: reset the connection instead of closing it
  chunked       send the body chunked, without Content-Length
  no_length     send the body without Content-Length and close to end it
  ignore_range  answer a Range request with the whole body
  stall         seconds to wait; before the head, or after stall_after body bytes
  stall_after   body bytes sent before the stall
  content_length  announce this Content-Length whatever the body is
  content_range announce this Content-Range on a partial answer whatever the body is
  extra         bytes of junk sent after the body (a server that sends more than it announced)
  flood_headers bytes of junk header lines before the end of the head
  flood_body    keep sending junk after the body until the client gives up
  trickle       send the body one byte at a time, this many seconds apart
  validators    false: send neither ETag nor Last-Modified
Ranges "bytes=a-" and "bytes=a-b" are honoured (206 with Content-Range, 416 past the end), and
If-Range with a different validator gives the whole body.
"""
import argparse
import email.utils
import http.server
import io
import json
import os
import socket
import struct
import sys
import threading
import time
import urllib.parse
import zlib

counts = {}
counts_lock = threading.Lock()
log_lock = threading.Lock()
connections = 0


def load_rule(args, path):
    try:
        with open(args.rules) as f:
            table = json.load(f)
        rules = table.get(path) or table.get("*")
    except (OSError, ValueError, TypeError, AttributeError):
        rules = None
    with counts_lock:
        n = counts.get(path, 0)
        counts[path] = n + 1
    if not rules:
        return {}
    sequence = rules.get("sequence", [])
    return sequence[n] if n < len(sequence) else rules.get("default", {})


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "knbt-test-server"

    def log_message(self, fmt, *a):
        pass

    def setup(self):
        global connections
        super().setup()
        with counts_lock:
            self.connection_number = connections
            connections += 1
        self.request_index = 0

    def record(self):
        fields = [str(self.connection_number), str(self.request_index), self.command, self.path]
        self.request_index += 1
        fields += ["%s: %s" % (k, v) for k, v in self.headers.items()]
        line = "\t".join(f.replace("\t", " ").replace("\n", " ") for f in fields)
        with log_lock, open(self.server.args.log, "a") as f:
            f.write(line + "\n")

    def send_raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def do_GET(self):
        self.record()
        args = self.server.args
        path = urllib.parse.unquote(self.path.split("?", 1)[0])
        rule = load_rule(args, path)
        keep_alive = rule.get("keep_alive", False)
        self.close_connection = not keep_alive
        if rule.get("stall") and not rule.get("stall_after"):
            time.sleep(rule["stall"])
        status = rule.get("status", 200)
        body = rule.get("body")
        name = rule.get("file", path.lstrip("/"))
        full = os.path.realpath(os.path.join(args.root, name))
        if status == 200 and body is None and (not full.startswith(os.path.realpath(args.root) + os.sep)
                                               or not os.path.isfile(full)):
            status = 404
        if status != 200:
            text = ("%d\n" % status).encode()
            self.send_response(status)
            self.send_header("Content-Length", str(len(text)))
            self.send_connection(keep_alive)
            self.end_headers()
            self.send_raw(text)
            return

        if body is None:
            st = os.stat(full)
            size, mtime, mtime_ns = st.st_size, st.st_mtime, st.st_mtime_ns
            # Header values are Latin-1: the file's number stands in for its name.
            etag = '"%x-%x-%x"' % (st.st_ino, size, mtime_ns)
            source = open(full, "rb")
        else:
            body = body.encode()
            size, mtime = len(body), self.server.started
            etag = '"body-%d-%d"' % (size, zlib.crc32(body))
            source = io.BytesIO(body)
        with source:
            self.answer(rule, source, size, mtime, etag, keep_alive)

    def send_connection(self, keep_alive):
        if not keep_alive:
            self.send_header("Connection", "close")

    def answer(self, rule, source, size, mtime, etag, keep_alive):
        start, end = 0, size
        code = 200
        rng = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        if rng and not rule.get("ignore_range") and (not if_range or if_range == etag):
            try:
                unit, spec = rng.split("=", 1)
                first, last = spec.split("-", 1)
                first = int(first)
                last = int(last) if last else size - 1
                if unit.strip() != "bytes":
                    raise ValueError
            except ValueError:
                first = None
            if first is not None:
                if first >= size:
                    self.send_response(416)
                    self.send_header("Content-Range", "bytes */%d" % size)
                    self.send_header("Content-Length", "0")
                    self.send_connection(keep_alive)
                    self.end_headers()
                    return
                start, end, code = first, min(last, size - 1) + 1, 206

        self.send_response(code)
        if rule.get("validators", True):
            self.send_header("ETag", etag)
            self.send_header("Last-Modified", email.utils.formatdate(mtime, usegmt=True))
        if code == 206:
            self.send_header("Content-Range", rule.get("content_range",
                                                       "bytes %d-%d/%d" % (start, end - 1, size)))
        chunked = rule.get("chunked", False)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif not rule.get("no_length"):
            self.send_header("Content-Length", str(rule.get("content_length", end - start)))
        self.send_connection(keep_alive)
        if rule.get("flood_headers"):
            left = rule["flood_headers"]
            while left > 0:
                self.send_header("X-Flood", "x" * 1000)
                left -= 1010
        self.end_headers()
        self.wfile.flush()

        drop_after = rule.get("drop_after")
        stall_after = rule.get("stall_after")
        trickle = rule.get("trickle")
        sent = 0
        source.seek(start)
        left = end - start
        while left > 0:
            step = min(left, 1 << 20)
            if trickle:
                if sent:
                    time.sleep(trickle)
                step = 1
            if drop_after is not None:
                step = min(step, drop_after - sent)
            if stall_after is not None and sent < stall_after:
                step = min(step, stall_after - sent)
            if step > 0:
                data = source.read(step)
                if not data:
                    break
                self.write_body(data, chunked)
                sent += len(data)
                left -= len(data)
            if drop_after is not None and sent >= drop_after:
                self.drop(rule.get("reset", False))
                return
            if stall_after is not None and sent == stall_after:
                time.sleep(rule.get("stall", 0))
                stall_after = None
        if rule.get("extra"):
            self.write_body(b"J" * rule["extra"], chunked)
        if rule.get("flood_body"):
            junk = b"F" * 65536
            deadline = time.time() + 60
            while time.time() < deadline:
                self.write_body(junk, chunked)
        if chunked:
            self.send_raw(b"0\r\n\r\n")

    def write_body(self, data, chunked):
        if chunked:
            self.send_raw(b"%x\r\n" % len(data) + data + b"\r\n")
        else:
            self.send_raw(data)

    def drop(self, reset):
        # End the connection in the middle of the body: an orderly close, or a reset.
        self.wfile.flush()
        if reset:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.connection.close()
        else:
            self.connection.shutdown(socket.SHUT_WR)

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (BrokenPipeError, ConnectionResetError, OSError):
            self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--root", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--rules", default="/dev/null")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    args = p.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.args = args
    server.started = time.time()
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % server.server_address[1])
        os.rename(tmp, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
