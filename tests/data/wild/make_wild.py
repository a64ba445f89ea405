#!/usr/bin/python3
"""Writes the .torrent files of this folder: names and layouts as the common
tools write them (UTF-8 name keys, legacy encodings, pad files, hybrid and
v2-only torrents).

Run with Debian's /usr/bin/python3 (it has libtorrent's binding, which makes
the hybrid and v2-only files); the files land next to this script. What the
import makes of each is tabled in tests/bencode/wild_torrents_test.cpp.
"""
import hashlib
import os
import shutil
import sys
import tempfile

import libtorrent as lt

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing"))
from bencode import encode as enc  # noqa: E402

PIECE = 16384
SJIS_ALBUM = "アルバム".encode("shift_jis")
SJIS_TRACK = "曲.flac".encode("shift_jis")


def fake_pieces(total):
    count = max(1, (total + PIECE - 1) // PIECE)
    return b"".join(hashlib.sha1(b"%d" % i).digest() for i in range(count))


def multi(name, files, info_extra=None, **root):
    """files: (path list, length, extra entry keys) triples."""
    entries = []
    for path, length, extra in files:
        entries.append({"length": length, "path": path, **extra})
    total = sum(length for _, length, _ in files)
    info = {"name": name, "piece length": PIECE, "pieces": fake_pieces(total), "files": entries}
    info.update(info_extra or {})
    return enc({"info": info, **root})


def tree_of(files):
    """A BEP 52 file tree for (path list, length) pairs."""
    tree = {}
    for path, length in files:
        node = tree
        for part in path[:-1]:
            node = node.setdefault(part, {})
        leaf = {"length": length}
        if length:
            leaf["pieces root"] = hashlib.sha256(b"/".join(
                p if isinstance(p, bytes) else p.encode() for p in path)).digest()
        node[path[-1]] = {"": leaf}
    return tree


def libtorrent_made(flags, name):
    """A torrent of three small files made by libtorrent (pads between them
    when hybrid), with a fixed creation date so the file stays the same."""
    scratch = tempfile.mkdtemp()
    try:
        root = os.path.join(scratch, name)
        os.makedirs(os.path.join(root, "sub"))
        for rel, size in (("a.bin", 20000), ("sub/b.bin", 5000), ("c.txt", 100)):
            with open(os.path.join(root, rel), "wb") as f:
                f.write(bytes((i * 7 + len(rel)) % 251 for i in range(size)))
        fs = lt.file_storage()
        lt.add_files(fs, root)
        t = lt.create_torrent(fs, PIECE, flags=flags)
        t.set_creator("libtorrent")
        lt.set_piece_hashes(t, scratch)
        entry = t.generate()
        entry[b"creation date"] = 1700000000
        return lt.bencode(entry)
    finally:
        shutil.rmtree(scratch)


PAD = {"attr": "p"}
FILES = {
    # Names
    "name_utf8_valid.torrent": multi(
        SJIS_ALBUM, [([SJIS_TRACK], 10, {"path.utf-8": ["曲.flac"]})],
        {"name.utf-8": "アルバム"}),
    "name_utf8_invalid.torrent": multi(
        "アルバム", [(["曲.flac"], 10, {"path.utf-8": [SJIS_TRACK]})],
        {"name.utf-8": SJIS_ALBUM}),
    "sjis_with_encoding.torrent": multi(SJIS_ALBUM, [([SJIS_TRACK], 10, {})], encoding="Shift_JIS"),
    "sjis_without_encoding.torrent": multi(SJIS_ALBUM, [([SJIS_TRACK], 10, {})]),
    "unknown_encoding.torrent": multi(SJIS_ALBUM, [([SJIS_TRACK], 10, {})], encoding="x-klingon"),
    # Pad files as v1 creators write them: the same ".pad/N" path again and again
    "v1_pads.torrent": multi("pack", [
        (["a.bin"], 10000, {}), ([".pad", "6384"], 6384, PAD),
        (["b.bin"], 10000, {}), ([".pad", "6384"], 6384, PAD),
        (["run.sh"], 10, {"attr": "x"}), ([".pad", "16374"], 16374, {"attr": "hp"}),
        (["link"], 0, {"attr": "l", "symlink path": ["a.bin"]}),
        (["c.bin"], 100, {"attr": "h"})]),
    # Hybrid torrents: libtorrent's, and one whose file tree disagrees
    "hybrid_libtorrent.torrent": libtorrent_made(0, "hybrid"),
    "v2_only_libtorrent.torrent": libtorrent_made(lt.create_torrent.v2_only, "v2only"),
    "hybrid_mismatch.torrent": multi("mix", [
        (["a.bin"], 10000, {}), ([".pad", "6384"], 6384, PAD), (["b.bin"], 500, {})],
        {"meta version": 2, "file tree": tree_of([(["a.bin"], 10000), (["b.bin"], 501)])}),
    "hybrid_renamed.torrent": multi("mix", [(["a.bin"], 10000, {})],
        {"meta version": 2, "file tree": tree_of([(["z.bin"], 10000)])}),
    "hybrid_single.torrent": enc({"info": {
        "name": "one.bin", "length": 10000, "piece length": PIECE, "pieces": fake_pieces(10000),
        "meta version": 2, "file tree": tree_of([(["one.bin"], 10000)])}}),
    "v2_only_crafted.torrent": enc({"info": {
        "name": "v2", "piece length": PIECE, "meta version": 2,
        "file tree": tree_of([(["a.bin"], 10000)])}}),
}

if __name__ == "__main__":
    for name, data in FILES.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)
