#!/usr/bin/python3
"""Times ContentDirectory Browse and Search against a UPnP media server, as a player sends them.

  browse_bench.py DESCRIPTION_URL FOLDER [--runs N] [--count N] [--all] [--gzip] [--budget S]
  browse_bench.py DESCRIPTION_URL FOLDER --search CRITERIA [same options]
  browse_bench.py DESCRIPTION_URL FOLDER --url-of NAME

FOLDER names the container: its title, found by searching down from the root;
"id=ID" its object id; "path=A/B/C" the titles of the containers on the way
down from the root (only those are browsed on the way).

Sends Browse(BrowseDirectChildren, StartingIndex 0, RequestedCount COUNT, 0
for as many as the server gives) RUNS times after a warm-up, each request on a
new connection, and prints one line of medians:
  result returned=N total=N requests=N ttfb_ms=MS total_ms=MS bytes=N gzip=yes|no
With --all, each run goes on from where the last answer ended until it holds
every one of TotalMatches (a server may give fewer than asked): returned is the
items collected, requests the Browses it took, ttfb_ms the first answer's first
byte, total_ms the time of all its requests together, bytes all their bytes.
With --gzip the requests carry Accept-Encoding: gzip (gzip=yes when the server
compressed its answers). With --search, sends Search(ContainerID, CRITERIA)
instead of Browse, timed alike. --budget S stops sampling once the samples
took S seconds (at least one is kept; a warm-up longer than S is the sample).
With --url-of, prints instead the path of the URL of the item titled NAME in
that container (players' URLs carry keys, not positions).
Talks to the address the description URL names."""

import gzip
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
    out, rest = [], body
    while rest:
        line, rest = rest.split(b"\r\n", 1)
        size = int(line.split(b";")[0], 16)
        if size == 0:
            break
        out.append(rest[:size])
        rest = rest[size + 2:]
    return b"".join(out)


class Answer:
    def __init__(self, didl, numbers, ttfb, total, size, gzipped):
        self.didl, self.numbers, self.ttfb, self.total, self.size, self.gzipped = \
            didl, numbers, ttfb, total, size, gzipped


def envelope(service_type, object_id, start=0, count=0, search=None, sort=""):
    """The SOAP body of a Browse (or Search, with criteria) as players send it: (action, body)."""
    if search is None:
        action = "Browse"
        arguments = (f'<ObjectID>{escape(object_id)}</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>')
    else:
        action = "Search"
        arguments = f'<ContainerID>{escape(object_id)}</ContainerID><SearchCriteria>{escape(search)}</SearchCriteria>'
    return action, ('<?xml version="1.0" encoding="utf-8"?>'
                    '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                    's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                    f'<u:{action} xmlns:u="{service_type}">{arguments}<Filter>*</Filter>'
                    f'<StartingIndex>{start}</StartingIndex><RequestedCount>{count}</RequestedCount>'
                    f'<SortCriteria>{escape(sort)}</SortCriteria></u:{action}></s:Body></s:Envelope>').encode()


def post(control, action, body, accept_gzip=False):
    """The whole HTTP request of one control action, closing its connection after the reply."""
    url, service_type = control
    parts = urllib.parse.urlsplit(url)
    encoding = "Accept-Encoding: gzip\r\n" if accept_gzip else ""
    return (f"POST {parts.path or '/'} HTTP/1.1\r\nHost: {parts.netloc}\r\n"
            'Content-Type: text/xml; charset="utf-8"\r\n'
            f'SOAPACTION: "{service_type}#{action}"\r\nContent-Length: {len(body)}\r\n'
            f"User-Agent: reelhouse-browse-bench\r\n{encoding}Connection: close\r\n\r\n").encode() + body


