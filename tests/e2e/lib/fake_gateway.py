"""A home router's port-mapping side for the lab: answers SSDP discovery,
serves an Internet Gateway Device description and its WANIPConnection SOAP
actions, and speaks NAT-PMP, logging every mapping added or deleted as
"<protocol> add|delete <TCP|UDP> <port> [lifetime]" lines. Bounded: it
stops by itself after --seconds.

    fake_gateway.py --address 192.0.2.1 --log FILE [--seconds 60]
"""
import argparse
import http.server
import re
import socket
import struct
import threading
import time

EXTERNAL = "203.0.113.1"
SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"

DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>lab gateway</friendlyName>
<UDN>uuid:6c0f2a1e-0000-4000-8000-000000000001</UDN>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL>
</service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service>
<serviceType>""" + SERVICE + """</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device></root>
"""

log_lock = threading.Lock()


def record(path, line):
    with log_lock, open(path, "a") as f:
        f.write(line + "\n")


def soap_answer(action, arguments):
    body = "".join("<%s>%s</%s>" % (k, v, k) for k, v in arguments)
    return ('<?xml version="1.0"?>\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%sResponse xmlns:u="%s">%s</u:%sResponse></s:Body></s:Envelope>' % (action, SERVICE, body, action))


def make_handler(log_path):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, text, content_type="text/xml"):
            data = text.encode()
            self.send_response(200)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            self.answer(DESCRIPTION)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode(errors="replace")
            action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
            field = lambda name: (re.search(r"<%s>([^<]*)</%s>" % (name, name), body) or [None, ""])[1]
            if action == "GetStatusInfo":
                self.answer(soap_answer(action, [("NewConnectionStatus", "Connected"),
                                                 ("NewLastConnectionError", "ERROR_NONE"), ("NewUptime", "100")]))
            elif action == "GetExternalIPAddress":
                self.answer(soap_answer(action, [("NewExternalIPAddress", EXTERNAL)]))
            elif action == "AddPortMapping":
                record(log_path, "upnp add %s %s %s" % (field("NewProtocol"), field("NewExternalPort"),
                                                        field("NewLeaseDuration")))
                self.answer(soap_answer(action, []))
            elif action == "DeletePortMapping":
                record(log_path, "upnp delete %s %s" % (field("NewProtocol"), field("NewExternalPort")))
                self.answer(soap_answer(action, []))
            else:
                self.send_response(500)
                self.end_headers()
    return Handler


def ssdp(address, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", 1900))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    socket.inet_aton("239.255.255.250") + socket.inet_aton(address))
    while True:
        data, sender = sock.recvfrom(2048)
        text = data.decode(errors="replace")
        if not text.startswith("M-SEARCH"):
            continue
        st = (re.search(r"(?im)^ST:\s*(.+?)\s*$", text) or [None, ""])[1]
        if "InternetGatewayDevice" not in st and "WANIPConnection" not in st and st != "ssdp:all":
            continue
        reply = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\n"
                 "USN: uuid:6c0f2a1e-0000-4000-8000-000000000001::%s\r\nEXT:\r\nSERVER: lab/1 UPnP/1.1 gw/1\r\n"
                 "LOCATION: http://%s:%d/rootDesc.xml\r\n\r\n" % (st, st, address, port))
        sock.sendto(reply.encode(), sender)


def natpmp(address, log_path):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 5351))
    start = time.time()
    while True:
        data, sender = sock.recvfrom(64)
        epoch = int(time.time() - start)
        if len(data) >= 2 and data[0] == 0 and data[1] == 0:
            sock.sendto(struct.pack("!BBHI4s", 0, 128, 0, epoch, socket.inet_aton(EXTERNAL)), sender)
        elif len(data) >= 12 and data[0] == 0 and data[1] in (1, 2):
            _, op, _, inner, outer, lifetime = struct.unpack("!BBHHHI", data[:12])
            proto = "UDP" if op == 1 else "TCP"
            if lifetime == 0:
                record(log_path, "natpmp delete %s %d" % (proto, inner))
            else:
                record(log_path, "natpmp add %s %d %d" % (proto, outer, lifetime))
            sock.sendto(struct.pack("!BBHIHHI", 0, 128 + op, 0, epoch, inner, outer or inner, lifetime), sender)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--seconds", type=float, default=60)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer((args.address, 49000), make_handler(args.log))
    for target, extra in ((server.serve_forever, ()), (ssdp, (args.address, 49000)),
                          (natpmp, (args.address, args.log))):
        threading.Thread(target=target, args=extra, daemon=True).start()
    time.sleep(args.seconds)


if __name__ == "__main__":
    main()
