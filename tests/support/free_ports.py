#!/usr/bin/env python3
"""Prints N distinct loopback ports that a server started next may bind.

A port taken with bind(("127.0.0.1", 0)) comes from the kernel's ephemeral
range, the same range every outgoing connection on the machine takes its
source port from; released and handed to a server that needs seconds to
start, it is often in use by then ("eaddrinuse"). These come from outside
that range, where only explicit binds land, and each was bound here a moment
ago. Another fixture picking at random may still pick the same port, rarely:
its starter retries on a fresh pick when the bind fails.

Usage: free_ports.py N
"""
import random
import socket
import sys


def ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999  # Linux's default


def candidates():
    low, high = ephemeral_range()
    ports = list(range(10000, max(10000, low))) + list(range(high + 1, 65536))
    random.SystemRandom().shuffle(ports)
    return ports


def main():
    wanted = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    held = []
    for port in candidates():
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            s.close()
            continue
        held.append(s)
        if len(held) == wanted:
            break
    if len(held) < wanted:
        sys.exit("free_ports.py: fewer than %d free ports outside the ephemeral range" % wanted)
    print(" ".join(str(s.getsockname()[1]) for s in held))


if __name__ == "__main__":
    main()
