#!/usr/bin/python3
"""libtorrent as a downloading client for the lab benchmarks.

Usage: lt_fetch.py TORRENT SAVE_PATH MAX_SECONDS [LISTEN_PORT]

Downloads one torrent (peers from its trackers) and exits 0 once every
piece is in, 1 on time-out. Prints the seconds taken on the last line.
"""
import os
import sys
import time

import libtorrent as lt


def encryption_settings():
    """Protocol encryption from LT_ENCRYPTION: forced (RC4 only), enabled
    (both, libtorrent's default) or disabled (plaintext only)."""
    policy = {"forced": lt.enc_policy.pe_forced, "enabled": lt.enc_policy.pe_enabled,
              "disabled": lt.enc_policy.pe_disabled}[os.environ.get("LT_ENCRYPTION", "enabled")]
    level = lt.enc_level.rc4 if policy == lt.enc_policy.pe_forced else lt.enc_level.both
    return {"out_enc_policy": int(policy), "in_enc_policy": int(policy), "allowed_enc_level": int(level)}


def main():
    torrent, save_path, max_seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    port = int(sys.argv[4]) if len(sys.argv) > 4 else 6891
    started = time.monotonic()
    session = lt.session({
        **encryption_settings(),
        "listen_interfaces": f"0.0.0.0:{port}",
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        # The lab's seeders are reached over TCP (the delay proxy is TCP
        # only); a uTP attempt first would only add its connect time-out.
        "enable_outgoing_utp": False,
        "enable_incoming_utp": False,
        "alert_mask": lt.alert.category_t.error_notification | lt.alert.category_t.status_notification
        | lt.alert.category_t.tracker_notification | lt.alert.category_t.connect_notification
        | lt.alert.category_t.peer_notification,
    })
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(torrent)
    params.save_path = save_path
    handle = session.add_torrent(params)
    deadline = started + max_seconds
    while time.monotonic() < deadline:
        if handle.status().is_seeding:
            print("%.3f" % (time.monotonic() - started))
            return 0
        session.wait_for_alert(50)
        for alert in session.pop_alerts():
            # The time line goes to stderr (the bench keeps it in its log).
            print("lt_fetch: %.3f" % (time.monotonic() - started), alert.message(), file=sys.stderr)
    print("timeout")
    return 1


if __name__ == "__main__":
    sys.exit(main())
