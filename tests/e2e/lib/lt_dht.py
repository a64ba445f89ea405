#!/usr/bin/python3
"""libtorrent sessions with the DHT for the lab (no trackers anywhere).

Usage:
  lt_dht.py make PAYLOAD TORRENT             a torrent with no announce URL
  lt_dht.py node IP PORT READY MAX_SECONDS   a DHT node and nothing else
  lt_dht.py seed IP PORT BOOTSTRAP READY MAX_SECONDS TORRENT SAVE_PATH
  lt_dht.py fetch IP PORT BOOTSTRAP REPORT MAX_SECONDS TORRENT SAVE_PATH

IP may be an IPv6 address: the session then listens, and runs its DHT, over
IPv6 only. BOOTSTRAP is "ip:port" or "[ip6]:port"; TORRENT is a .torrent file or a magnet link. `seed`
writes READY once its DHT is up and the torrent was announced; `fetch`
downloads and writes REPORT: "first_peer SECONDS", "metadata SECONDS" (0 for
a .torrent), "complete SECONDS", counted from the start of the process (DHT
start-up included, as for velmora-cli). Every
incoming connection is logged to stderr with the wall clock and the
remote address, so tests can time other clients' first contact.
"""
import os
import sys
import time

import libtorrent as lt


def session(ip, port, bootstrap):
    ses = lt.session({
        "listen_interfaces": f"[{ip}]:{port}" if ":" in ip else f"{ip}:{port}",
        "outgoing_interfaces": ip,
        "enable_dht": True,
        # An IPv6 literal is handed over as a node below instead.
        "dht_bootstrap_nodes": "" if bootstrap.startswith("[") else bootstrap,
        # Every lab node shares one /24 and TEST-NET addresses.
        "dht_restrict_routing_ips": False,
        "dht_restrict_search_ips": False,
        "dht_ignore_dark_internet": False,
        "dht_prefer_verified_node_ids": False,
        # velmora speaks plain TCP only: without these every connection to
        # it would first wait for a uTP and an encrypted attempt to fail.
        "enable_outgoing_utp": False,
        "enable_incoming_utp": False,
        "out_enc_policy": 2,
        "in_enc_policy": 2,
        # velmora's listener ends a session after 128 messages; reconnect
        # at once instead of libtorrent's default minute.
        "min_reconnect_time": 1,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "alert_mask": (lt.alert.category_t.peer_log_notification if os.environ.get("LT_PEER_LOG") else 0)
        | lt.alert.category_t.status_notification | lt.alert.category_t.error_notification
        | lt.alert.category_t.dht_notification | lt.alert.category_t.connect_notification
        | lt.alert.category_t.peer_notification,
    })
    if bootstrap.startswith("["):
        host, _, boot_port = bootstrap[1:].partition("]:")
        ses.add_dht_node((host, int(boot_port)))
    return ses


def log(start, text):
    print("lt_dht: %.3f (+%.2f) %s" % (time.time(), time.monotonic() - start, text), file=sys.stderr, flush=True)


def add(ses, torrent, save_path, seed):
    # A magnet link (its dictionary fetched from peers) or a .torrent file.
    if torrent.startswith("magnet:"):
        params = lt.parse_magnet_uri(torrent)
    else:
        params = lt.add_torrent_params()
        params.ti = lt.torrent_info(torrent)
    params.save_path = save_path
    flags = (params.flags & ~lt.torrent_flags.auto_managed) & ~lt.torrent_flags.paused
    if seed:
        flags |= lt.torrent_flags.seed_mode
    params.flags = flags
    return ses.add_torrent(params)


def make(payload, out):
    fs = lt.file_storage()
    lt.add_files(fs, payload)
    t = lt.create_torrent(fs, 65536, flags=lt.create_torrent.v1_only)
    lt.set_piece_hashes(t, os.path.dirname(os.path.abspath(payload)))
    with open(out, "wb") as f:
        f.write(lt.bencode(t.generate()))


def wait_dht(ses, start, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ses.wait_for_alert(200)
        for alert in ses.pop_alerts():
            if isinstance(alert, lt.dht_bootstrap_alert):
                log(start, "dht bootstrapped")
                return True
    return False


def main():
    mode = sys.argv[1]
    if mode == "make":
        make(sys.argv[2], sys.argv[3])
        return
    start = time.monotonic()
    if mode == "node":
        ip, port, ready, max_seconds = sys.argv[2], int(sys.argv[3]), sys.argv[4], float(sys.argv[5])
        ses = session(ip, port, "")
        open(ready, "w").write("ready\n")
        deadline = start + max_seconds
        while time.monotonic() < deadline:
            ses.wait_for_alert(500)
            for alert in ses.pop_alerts():
                if isinstance(alert, (lt.dht_announce_alert, lt.dht_get_peers_alert)):
                    log(start, alert.message())
        return
    ip, port, bootstrap = sys.argv[2], int(sys.argv[3]), sys.argv[4]
    out, max_seconds, torrent, save_path = sys.argv[5], float(sys.argv[6]), sys.argv[7], sys.argv[8]
    ses = session(ip, port, bootstrap)
    wait_dht(ses, start, 20)
    seeding = mode == "seed"
    began = time.monotonic()
    handle = add(ses, torrent, save_path, seeding)
    handle.force_dht_announce()
    first_peer = None
    metadata = None
    announced = False
    deadline = start + max_seconds
    next_announce = time.monotonic() + 2
    while time.monotonic() < deadline:
        ses.wait_for_alert(100)
        for alert in ses.pop_alerts():
            if isinstance(alert, lt.incoming_connection_alert):
                log(start, "incoming " + alert.message())
            if isinstance(alert, (lt.peer_connect_alert, lt.incoming_connection_alert)) and first_peer is None:
                first_peer = time.monotonic() - began
                log(start, "first peer " + alert.message())
            if isinstance(alert, lt.peer_log_alert) and os.environ.get("LT_PEER_LOG"):
                log(start, alert.message()[:160])
            if isinstance(alert, lt.metadata_received_alert) and metadata is None:
                metadata = time.monotonic() - began
                log(start, "metadata received")
            if isinstance(alert, (lt.torrent_error_alert, lt.peer_disconnected_alert)):
                log(start, alert.message())
            if not seeding and isinstance(alert, lt.torrent_finished_alert):
                done = time.monotonic() - began
                log(start, "complete")
                boot = began - start  # DHT start-up before the torrent was added
                with open(out, "w") as report:
                    report.write("first_peer %.3f\nmetadata %.3f\ncomplete %.3f\n"
                                 % (boot + (first_peer or done), boot + (metadata or 0), boot + done))
                return
        # The first announce goes out at once; give it a moment to land.
        if seeding and not announced and time.monotonic() - began >= 3:
            announced = True
            open(out, "w").write("ready\n")
        if time.monotonic() >= next_announce and (seeding or first_peer is None):
            handle.force_dht_announce()
            next_announce = time.monotonic() + (30 if seeding else 2)


if __name__ == "__main__":
    main()
