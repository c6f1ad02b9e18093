#!/usr/bin/env python3
"""Sends the leak probes of one sender: each probe line of the plan is one of

    tcp  <address> <port>   a TCP connection (IPv4 or IPv6)
    udp  <address> <port>   two datagrams
    dns  <address> <name>   an A question over UDP to port 53

Every probe gets at most a second; what fails (refused, unreachable,
not permitted, no answer) is just the next one's turn. Whether a probe left in
the clear is for the captures to say, not for this program.

    leak_sender.py serve <plan file>   sends the plan for each line "go" read
                                       from standard input and answers "done"
    leak_sender.py once <plan file>    sends it once, then writes
                                       <plan file>.done
"""
import socket
import struct
import sys


def dns_question(name):
    q = struct.pack(">HHHHHH", 0x5151, 0x0100, 1, 0, 0, 0)
    for label in name.strip(".").split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\0" + struct.pack(">HH", 1, 1)


def family(addr):
    return socket.AF_INET6 if ":" in addr else socket.AF_INET


def probe(kind, addr, what):
    try:
        if kind == "tcp":
            s = socket.socket(family(addr), socket.SOCK_STREAM)
            s.settimeout(1.0)
            try:
                s.connect((addr, int(what)))
            finally:
                s.close()
        elif kind == "udp":
            s = socket.socket(family(addr), socket.SOCK_DGRAM)
            try:
                for _ in range(2):
                    s.sendto(b"quarn leak probe", (addr, int(what)))
            finally:
                s.close()
        elif kind == "dns":
            s = socket.socket(family(addr), socket.SOCK_DGRAM)
            s.settimeout(0.5)
            try:
                s.sendto(dns_question(what), (addr, 53))
                s.recv(512)
            finally:
                s.close()
    except OSError:
        pass


def send(plan_file):
    with open(plan_file) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3:
                probe(*parts)


def main():
    mode, plan_file = sys.argv[1], sys.argv[2]
    if mode == "once":
        send(plan_file)
        with open(plan_file + ".done", "w") as f:
            f.write("done\n")
        return
    for line in sys.stdin:
        if line.strip() == "go":
            send(plan_file)
            sys.stdout.write("done\n")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
