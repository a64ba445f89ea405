#!/usr/bin/python3
"""A libtorrent leecher for the lab that stays on to serve what it has.

Usage: lt_leech.py LISTEN_IP PORT TORRENT SAVE_PATH MAX_SECONDS REPORT [START_FILE]

Waits until START_FILE exists (when given; so that many leechers start at
once), downloads the torrent (peers from its trackers), keeps serving it
and quits by itself MAX_SECONDS after it started. REPORT is rewritten
every tenth of a second with the completion time and the bytes exchanged with
each peer (see lt_report.py).
"""
import os
import sys
import time

import libtorrent as lt

from lt_report import PeerReport


def main():
    ip, port, torrent, save_path = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    max_seconds, report_path = float(sys.argv[5]), sys.argv[6]
    start_file = sys.argv[7] if len(sys.argv) > 7 else None
    deadline = time.monotonic() + max_seconds
    while start_file and not os.path.exists(start_file) and time.monotonic() < deadline:
        time.sleep(0.02)
    session = lt.session({
        "listen_interfaces": f"{ip}:{port}",
        "outgoing_interfaces": ip,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "alert_mask": lt.alert.category_t.error_notification,
    })
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(torrent)
    params.save_path = save_path
    params.flags = params.flags & ~lt.torrent_flags.auto_managed & ~lt.torrent_flags.paused
    report = PeerReport(session.add_torrent(params), report_path)
    while time.monotonic() < deadline:
        session.wait_for_alert(100)
        for alert in session.pop_alerts():
            print("lt_leech:", alert.message(), file=sys.stderr, flush=True)
        report.sample()


if __name__ == "__main__":
    main()
