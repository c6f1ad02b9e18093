#!/usr/bin/env python3
"""Holds many connections to a local HTTP server without a token: each sends
the head of a request one byte at a time and never finishes it. Every round
the missing connections (never made, failed, or closed by the server) are
made for at most half a round, one after the other, those never tried first,
each sending its first byte at once; then every open connection sends its
next byte.

    trickle.py <port> <connections> <seconds between rounds>

Prints after every round "round <n> tried=<connections tried at least once>
open=<connections open> closed=<closed by the server, in all>".
"""
import resource
import socket
import sys
import time

port, count, pause = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
head = (f"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Pad: " + "a" * 100000).encode()


def dial():
    s = socket.socket()
    s.settimeout(0.1)
    try:
        s.connect(("127.0.0.1", port))
        s.send(head[:1])
    except OSError:
        s.close()
        return None
    s.setblocking(False)
    return [s, 1]  # the socket and the bytes of the head it has sent


def gone(c):
    """True when the server has closed the connection."""
    try:
        return c[0].recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


conns = [None] * count
tried = [False] * count
closed = 0
n = 0
while True:
    n += 1
    start = time.monotonic()
    # Those never tried first.
    for i in sorted((i for i in range(count) if conns[i] is None), key=lambda i: tried[i]):
        if time.monotonic() - start >= pause / 2:
            break
        conns[i] = dial()
        tried[i] = True
    for i, c in enumerate(conns):
        if c is None:
            continue
        if not gone(c):
            try:
                c[0].send(head[c[1]:c[1] + 1])
                c[1] += 1
                continue
            except BlockingIOError:
                continue
            except OSError:
                pass
        closed += 1
        c[0].close()
        conns[i] = None
    held = sum(1 for c in conns if c is not None)
    print(f"round {n} tried={sum(tried)} open={held} closed={closed}", flush=True)
    time.sleep(max(0.0, pause - (time.monotonic() - start)))
