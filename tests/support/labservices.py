#!/usr/bin/env python3
"""Small network services for the namespace lab, one per process:

  tls  ADDR PORT CERT KEY        a TLS web site (threaded: many handshakes at once)
  http ADDR PORT DIR             plain HTTP: GET /ip answers the peer's address,
                                 GET /<file> serves DIR/<file>, PUT /sink
                                 answers the sha256 and size of the body
  dns  ADDR LOG NAME=IP...       a DNS server over UDP and TCP that answers A
                                 questions for the given names, and TXT
                                 questions for NAME=txt:TEXT (NXDOMAIN for
                                 other names, an empty answer for other
                                 types), and writes every question to LOG
  udp  ADDR PORT LOG             writes the port and size of every datagram to LOG
  query SERVER NAME              asks SERVER (an address) over UDP for the A
                                 records of NAME and prints them, one a line
                                 ("NXDOMAIN" or "timeout" otherwise)
  send ADDR PORT SIZE            sends one datagram of SIZE bytes

Each service prints "ready" on standard output once it listens.
"""
import hashlib
import http.server
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading


class Quiet(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass


def tls(addr, port, cert, key):
    class Site(Quiet):
        def do_GET(self):
            body = b"cover site\n"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    srv = http.server.ThreadingHTTPServer((addr, int(port)), Site)
    srv.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)

    # The handshake runs in the connection's own thread, not in the accept loop.
    orig = srv.finish_request

    def finish(request, client):
        try:
            request.do_handshake()
        except (ssl.SSLError, OSError):
            return
        orig(request, client)

    srv.finish_request = finish
    return srv


def web(addr, port, folder):
    class Files(Quiet):
        def do_GET(self):
            if self.path == "/ip":
                body = (self.client_address[0] + "\n").encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            path = os.path.join(folder, os.path.basename(self.path))
            if not os.path.isfile(path):
                self.send_error(404)
                return
            size = os.path.getsize(path)
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            with open(path, "rb") as f:
                while True:
                    chunk = f.read(1 << 20)
                    if not chunk:
                        break
                    self.wfile.write(chunk)

        def do_PUT(self):
            left = int(self.headers.get("Content-Length", "0"))
            h, n = hashlib.sha256(), 0
            while left > 0:
                chunk = self.rfile.read(min(left, 1 << 20))
                if not chunk:
                    break
                h.update(chunk)
                n += len(chunk)
                left -= len(chunk)
            body = ("%s %d\n" % (h.hexdigest(), n)).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    srv = http.server.ThreadingHTTPServer((addr, int(port)), Files)
    srv.daemon_threads = True
    return srv


def dns_answer(query, names, log):
    if len(query) < 12:
        return None
    qid, flags, qd = struct.unpack("!HHH", query[:6])
    if qd != 1:
        return None
    pos, labels = 12, []
    while pos < len(query) and query[pos] != 0:
        n = query[pos]
        labels.append(query[pos + 1:pos + 1 + n].decode("ascii", "replace"))
        pos += 1 + n
    pos += 1
    if pos + 4 > len(query):
        return None
    qtype = struct.unpack("!H", query[pos:pos + 2])[0]
    question = query[12:pos + 4]
    name = ".".join(labels).lower()
    with open(log, "a") as f:
        f.write("%s %d\n" % (name, qtype))
    rd = flags & 0x0100
    if name not in names:
        return struct.pack("!HHHHHH", qid, 0x8183 | rd, 1, 0, 0, 0) + question
    value = names[name]
    if value.startswith("txt:") and qtype == 16:
        text = value[4:].encode()
        rr = b"\xc0\x0c" + struct.pack("!HHIH", 16, 1, 60, len(text) + 1) + bytes([len(text)]) + text
        return struct.pack("!HHHHHH", qid, 0x8180 | rd, 1, 1, 0, 0) + question + rr
    if qtype != 1 or value.startswith("txt:"):
        return struct.pack("!HHHHHH", qid, 0x8180 | rd, 1, 0, 0, 0) + question
    rr = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(value)
    return struct.pack("!HHHHHH", qid, 0x8180 | rd, 1, 1, 0, 0) + question + rr


def dns(addr, log, pairs):
    names = {}
    for p in pairs:
        k, v = p.split("=", 1)
        names[k.lower().rstrip(".")] = v
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((addr, 53))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((addr, 53))
    tcp.listen(16)

    def serve_udp():
        while True:
            q, peer = udp.recvfrom(4096)
            a = dns_answer(q, names, log)
            if a:
                udp.sendto(a, peer)

    def serve_conn(c):
        with c:
            while True:
                head = c.recv(2)
                if len(head) < 2:
                    return
                n = struct.unpack("!H", head)[0]
                q = b""
                while len(q) < n:
                    part = c.recv(n - len(q))
                    if not part:
                        return
                    q += part
                a = dns_answer(q, names, log)
                if not a:
                    return
                c.sendall(struct.pack("!H", len(a)) + a)

    def serve_tcp():
        while True:
            c, _ = tcp.accept()
            threading.Thread(target=serve_conn, args=(c,), daemon=True).start()

    threading.Thread(target=serve_tcp, daemon=True).start()
    return serve_udp


def udp_sink(addr, port, log):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, int(port)))

    def serve():
        while True:
            data, peer = s.recvfrom(65536)
            with open(log, "a") as f:
                f.write("%s %d\n" % (port, len(data)))

    return serve


def query(server, name):
    qid = 0x5151
    q = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    q += b"\x00" + struct.pack("!HH", 1, 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(3)
    s.sendto(q, (server, 53))
    try:
        a, _ = s.recvfrom(4096)
    except socket.timeout:
        print("timeout")
        return
    if a[3] & 0x0F == 3:
        print("NXDOMAIN")
        return
    an = struct.unpack("!H", a[6:8])[0]
    pos = len(q)
    for _ in range(an):
        if a[pos] & 0xC0 == 0xC0:
            pos += 2
        else:
            while a[pos] != 0:
                pos += 1 + a[pos]
            pos += 1
        rtype, _, _, rdlen = struct.unpack("!HHIH", a[pos:pos + 10])
        pos += 10
        if rtype == 1 and rdlen == 4:
            print(socket.inet_ntoa(a[pos:pos + 4]))
        pos += rdlen


def main():
    kind, args = sys.argv[1], sys.argv[2:]
    if kind == "query":
        query(*args)
        return
    if kind == "send":
        socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"u" * int(args[2]), (args[0], int(args[1])))
        return
    if kind == "tls":
        loop = tls(*args).serve_forever
    elif kind == "http":
        loop = web(*args).serve_forever
    elif kind == "dns":
        loop = dns(args[0], args[1], args[2:])
    elif kind == "udp":
        loop = udp_sink(*args)
    else:
        sys.exit("unknown service " + kind)
    print("ready", flush=True)
    loop()


if __name__ == "__main__":
    main()
