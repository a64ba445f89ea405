#!/ usr / bin / env python3
""
    "Writes the crafted hostile .torrent files of this folder.

    Run from anywhere; the files land next to this script. The expected outcome
of each file is tabled in tests/bencode/hostile_torrents_test.cpp.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing"))
from bencode import encode as enc  # noqa: E402

PIECE = b"p" * 20


def single(name, **root):
    return enc({"info": {"name": name, "piece length": 16384, "pieces": PIECE, "length": 5}, **root})


def multi(name, paths, **root):
    files = [{
    "length" : 1, "path" : p} for p in paths]
    return enc({"info": {"name": name, "piece length": 16384, "pieces": PIECE, "files": files}, **root})


BLOCKED_HOSTS = ["localhost", "127.0.0.1", "10.0.0.1", "0.0.0.0", "169.254.1.1",
                 "192.168.1.1", "[::1]", "[fe80::1]"]

FILES = {
    "traversal_name.torrent": single("../../etc/passwd"),
    "traversal_path.torrent": multi("Album", [["..", "..", "evil.sh"], ["ok.txt"]]),
    "traversal_backslash.torrent": multi("Album", [["..\\..\\Windows\\win.ini"]]),
    "traversal_dots_inside.torrent": multi("Album", [["my..notes.txt"]]),
    "absolute_path.torrent": multi("Album", [["/etc/passwd"], ["C:\\Windows\\system32"]]),
    "absolute_name.torrent": multi("/root", [["x.txt"]]),
    "reserved_names.torrent": multi("Album", [["CON"], ["nul.txt"], ["sub", "LPT1"], ["COM0"]]),
    "reserved_name_single.torrent": single("aux.mkv"),
    "forbidden_chars.torrent": multi("Al|bum", [["a:b.txt"], ["c*d?.txt"], ["x<y>\"z"], ["file.txt:stream"]]),
    "control_chars.torrent": multi("Album", [["a\tb.txt"], ["\x01\x1f\x7f.bin"], ["n\u0085l.txt"]]),
    "empty_components.torrent": multi("Album", [["", " ", "."], ["\u3000", "a.txt"]]),
#Different names that sanitise to one path, or to a file and its folder
    "collide_file_file.torrent": multi("pack", [["a:b"], ["a_b"]]),
    "collide_file_folder.torrent": multi("pack", [["d"], ["d", "e.txt"]]),
    "collide_folder_file.torrent": multi("pack", [["d", "e.txt"], ["d"]]),
    "collide_traversals.torrent": multi("pack", [[".."], ["..", "x"], ["a..b"]]),
    "collide_again.torrent": multi("pack", [["x.txt"], ["x?txt"], ["x.txt"], ["x_2.txt"]]),
#Components longer than the 255 bytes Linux allows
    "long_names.torrent": multi("Album", [["a" * 300 + ".txt"], ["\u3042" * 90 + ".exe"],
                                          ["b" * 300 + ".txt"]]),
    "executables.torrent": multi("Tools", [["setup.exe"], ["run.BAT"], ["x.js"]]),
    "linux_executables.torrent": multi("Tools", [["install.sh"], ["x.bash"], ["a.run"], ["Krita.AppImage"],
                                                 ["app.desktop"], ["p.deb"], ["p.rpm"], ["s.py"], ["s.pl"],
                                                 ["a.jar"], ["page.shtml"], ["notes.txt"]]),
    "deep_nesting.torrent": b"d4:info" + b"l" * 40 + b"e" * 40 + b"e",
#info sits at depth 1, so 31 lists put the deepest value at depth 32, 32 lists at 33.
    "deep_nesting_32.torrent": b"d4:infod1:x" + b"l" * 31 + b"e" * 31 + b"6:pieces20:" + PIECE + b"ee",
    "deep_nesting_33.torrent": b"d4:infod1:x" + b"l" * 32 + b"e" * 32 + b"6:pieces20:" + PIECE + b"ee",
    "huge_length.torrent": b"d4:infod6:pieces99999999999999:" + PIECE + b"ee",
    "length_overflow.torrent": b"d4:infod6:pieces18446744073709551615:" + PIECE + b"ee",
    "length_above_64_bits.torrent": b"d4:infod6:pieces99999999999999999999999:" + PIECE + b"ee",
    "value_count_bomb.torrent": b"d4:infod6:pieces20:" + PIECE + b"5:bombsl" + b"le" * 100000 + b"eee",
    "integer_overflow.torrent": b"d4:infod6:lengthi99999999999999999999e6:pieces20:" + PIECE + b"ee",
    "info_not_dict.torrent": enc({"info": [1, 2]}),
    "root_is_list.torrent": enc([{"info": {}}]),
    "trackers_blocked.torrent": single(
        "a.bin", announce="http://%s/announce" % BLOCKED_HOSTS[0],
        **{"announce-list": [["http://%s:6969/announce" % h] for h in BLOCKED_HOSTS[1:]]}),
    "webseeds_blocked.torrent": single("a.bin", **{"url-list": ["http://%s/seed" % h for h in BLOCKED_HOSTS]}),
    "tracker_userinfo.torrent": single(
        "a.bin", announce="http://user@198.51.100.7/announce",
        **{"url-list": ["http://evil@198.51.100.7/seed", "http://198.51.100.7/a b"]}),
    "tracker_bad_schemes.torrent": single(
        "a.bin", **{"announce-list": [["ftp://198.51.100.7/a"], ["wss://198.51.100.7/b"],
                                     ["magnet:?xt=urn:btih:0"], ["file:///etc/passwd"],
                                     ["udp://198.51.100.7:1337/announce"]]}),
}


def main():
    for name, data in FILES.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
