#!/usr/bin/python3
"""A libtorrent peer holding part of a torrent, for the lab.

Usage: lt_partial.py LISTEN_IP PORT READY_FILE MAX_SECONDS UPLOAD_LIMIT TORRENT SAVE_PATH HELD [REPORT]

HELD lists the pieces the peer holds and serves, as ranges ("0-23,40-47").
The save path must hold those pieces' bytes; every other piece gets
priority 0, so the peer never fetches it and stays a partial seed.
UPLOAD_LIMIT is in bytes per second (0: none). READY_FILE is written once
the files are checked and a tracker replied; the peer quits by itself after
MAX_SECONDS. REPORT, when given, is rewritten with the bytes exchanged with
each peer (see lt_report.py).
"""
import sys
import time

import libtorrent as lt

from lt_report import PeerReport


def held_pieces(ranges, count):
    held = set()
    for part in filter(None, ranges.split(",")):
        first, _, last = part.partition("-")
        held.update(range(int(first), min(int(last or first), count - 1) + 1))
    return held


def main():
    ip, port, ready, max_seconds, limit = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), int(sys.argv[5])
    torrent, save_path, ranges = sys.argv[6], sys.argv[7], sys.argv[8]
    report_path = sys.argv[9] if len(sys.argv) > 9 else None
    session = lt.session({
        "listen_interfaces": f"{ip}:{port}",
        "outgoing_interfaces": ip,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "upload_rate_limit": limit,
        "alert_mask": lt.alert.category_t.status_notification | lt.alert.category_t.error_notification
        | lt.alert.category_t.tracker_notification,
    })
    info = lt.torrent_info(torrent)
    held = held_pieces(ranges, info.num_pieces())
    params = lt.add_torrent_params()
    params.ti = info
    params.save_path = save_path
    params.piece_priorities = [1 if i in held else 0 for i in range(info.num_pieces())]
    params.flags = params.flags & ~lt.torrent_flags.auto_managed & ~lt.torrent_flags.paused
    handle = session.add_torrent(params)
    report = PeerReport(handle, report_path) if report_path else None
    replied = False
    written = False
    started = time.monotonic()
    while time.monotonic() < started + max_seconds:
        session.wait_for_alert(200)
        for alert in session.pop_alerts():
            if isinstance(alert, lt.tracker_reply_alert):
                replied = True
            if isinstance(alert, (lt.tracker_error_alert, lt.torrent_error_alert)):
                print("lt_partial:", alert.message(), file=sys.stderr, flush=True)
        if report:
            report.sample()
        status = handle.status()
        checked = status.state in (lt.torrent_status.finished, lt.torrent_status.seeding)
        if checked and replied and not written:
            have = sum(1 for i in range(info.num_pieces()) if handle.have_piece(i))
            with open(ready, "w") as out:
                out.write(f"ready {have}\n")
            written = True
            # Announce again at once, now with the pieces checked.
            handle.force_reannounce()


if __name__ == "__main__":
    main()