def browse(control, object_id, start=0, count=0, search=None, accept_gzip=False):
    """One Browse (or Search, with criteria) on a new connection."""
    url = control[0]
    parts = urllib.parse.urlsplit(url)
    action, body = envelope(control[1], object_id, start, count, search)
    request = post(control, action, body, accept_gzip)
    with socket.create_connection((parts.hostname, parts.port or 80), timeout=600) as connection:
        start_time = time.perf_counter()
        connection.sendall(request)
        first = connection.recv(1 << 20)
        ttfb = time.perf_counter() - start_time
        chunks = [first]
        while True:
            data = connection.recv(1 << 20)
            if not data:
                break
            chunks.append(data)
        total = time.perf_counter() - start_time
    raw = b"".join(chunks)
    head, payload = raw.split(b"\r\n\r\n", 1)
    if not head.startswith(b"HTTP/1.1 200") and not head.startswith(b"HTTP/1.0 200"):
        status = head.split(b"\r\n")[0].decode("latin-1")
        raise SystemExit(f"browse_bench: {action} {object_id} at {url}: {status}")
    if re.search(rb"(?im)^transfer-encoding: *chunked", head):
        payload = dechunk(payload)
    gzipped = bool(re.search(rb"(?im)^content-encoding: *gzip", head))
    if gzipped:
        payload = gzip.decompress(payload)
    reply = ElementTree.fromstring(payload)
    numbers = {name: int(reply.findtext(f".//{name}") or 0) for name in ("NumberReturned", "TotalMatches")}
    return Answer(reply.findtext(".//Result") or "", numbers, ttfb, total, len(raw), gzipped)


def collect(control, object_id, count, search, accept_gzip, every):
    """One run: a single request, or (every) requests from where the last ended until all are in."""
    answer = browse(control, object_id, 0, count, search, accept_gzip)
    run = {"returned": answer.numbers["NumberReturned"], "total": answer.numbers["TotalMatches"], "requests": 1,
           "ttfb": answer.ttfb, "seconds": answer.total, "bytes": answer.size, "gzipped": answer.gzipped}
    while every and answer.numbers["NumberReturned"] > 0 and run["returned"] < run["total"]:
        answer = browse(control, object_id, run["returned"], count, search, accept_gzip)
        run["returned"] += answer.numbers["NumberReturned"]
        run["requests"] += 1
        run["seconds"] += answer.total
        run["bytes"] += answer.size
    return run


def children(control, object_id):
    return ElementTree.fromstring(browse(control, object_id).didl).iter(DIDL + "container")


def find_container(control, title, depth=4):
    frontier = ["0"]
    for _ in range(depth):
        next_frontier = []
        for object_id in frontier:
            for container in children(control, object_id):
                if container.findtext(DC + "title") == title:
                    return container.get("id")
                next_frontier.append(container.get("id"))
        frontier = next_frontier
    raise SystemExit(f"browse_bench: no container titled {title}")


def follow_path(control, titles):
    object_id = "0"
    for title in titles:
        found = [c.get("id") for c in children(control, object_id) if c.findtext(DC + "title") == title]
        if not found:
            raise SystemExit(f"browse_bench: no container titled {title} in {object_id}")
        object_id = found[0]
    return object_id


def option(args, name, default=None, flag=False):
    """Takes every NAME [VALUE] out of args; the last one given counts."""
    value = default
    while name in args:
        i = args.index(name)
        if flag:
            del args[i]
            value = True
        else:
            value = args[i + 1]
            del args[i:i + 2]
    return value


def main():
    args = sys.argv[1:]
    runs = int(option(args, "--runs", 5))
    count = int(option(args, "--count", 0))
    budget = float(option(args, "--budget", 0))
    url_of = option(args, "--url-of")
    search = option(args, "--search")
    every = option(args, "--all", False, flag=True)
    accept_gzip = option(args, "--gzip", False, flag=True)
    description, folder = args
    control = control_url(description)
    if folder.startswith("id="):
        container = folder[3:]
    elif folder.startswith("path="):
        container = follow_path(control, folder[5:].split("/"))
    else:
        container = find_container(control, folder)
    if url_of is not None:
        for item in ElementTree.fromstring(browse(control, container).didl).iter(DIDL + "item"):
            if item.findtext(DC + "title") == url_of:
                print(urllib.parse.urlsplit(item.findtext(DIDL + "res")).path)
                return
        raise SystemExit(f"browse_bench: no item titled {url_of} in {folder}")
    warm_up = collect(control, container, count, search, accept_gzip, every)
    samples = []
    if budget and warm_up["seconds"] > budget:
        samples = [warm_up]
    spent = 0.0
    while len(samples) < runs and not (budget and samples and spent > budget):
        samples.append(collect(control, container, count, search, accept_gzip, every))
        spent += samples[-1]["seconds"]
    last = samples[-1]
    print(f"result returned={last['returned']} total={last['total']} requests={last['requests']} "
          f"ttfb_ms={statistics.median(s['ttfb'] for s in samples) * 1000:.1f} "
          f"total_ms={statistics.median(s['seconds'] for s in samples) * 1000:.1f} bytes={last['bytes']} "
          f"gzip={'yes' if last['gzipped'] else 'no'} samples={len(samples)}")


if __name__ == "__main__":
    main()
