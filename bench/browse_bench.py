#!/usr/bin/python3
"""Times ContentDirectory Browse against a UPnP media server, as a player sends it.

  browse_bench.py DESCRIPTION_URL FOLDER [--runs N] [--count N]
  browse_bench.py DESCRIPTION_URL FOLDER --url-of NAME
  browse_bench.py DESCRIPTION_URL FOLDER --search CRITERIA [--runs N] [--count N]

Finds the container titled FOLDER (searching down from the root; "id=ID"
names the container by its object id instead), then
sends Browse(BrowseDirectChildren, StartingIndex 0, RequestedCount COUNT, 0 for
all) RUNS times, each on a new connection, and prints one line:
  result returned=N total=N ttfb_ms=MEDIAN total_ms=MEDIAN bytes=N
With --search, sends Search(ContainerID, CRITERIA) instead of Browse, timed alike.
With --url-of, prints instead the path of the URL of the item titled NAME in
that container (players' URLs carry keys, not positions).
Talks to the address the description URL names; the benchmark gives only
loopback ones."""

import re
import socket
from xml.sax.saxutils import escape
import statistics
import sys
import time
import urllib.parse
import urllib.request
from xml.etree import ElementTree

DEVICE = "{urn:schemas-upnp-org:device-1-0}"
CDS = "urn:schemas-upnp-org:service:ContentDirectory:"  # any version; rygel offers 3
DIDL = "{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}"
DC = "{http://purl.org/dc/elements/1.1/}"


def control_url(description_url):
    """The ContentDirectory's control URL and service type."""
    root = ElementTree.fromstring(urllib.request.urlopen(description_url, timeout=10).read())
    base = root.findtext(DEVICE + "URLBase") or description_url
    for service in root.iter(DEVICE + "service"):
        service_type = service.findtext(DEVICE + "serviceType").strip()
        if service_type.startswith(CDS):
            return urllib.parse.urljoin(base, service.findtext(DEVICE + "controlURL").strip()), service_type
    raise SystemExit(f"browse_bench: no ContentDirectory in {description_url}")


def dechunk(body):
    out, rest = b"", body
    while rest:
        line, rest = rest.split(b"\r\n", 1)
        size = int(line.split(b";")[0], 16)
        if size == 0:
            break
        out, rest = out + rest[:size], rest[size + 2:]
    return out


def envelope(service_type, object_id, count=0, search=None, start=0, sort=""):
    """The SOAP body of a Browse (or Search, with criteria) as players send it."""
    if search is None:
        action = "Browse"
        arguments = (f'<ObjectID>{object_id}</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>')
    else:
        action = "Search"
        arguments = f'<ContainerID>{object_id}</ContainerID><SearchCriteria>{escape(search)}</SearchCriteria>'
    return action, ('<?xml version="1.0" encoding="utf-8"?>'
                    '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                    's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                    f'<u:{action} xmlns:u="{service_type}">{arguments}<Filter>*</Filter>'
                    f'<StartingIndex>{start}</StartingIndex><RequestedCount>{count}</RequestedCount>'
                    f'<SortCriteria>{escape(sort)}</SortCriteria></u:{action}></s:Body></s:Envelope>').encode()


def post(control, action, body):
    """The whole HTTP request of one control action, closing its connection after the reply."""
    url, service_type = control
    parts = urllib.parse.urlsplit(url)
    return (f"POST {parts.path or '/'} HTTP/1.1\r\nHost: {parts.netloc}\r\n"
            'Content-Type: text/xml; charset="utf-8"\r\n'
            f'SOAPACTION: "{service_type}#{action}"\r\nContent-Length: {len(body)}\r\n'
            "User-Agent: reelhouse-browse-bench\r\nConnection: close\r\n\r\n").encode() + body


def browse(control, object_id, count=0, search=None, start=0):
    """One Browse (or Search, with criteria) on a new connection, from item `start` on: (result DIDL,
    numbers, seconds to first byte, seconds in all, bytes)."""
    parts = urllib.parse.urlsplit(control[0])
    action, body = envelope(control[1], object_id, count, search, start)
    request = post(control, action, body)
    with socket.create_connection((parts.hostname, parts.port or 80), timeout=60) as connection:
        began = time.perf_counter()
        connection.sendall(request)
        first = connection.recv(1 << 20)
        ttfb = time.perf_counter() - began
        chunks = [first]
        while True:
            data = connection.recv(1 << 20)
            if not data:
                break
            chunks.append(data)
        total = time.perf_counter() - began
    raw = b"".join(chunks)
    head, payload = raw.split(b"\r\n\r\n", 1)
    if re.search(rb"(?im)^transfer-encoding: *chunked", head):
        payload = dechunk(payload)
    if not head.startswith(b"HTTP/1.1 200") and not head.startswith(b"HTTP/1.0 200"):
        status = head.split(b"\r\n")[0].decode("latin-1")
        raise SystemExit(f"browse_bench: {action} {object_id}: {status}")
    answer = ElementTree.fromstring(payload)
    numbers = {name: int(answer.findtext(f".//{name}") or 0) for name in ("NumberReturned", "TotalMatches")}
    return answer.findtext(".//Result") or "", numbers, ttfb, total, len(raw)


def find_container(url, title, depth=4):
    frontier = ["0"]
    for _ in range(depth):
        next_frontier = []
        for object_id in frontier:
            didl = ElementTree.fromstring(browse(url, object_id)[0])
            for container in didl.iter(DIDL + "container"):
                if container.findtext(DC + "title") == title:
                    return container.get("id")
                next_frontier.append(container.get("id"))
        frontier = next_frontier
    raise SystemExit(f"browse_bench: no container titled {title}")


def main():
    args = sys.argv[1:]
    runs, count = 5, 0
    if "--runs" in args:
        i = args.index("--runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    if "--count" in args:
        i = args.index("--count")
        count = int(args[i + 1])
        del args[i:i + 2]
    url_of = None
    if "--url-of" in args:
        i = args.index("--url-of")
        url_of = args[i + 1]
        del args[i:i + 2]
    search = None
    if "--search" in args:
        i = args.index("--search")
        search = args[i + 1]
        del args[i:i + 2]
    description, title = args
    url = control_url(description)
    container = title[3:] if title.startswith("id=") else find_container(url, title)
    if url_of is not None:
        for item in ElementTree.fromstring(browse(url, container)[0]).iter(DIDL + "item"):
            if item.findtext(DC + "title") == url_of:
                print(urllib.parse.urlsplit(item.findtext(DIDL + "res")).path)
                return
        raise SystemExit(f"browse_bench: no item titled {url_of} in {title}")
    browse(url, container, count, search)  # warm-up
    samples = [browse(url, container, count, search) for _ in range(runs)]
    print(f"result returned={samples[-1][1]['NumberReturned']} total={samples[-1][1]['TotalMatches']} "
          f"ttfb_ms={statistics.median(s[2] for s in samples) * 1000:.1f} "
          f"total_ms={statistics.median(s[3] for s in samples) * 1000:.1f} bytes={samples[-1][4]}")


if __name__ == "__main__":
    main()
