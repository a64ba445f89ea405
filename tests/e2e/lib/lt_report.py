"""Per-connection byte counts of a libtorrent torrent, written as JSON.

PeerReport(handle, path).sample() reads the torrent's peers and rewrites
path with {"done": wall-clock time the torrent completed or null,
"peers": {"ip:port": {"down": payload bytes from it, "up": payload bytes
to it}}}. A connection that ended keeps the last counts seen, so a
reconnect shows as a second entry of the same address.
"""
import json
import os
import time


class PeerReport:
    def __init__(self, handle, path):
        self.handle, self.path = handle, path
        self.peers = {}
        self.done = None

    def sample(self):
        if self.done is None and self.handle.status().is_seeding:
            self.done = time.time()
        for p in self.handle.get_peer_info():
            key = "%s:%d" % p.ip
            row = self.peers.setdefault(key, {"down": 0, "up": 0})
            row["down"] = max(row["down"], p.total_download)
            row["up"] = max(row["up"], p.total_upload)
        with open(self.path + ".tmp", "w") as out:
            json.dump({"done": self.done, "peers": self.peers}, out)
        os.replace(self.path + ".tmp", self.path)
