#!/usr/bin/env python3
"""A small protocol client for the screenshots: fetches the catalogue once, asks
for each path given after --refused (which the server turns away), then opens
each other file given and reads it the way a player would (straight through;
the index at the end first; jumping about), so the panels' seek maps differ,
and keeps reading slowly, so their rates show, until it is killed."""
import socket
import sys
import threading
import time

PORT = 1400


def connect():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
    s.sendall(b"screenshot client\n")
    read_exact(s, 13)
    return s


def read_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise ConnectionError("server closed")
        data += chunk
    return data


def request(s, command, parameter=None):
    s.sendall(command if parameter is None else command + b" " + parameter)
    status = read_exact(s, 32).rstrip(b" ")
    return status


def read_range(s, first, end):
    offset = first
    while offset < end:
        n = int(request(s, b"READ", b"%d,%d" % (offset, min(600000, end - offset))).split()[0])
        read_exact(s, n)
        if n == 0:
            break
        offset += n
    return offset


# Each pattern: the parts of the file read first, as fractions of its size.
PATTERNS = [
    [(0.0, 0.25)],                                        # straight through
    [(0.995, 1.0), (0.0, 0.5)],                           # the index at the end, then from the start
    [(0.0, 0.08), (0.42, 0.5), (0.2, 0.27), (0.7, 0.75)],  # a viewer jumping about
]


def transfer(path, pattern, reached):
    s = connect()
    size = int(request(s, b"OPEN", path).split()[0])
    offset = 0
    for first, end in pattern:
        offset = read_range(s, int(size * first), int(size * end))
    reached.release()
    # On at a steady pace, slower for a small file so that it lasts; a client
    # silent for a second is dropped, so one at the end still asks something.
    step = max(4096, min(262144, size // 2000))
    while True:
        if offset < size:
            offset = read_range(s, offset, min(size, offset + step))
        else:
            request(s, b"DBUG")
        time.sleep(0.1)


def main():
    args = sys.argv[1:]
    refused = []
    while len(args) >= 2 and args[0] == "--refused":
        refused.append(args[1].encode())
        args = args[2:]
    paths = [p.encode() for p in args]
    cat = connect()
    length = int(request(cat, b"*CAT").split()[0])
    read_exact(cat, length)
    cat.close()

    for path in refused:
        s = connect()
        status = request(s, b"OPEN", path)
        if not status.startswith(b"-1 "):
            sys.exit("expected %r to be refused, got %r" % (path, status))
        s.close()

    # One thread per file, each read its own way so the gauges and maps differ.
    reached = threading.Semaphore(0)
    for i, path in enumerate(paths):
        pattern = PATTERNS[i % len(PATTERNS)]
        threading.Thread(target=transfer, args=(path, pattern, reached), daemon=True).start()
        time.sleep(0.05)  # panels stack in this order
    for _ in paths:
        reached.acquire()
    print("ready", flush=True)
    while True:
        time.sleep(1)


if __name__ == "__main__":
    main()
