#!/usr/bin/python3
"""A libtorrent seeder for the peer exchange and IPv6 labs.

Usage: lt_pex.py LISTEN_IP (IPv4 or IPv6) PORT READY_FILE MAX_SECONDS UPLOAD_LIMIT TORRENT SAVE_PATH [PEER_IP:PORT]...

Seeds one torrent (with peer exchange, libtorrent's default), with an upload
limit in bytes per second (0: none), connects to each PEER given, writes
READY_FILE once the torrent's tracker replied (at once when it has none)
and quits after MAX_SECONDS. Connections and the peer exchange messages it
receives are logged to stderr, one line each with the remote address:
"lt_pex: connect 198.51.100.1:...", "lt_pex: pex-in 198.51.100.1:... <what>".
Seeds stay connected to each other, so a seed connected to another seed
still names it in its peer exchange.
"""
import sys
import time

import libtorrent as lt


def main():
    ip, port, ready, max_seconds, limit = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), int(sys.argv[5])
    torrent, save_path, peers = sys.argv[6], sys.argv[7], sys.argv[8:]
    listen = f"[{ip}]:{port}" if ":" in ip else f"{ip}:{port}"
    session = lt.session({
        "listen_interfaces": listen,
        "outgoing_interfaces": ip,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_outgoing_utp": False,
        "enable_incoming_utp": False,
        "close_redundant_connections": False,
        "min_reconnect_time": 1,
        "alert_mask": lt.alert.category_t.status_notification | lt.alert.category_t.error_notification
        | lt.alert.category_t.tracker_notification | lt.alert.category_t.connect_notification
        | lt.alert.category_t.peer_notification | lt.alert.category_t.peer_log_notification,
    })
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(torrent)
    params.save_path = save_path
    params.flags = (params.flags | lt.torrent_flags.seed_mode) & ~lt.torrent_flags.auto_managed & ~lt.torrent_flags.paused
    handle = session.add_torrent(params)
    if limit > 0:
        handle.set_upload_limit(limit)
    has_trackers = bool(list(params.ti.trackers()))
    if not has_trackers:
        with open(ready, "w") as out:
            out.write("ready\n")
    started = time.monotonic()
    deadline = started + max_seconds
    next_connect = started
    while time.monotonic() < deadline:
        if peers and time.monotonic() >= next_connect:
            # Again every few seconds: the other seed may start after us.
            for peer in peers:
                host, peer_port = peer.rsplit(":", 1)
                handle.connect_peer((host, int(peer_port)))
            next_connect = time.monotonic() + 5
        session.wait_for_alert(500)
        for alert in session.pop_alerts():
            stamp = "%.1f" % (time.monotonic() - started)
            if isinstance(alert, lt.tracker_reply_alert) and has_trackers:
                with open(ready, "w") as out:
                    out.write("ready\n")
            if isinstance(alert, lt.peer_log_alert):
                text = alert.message()
                # "<==" marks a message received.
                if "PEX" in text:
                    kind = "pex-in" if "<==" in text else "pex"
                    print("lt_pex: %s %s %s %s" % (stamp, kind, alert.endpoint, text), file=sys.stderr, flush=True)
                continue
            if isinstance(alert, (lt.peer_connect_alert, lt.incoming_connection_alert)):
                endpoint = getattr(alert, "endpoint", None) or getattr(alert, "ip", None)
                print("lt_pex: %s connect %s %s" % (stamp, endpoint, alert.message()), file=sys.stderr, flush=True)
            elif isinstance(alert, (lt.tracker_error_alert, lt.torrent_error_alert, lt.peer_disconnected_alert)):
                print("lt_pex: %s %s" % (stamp, alert.message()), file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
