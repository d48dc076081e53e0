#!/usr/bin/env python3
"""A small protocol client for the screenshots: fetches the catalogue once, asks
for each path given after --refused (which the server turns away), then opens
each other file given, reads part of it and keeps the connection busy (a
silent client is dropped after a second) until it is killed."""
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


def transfer(path, fraction, reached):
    s = connect()
    size = int(request(s, b"OPEN", path).split()[0])
    goal = int(size * fraction)
    offset = 0
    while offset < goal:
        n = int(request(s, b"READ", b"%d,%d" % (offset, min(600000, goal - offset))).split()[0])
        read_exact(s, n)
        offset += n
    reached.release()
    while True:
        request(s, b"DBUG")
        time.sleep(0.3)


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

    # One thread per file, each read to a different point so the gauges differ.
    reached = threading.Semaphore(0)
    for i, path in enumerate(paths):
        fraction = (i + 1) / (len(paths) + 1)
        threading.Thread(target=transfer, args=(path, fraction, reached), daemon=True).start()
        time.sleep(0.05)  # panels stack in this order
    for _ in paths:
        reached.acquire()
    print("ready", flush=True)
    while True:
        time.sleep(1)


if __name__ == "__main__":
    main()
