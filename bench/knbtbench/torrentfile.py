"""Payload files and their torrents."""

import hashlib
import os
import subprocess

BLOCK = 16 * 1024  # the BitTorrent request block


def _bdecode_span(data, i):
    """End offset of the bencoded value that starts at i."""
    c = data[i:i + 1]
    if c == b"i":
        return data.index(b"e", i) + 1
    if c in (b"l", b"d"):
        i += 1
        while data[i:i + 1] != b"e":
            i = _bdecode_span(data, i)
        return i + 1
    colon = data.index(b":", i)
    return colon + 1 + int(data[i:colon])


def info_hash(torrent_path):
    """SHA-1 of the raw bencoded info dictionary, as 40 hex digits."""
    data = open(torrent_path, "rb").read()
    assert data[:1] == b"d"
    i = 1
    while data[i:i + 1] != b"e":
        key_end = _bdecode_span(data, i)
        key = data[data.index(b":", i) + 1:key_end]
        value_end = _bdecode_span(data, key_end)
        if key == b"info":
            return hashlib.sha1(data[key_end:value_end]).hexdigest()
        i = value_end
    raise ValueError("no info dictionary in %s" % torrent_path)


def write_payload(path, size, zero_half=False):
    """Incompressible bytes; with zero_half every other 16 KiB block is zeros, so a
    per-block compressor saves half of the bytes and no more."""
    chunk = 4 * 1024 * 1024
    zeros = bytes(BLOCK)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(chunk, left)
            if zero_half:
                buf = bytearray(os.urandom(n))
                for off in range(0, n, 2 * BLOCK):
                    end = min(off + BLOCK, n)
                    buf[off:end] = zeros[:end - off]
                f.write(buf)
            else:
                f.write(os.urandom(n))
            left -= n


def make_torrent(data_file, torrent_path, announce):
    size = os.path.getsize(data_file)
    piece_exp = 21 if size >= 512 * 1024 * 1024 else 20  # 2 MiB pieces for large payloads
    if os.path.exists(torrent_path):
        os.unlink(torrent_path)
    subprocess.run(["mktorrent", "-a", announce, "-l", str(piece_exp), "-t", "4",
                    "-o", torrent_path, data_file], check=True, stdout=subprocess.DEVNULL)
    return torrent_path


def same_content(a, b):
    """Byte comparison of two files (cmp is much faster than Python here)."""
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0
