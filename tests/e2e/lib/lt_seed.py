#!/usr/bin/python3
"""A libtorrent seeder for the lab.

Usage: lt_seed.py LISTEN_IP PORT READY_FILE MAX_SECONDS (TORRENT SAVE_PATH)...

Seeds every torrent from its save path, writes READY_FILE once each torrent
that has trackers got a reply from one (at once when none has), and quits by
itself after MAX_SECONDS.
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
    ip, port, ready, max_seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
    pairs = list(zip(sys.argv[5::2], sys.argv[6::2]))
    session = lt.session({
        **encryption_settings(),
        "listen_interfaces": f"{ip}:{port}",
        "outgoing_interfaces": ip,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "alert_mask": lt.alert.category_t.status_notification | lt.alert.category_t.error_notification
        | lt.alert.category_t.tracker_notification | lt.alert.category_t.connect_notification
        | lt.alert.category_t.peer_notification,
    })
    waiting = set()
    for torrent, save_path in pairs:
        params = lt.add_torrent_params()
        params.ti = lt.torrent_info(torrent)
        params.save_path = save_path
        params.flags = (params.flags | lt.torrent_flags.seed_mode) & ~lt.torrent_flags.auto_managed & ~lt.torrent_flags.paused
        handle = session.add_torrent(params)
        if list(params.ti.trackers()):
            waiting.add(str(handle.info_hashes().v1))
    if not waiting:
        with open(ready, "w") as out:
            out.write("ready\n")
    started = time.monotonic()
    deadline = started + max_seconds
    while time.monotonic() < deadline:
        session.wait_for_alert(500)
        for alert in session.pop_alerts():
            if isinstance(alert, lt.tracker_reply_alert):
                waiting.discard(str(alert.handle.info_hashes().v1))
                if not waiting:
                    with open(ready, "w") as out:
                        out.write("ready\n")
            if isinstance(alert, (lt.tracker_error_alert, lt.torrent_error_alert, lt.peer_connect_alert,
                                  lt.peer_disconnected_alert, lt.incoming_connection_alert)):
                print("lt_seed: %.1f" % (time.monotonic() - started), alert.message(), file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
