#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/ (run it from anywhere).

The seeds are the inputs the unit tests use (torrents in code pages, resume files, datagrams,
framed messages, the shipped INI files, settings files, HTTP answers), one small file each.
Inputs found later that crashed a target are added beside them under a name that says what
they are; they stay, so the replay test keeps guarding against the fault.
"""
import hashlib
import os
import struct
import zlib

import libtorrent as lt

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def bencode(v):
    return lt.bencode(v)


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def torrents():
    def info(name, files=None, length=None, extra=None):
        d = {"name": name, "piece length": 16384}
        if files is None:
            d["length"] = length or 20000
            n = (d["length"] + 16383) // 16384
        else:
            d["files"] = [{"length": size, "path": path} for path, size in files]
            n = (sum(size for _, size in files) + 16383) // 16384
        d["pieces"] = b"\x11" * 20 * n
        d.update(extra or {})
        return d

    def torrent(d, top=None):
        t = {"announce": "http://127.0.0.1:1/announce", "info": d}
        t.update(top or {})
        return bencode(t)

    gbk = lambda s: s.encode("gbk")
    write("torrent_loader", "single", torrent(info("payload.bin")))
    write("torrent_loader", "multi", torrent(info("pack", [(["a.bin"], 20000), (["sub", "b.bin"], 5000)])))
    write("torrent_loader", "gbk-encoding", torrent(
        info(gbk("游戏"), [([gbk("数据"), gbk("文件.bin")], 30000)]), {"encoding": "GBK"}))
    write("torrent_loader", "gbk-0x5c-trail", torrent(
        info(gbk("乗車券"), [([gbk("乗"), gbk("乗.bin")], 100)]), {"encoding": "GBK"}))
    write("torrent_loader", "big5-codepage", torrent(
        info("繁體中文".encode("big5"), [(["資料".encode("big5"), "檔案.bin".encode("big5")], 100)]),
        {"codepage": 950}))
    write("torrent_loader", "cp1251", torrent(
        info("Игра".encode("cp1251"), [(["файл.bin".encode("cp1251")], 100)]), {"encoding": "windows-1251"}))
    write("torrent_loader", "shift-jis", torrent(
        info("日本語".encode("cp932"), [(["データ".encode("cp932")], 100)]), {"codepage": 932}))
    write("torrent_loader", "utf8-name-key", torrent(
        info(gbk("游戏"), [([gbk("文件")], 100)], {"name.utf-8": "游戏",
                                                  "files": [{"length": 100, "path": [gbk("文件")],
                                                             "path.utf-8": ["文件"]}]}),
        {"encoding": "GBK"}))
    write("torrent_loader", "dot-dot", torrent(
        info("..", [(["..", "..", "etc", "x"], 100), (["/abs"], 10), (["a/../../b"], 10)])))
    write("torrent_loader", "backslash", torrent(
        info("n", [(["..\\..\\x"], 100), (["c:\\w"], 10)]), {"codepage": 936}))
    write("torrent_loader", "unknown-codepage", torrent(info(gbk("中文"), length=10), {"codepage": 12345}))
    write("torrent_loader", "invalid-gbk", torrent(info(b"ok\x81\x20", length=10), {"encoding": "GBK"}))
    write("torrent_loader", "pad-file", torrent(info("p", [(["a"], 100), ([".pad", "16284"], 16284), (["b"], 5)],
                                                     {"files": [{"length": 100, "path": ["a"]},
                                                                {"length": 16284, "path": [".pad", "16284"], "attr": "p"},
                                                                {"length": 5, "path": ["b"]}]})))


def resume_files():
    tag = "knbt resume file"
    # The target writes the torrent's own info-hash into dictionaries; this one is a stand-in.
    base = {"file-format": tag, "info-hash": b"\0" * 20, "blocks per piece": 2,
            "pieces": b"\x01\x00\x03\x00\x01"}
    write("resume_file", "seed", bencode(dict(base, pieces=b"\x03" * 5)))
    write("resume_file", "unfinished", bencode(dict(base, unfinished=[
        {"piece": 1, "bitmask": b"\x01"}, {"piece": 4, "bitmask": b"\xff\xff"},
        {"piece": 5, "bitmask": b"\x01"}, {"piece": -1, "bitmask": b"\x01"}, {"piece": 2}])))
    write("resume_file", "peers", bencode(dict(base, peers=b"\x7f\0\0\x01\x1a\xe1" * 3,
                                               peers6=b"\0" * 15 + b"\x01\x1a\xe1",
                                               banned_peers=b"\x7f\0\0\x02\0\x01\x02", banned_peers6=b"")))
    write("resume_file", "times-and-counts", bencode(dict(
        base, total_uploaded=2**63 - 1, total_downloaded=-1, active_time=2**40, finished_time=-5,
        seeding_time=7, last_download=65535, last_upload=12, num_seeds=-1, num_incomplete=2**31,
        num_downloaders=3, added_time=2000, completed_time=1000, last_seen_complete=-3)))
    write("resume_file", "web-seeds", bencode(dict(base, **{"url-list": ["http://127.0.0.1:9/a/", ""],
                                                           "httpseeds": ["http://127.0.0.1:9/s"]})))
    write("resume_file", "wrong-tag-raw", b"\x01" + bencode(dict(base, **{"file-format": "libtorrent resume file"})))
    write("resume_file", "not-a-dict-raw", b"\x01li1ee")
    write("resume_file", "deep", b"d" + b"1:al" * 50 + b"e" * 51)


def datagrams():
    def dgram(kind, ip, port, ih):
        return struct.pack(">III", 0x10791982, 0x10731988, kind) + b"\0" + bytes(ip) + struct.pack(">H", port) + ih
    ih = hashlib.sha1(b"x").digest()
    write("introduction_datagram", "request", dgram(20, [127, 0, 0, 1], 6881, ih))
    write("introduction_datagram", "introduction", dgram(21, [10, 1, 2, 3], 65535, ih))
    write("introduction_datagram", "keep-alive", b"\0")
    write("introduction_datagram", "wrong-tag", b"\x10\x79\x19\x83" + dgram(21, [1, 2, 3, 4], 1, ih)[4:])
    write("introduction_datagram", "short", dgram(21, [1, 2, 3, 4], 1, ih)[:38])


def framed():
    be = lambda v: struct.pack(">i", v)
    marker = be(-99)

    def msg(id_, body=b""):
        return be(1 + len(body)) + bytes([id_]) + body

    def fmsg(id_, body=b""):
        return marker + be(2 + len(body)) + bytes([id_, 0]) + body

    fields = be(0) + be(0) + be(16384)
    block = bytes(range(256)) * 64
    packed = zlib.compress(block)
    write("framed_stream", "plain", b"\0" + msg(2) + msg(6, fields) + be(0) + msg(7, be(0) + be(0) + block[:1000]))
    write("framed_stream", "framed", b"\x01" + fmsg(6, fields) + fmsg(8, fields) + fmsg(16, fields) + marker + marker
          + fmsg(7, be(1) + be(16384) + block[:500]))
    write("framed_stream", "compressed", b"\x03" + fmsg(7, be(0) + be(0) + be(16384) + packed))
    write("framed_stream", "compressed-short", b"\x03" + fmsg(7, be(0) + be(0) + be(16384) + zlib.compress(block[:100])))
    write("framed_stream", "compressed-damaged", b"\x03" + fmsg(7, be(0) + be(0) + be(16384) + packed[:-7] + b"zzzzzzz"))
    write("framed_stream", "compressed-bomb", b"\x03" + fmsg(7, be(0) + be(0) + be(16384) + zlib.compress(b"\0" * 200000)))
    write("framed_stream", "length-past-block", b"\x03" + fmsg(7, be(0) + be(0) + be(16385) + b"z" * 100))
    write("framed_stream", "too-large", b"\x01" + be(10485761) + b"\x14")
    write("framed_stream", "negative", b"\x01" + be(-98) + b"\x02")
    write("framed_stream", "marker-from-stock-peer", b"\0" + marker + msg(2))
    write("framed_stream", "short-request", b"\x01" + msg(6, fields))


def ini_files():
    for name in ("VekoDownloader.ini", "loopback.ini"):
        with open(os.path.join(ROOT, "res", name), "rb") as f:
            text = f.read()
        write("ini_reader", name, b"\x20Setting\0TorrentUrl\0" + text)
        write("ini_reader", name + "-short-buffer", b"\x03Setting\0" + b"Url\0" + text)
    write("ini_reader", "edge", b"\x08S\0k\0[S]\r\n;k=1\r\n=2\r\nk\r\n[S2]\nk=3\nk=4")
    write("ini_reader", "no-section", b"\x01\0\0k=v")


def settings_files():
    hx = lambda s: s.encode().hex() or "-"
    key = "Software\\Morvane\\VekoDownloader\\Setting"
    good = ("knbt-settings 1\n"
            f"key {hx('Software')}\nkey {hx(key)}\n"
            f"value 1 {hx('Path')} {'/tmp/x'.encode('utf-16-le').hex()}0000\n"
            f"value 4 {hx('v')} 01000000\n"
            f"value 3 - 0102030405060708090a\n"
            f"key {hx('A')}\nvalue 3 {hx('v')} -\n")
    write("settings_store", "good", good.encode())
    write("settings_store", "damaged-line", (good + "key zz\nvalue 1 76 00\n").encode())
    write("settings_store", "value-before-key", b"knbt-settings 1\nvalue 4 76 01000000\n")
    write("settings_store", "bad-type", f"knbt-settings 1\nkey {hx('A')}\nvalue 4x {hx('v')} 00\n".encode())
    write("settings_store", "no-header", b"key 41\n")
    write("settings_store", "empty", b"")


def http_answers():
    body = b"0123456789abcdef" * 4
    answers = {
        "200": b"HTTP/1.1 200 OK\r\nContent-Length: 64\r\nETag: \"v1\"\r\n\r\n" + body,
        "206-continues": b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 3-63/64\r\nContent-Length: 61\r\n\r\n" + body[3:],
        "206-other-total": b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 3-99/100\r\nContent-Length: 97\r\n\r\n" + b"3" * 97,
        "206-other-version": b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 3-63/64\r\nETag: \"v2\"\r\n\r\n" + body[3:],
        "416": b"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */2\r\nContent-Length: 0\r\n\r\n",
        "chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "no-length": b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body,
        "lying-length": b"HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000\r\n\r\n" + body,
        "length-with-letters": b"HTTP/1.1 200 OK\r\nContent-Length: 100abc\r\n\r\n" + body,
        "negative-length": b"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n" + body,
        "extra-bytes": b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + body,
        "redirect-self": b"HTTP/1.1 302 Found\r\nLocation: /other\r\nContent-Length: 0\r\n\r\n",
        "interim": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd",
        "404": b"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!",
        "header-flood": b"HTTP/1.1 200 OK\r\n" + b"X-A: " + b"a" * 3000 + b"\r\n" + b"Content-Length: 1\r\n\r\nz",
        "weak-etag": b"HTTP/1.1 200 OK\r\nETag: W/\"w\"\r\nLast-Modified: Mon, 14 Dec 2026 10:00:00 GMT\r\nContent-Length: 2\r\n\r\nab",
    }
    for name, answer in answers.items():
        write("http_response", name + "-fresh", b"\0\0" + answer)
        write("http_response", name + "-held", b"\x04\x01" + answer)


def server_configs():
    write("server_config", "shipped", b"FileCount=3;\r\nDownLoaderVersion=1.0.0.34308;\r\n"
          b"DownLoaderUrl=http://h/new.exe;\r\nCurUrl=http://h/a;http://h/b;http://h/c;\r\n"
          b"BackupUrl=x;y;z;\r\nTorrentUrl=http://h/t/a.zip;http://h/t/b.zip;http://h/t/c.zip;\r\n")
    cases = [b"N=0;\nCurUrl=a;\nTorrentUrl=b;\n", b"N=8;\nCurUrl=a;\nTorrentUrl=b;\n",
             b"N=-2;\nCurUrl=a;\nTorrentUrl=b;\n", b"N= 2xyz;\nCurUrl=a;b;\nTorrentUrl=c;d;\n",
             b"N=99999999999999999999999999999999999999;\nCurUrl=a;\n", b"=", b";N=3\nCurUrl=a;\n",
             b"N=3;\nTorrentUrl=a;;c;\n", b"N=2;\nTorrentUrl=a;b;", b"N=3;\nTorrentUrl=",
             b"N=1;\nCurUrl=a;\n\0TorrentUrl=t;\n", b"N=1;\nCurUrl=" + b"u" * 300 + b";\n",
             b"N=1;DownLoaderVersion=99999999999999999999.1.2;DownLoaderUrl=" + b"x" * 300 + b";\n"]
    for i, text in enumerate(cases):
        write("server_config", f"case{i}", text)


def torrent_archives():
    import io
    import zipfile

    def zipped(entries):
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            for name, data in entries:
                z.writestr(name, data)
        return out.getvalue()

    good = ("Game1.torrent", b"d4:infoe")
    write("torrent_archive", "good", zipped([("readme.txt", b"hello"), good, ("other.torrent", b"x"),
                                             ("sub/Game1.torrent", b"nested")]))
    write("torrent_archive", "parent", zipped([("../Game1.torrent", b"x"), good]))
    write("torrent_archive", "parent-inside", zipped([("a/../../Game1.torrent", b"x"), good]))
    write("torrent_archive", "backslash", zipped([("..\\Game1.torrent", b"x"), good]))
    write("torrent_archive", "absolute", zipped([("/tmp/Game1.torrent", b"x"), good]))
    write("torrent_archive", "drive", zipped([("C:\\Game1.torrent", b"x"), good]))
    write("torrent_archive", "long-name", zipped([("n" * 300, b"x"), good]))
    write("torrent_archive", "bomb", zipped([("Game1.torrent", b"\0" * (17 << 20))]))
    write("torrent_archive", "many", zipped([(f"f{i}", b"x") for i in range(70)] + [good]))
    write("torrent_archive", "none", zipped([("Game2.torrent", b"x")]))
    write("torrent_archive", "empty", zipped([]))
    write("torrent_archive", "truncated", zipped([good])[:-10])


if __name__ == "__main__":
    torrents()
    resume_files()
    datagrams()
    framed()
    ini_files()
    settings_files()
    http_answers()
    server_configs()
    torrent_archives()
