#!/usr/bin/python3
"""A capture of what leaves one interface, for the lab.

Usage: outgoing_capture.py INTERFACE LOG_FILE

Writes one line per packet the interface sends (until killed): the time, and
for IPv4 the protocol, addresses, ports and TCP flags, else the frame type.
"""
import socket
import struct
import sys
import time

ETH_P_ALL = 3


def describe(frame):
    kind = struct.unpack("!H", frame[12:14])[0]
    if kind != 0x0800:
        return f"ethertype {kind:#06x} {len(frame)} bytes"
    ip = frame[14:]
    proto, header = ip[9], (ip[0] & 15) * 4
    src, dst = socket.inet_ntoa(ip[12:16]), socket.inet_ntoa(ip[16:20])
    ports, flags = "", ""
    if proto in (6, 17) and len(ip) >= header + 4:
        sport, dport = struct.unpack("!HH", ip[header:header + 4])
        ports = f" {sport}->{dport}"
    if proto == 6 and len(ip) > header + 13:
        flags = f" flags {ip[header + 13]:#04x}"
    return f"ip proto {proto} {src} -> {dst}{ports}{flags} {len(frame)} bytes"


def main():
    capture = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    capture.bind((sys.argv[1], 0))
    with open(sys.argv[2], "w", buffering=1) as log:
        while True:
            frame, address = capture.recvfrom(65535)
            if address[2] == socket.PACKET_OUTGOING:
                log.write(f"{time.time():.3f} {describe(frame)}\n")


if __name__ == "__main__":
    main()
