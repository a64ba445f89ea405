#!/usr/bin/python3
"""A tracker for the lab that lists a fixed set of peers, over HTTP and UDP.

Usage: fixed_tracker.py ADDRESS PORT LOG_FILE PEER...

Listens on ADDRESS (IPv4 or IPv6) and PORT for HTTP announces (TCP) and
UDP announces (the UDP tracker protocol), and answers every announce with
PEER ("ip:port" or "[ipv6]:port") in compact form: HTTP answers carry IPv4
peers under "peers" and IPv6 ones under "peers6"; a UDP answer over IPv6
carries the IPv6 peers (18 bytes each), over IPv4 the IPv4 ones. Writes
one line per announce to LOG_FILE: "http <client address>" or
"udp <client address>".
"""
import http.server
import ipaddress
import socket
import socketserver
import struct
import sys
import threading


def compact(peers, version):
    out = b""
    for peer in peers:
        host, port = peer.rsplit(":", 1)
        ip = ipaddress.ip_address(host.strip("[]"))
        if ip.version == version:
            out += ip.packed + struct.pack(">H", int(port))
    return out


def main():
    address, port, log_path, peers = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    log_lock = threading.Lock()

    def log(line):
        with log_lock, open(log_path, "a") as out:
            out.write(line + "\n")

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            v4, v6 = compact(peers, 4), compact(peers, 6)
            body = b"d8:intervali60e5:peers%d:%s6:peers6%d:%se" % (len(v4), v4, len(v6), v6)
            log("http %s" % self.client_address[0])
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        address_family = family
        daemon_threads = True

    server = Server((address, port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    udp = socket.socket(family, socket.SOCK_DGRAM)
    udp.bind((address, port))
    connection_id = 0x0123456789ABCDEF
    while True:
        data, client = udp.recvfrom(2048)
        if len(data) >= 16 and struct.unpack(">I", data[8:12])[0] == 0:
            udp.sendto(struct.pack(">IIQ", 0, struct.unpack(">I", data[12:16])[0], connection_id), client)
        elif len(data) >= 98 and struct.unpack(">I", data[8:12])[0] == 1:
            log("udp %s" % client[0])
            listed = compact(peers, 6 if family == socket.AF_INET6 else 4)
            count = len(listed) // (18 if family == socket.AF_INET6 else 6)
            udp.sendto(struct.pack(">IIIII", 1, struct.unpack(">I", data[12:16])[0], 60, 0, count) + listed, client)


if __name__ == "__main__":
    main()
