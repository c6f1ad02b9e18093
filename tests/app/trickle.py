#!/usr/bin/env python3
"""Holds many connections to a local HTTP server without a token: each sends
the head of a request one byte at a time and never finishes it; a connection
the server closes is replaced by a new one.

    trickle.py <port> <connections> <seconds between bytes>

Prints "open <n>" once the connections are made, then every round
"round opened=<all connections made> closed=<closed by the server>".
"""
import resource
import socket
import sys
import time

port, count, pause = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
head = (f"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Pad: " + "a" * 100000).encode()
opened = closed = 0


def dial():
    global opened
    s = socket.socket()
    s.settimeout(0.2)
    try:
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        return None
    s.setblocking(False)
    opened += 1
    return [s, 0]


def gone(c):
    """True when the server has closed the connection."""
    try:
        return c[0].recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


conns = []
deadline = time.monotonic() + 60
while len(conns) < count and time.monotonic() < deadline:
    c = dial()
    if c:
        conns.append(c)
print(f"open {len(conns)}", flush=True)

while True:
    for i, c in enumerate(conns):
        if c is not None and not gone(c):
            try:
                c[0].send(head[c[1]:c[1] + 1])
                c[1] += 1
                continue
            except BlockingIOError:
                continue
            except OSError:
                pass
        if c is not None:
            closed += 1
            c[0].close()
        conns[i] = dial()
    print(f"round opened={opened} closed={closed}", flush=True)
    time.sleep(pause)
