#!/usr/bin/python3
"""The description/control port against clients that misbehave on purpose: bodies too big, bodies
that declare entities or hide them. Run by players_test.sh inside a private network namespace;
argv[1] is the upnp_harness executable."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from players_test import (EventSubscriber, Harness, control_url, discover_location, exchange,  # noqa: E402
                          rss_kib, soap_browse, soap_request)

MIB = 1 << 20


def chunked_request(url, body):
    parts = urllib.parse.urlsplit(url)
    head = (f"POST {parts.path} HTTP/1.1\r\nHost: {parts.netloc}\r\nContent-Type: text/xml\r\n"
            "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\n"
            "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n").encode()
    chunks = b"".join(b"%x\r\n" % len(body[i:i + 65536]) + body[i:i + 65536] + b"\r\n"
                      for i in range(0, len(body), 65536))
    return head + chunks + b"0\r\n\r\n"


def entity_browse(references):
    """A Browse whose ObjectID expands an internal entity of 100 KB `references` times."""
    browse = soap_browse("&big;" * references).decode()
    return (f'<?xml version="1.0"?><!DOCTYPE s:Envelope [<!ENTITY big "{"x" * 100_000}">]>'
            + browse.split("?>", 1)[1]).encode()


class ControlBodies(unittest.TestCase):
    """Bodies GUPnP's parser must never see get their status before it runs, and the port goes on
    answering Browse."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="reelhouse-hostile-")
        folder = os.path.join(cls.work, "films")
        os.makedirs(folder)
        open(os.path.join(folder, "a.mp4"), "wb").close()
        cls.harness = Harness(os.path.join(cls.work, "directories.cds"), [(folder + "/", "*.mp4")],
                              ["--port", "8500", "--description-port", "8501"])
        assert cls.harness.wait_for_log("UPnP/DLNA: serving"), cls.harness.log_text()
        cls.url = control_url(discover_location(cls.harness.udn))

    @classmethod
    def tearDownClass(cls):
        cls.harness.stop()
        cls.harness.log.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def status(self, request):
        return exchange(self.url, request)[0].split(" ", 2)[1]

    def test_refused_bodies_and_the_port_still_serves(self):
        padded = soap_browse("0").replace(b"<Filter>*", b"<Filter>*" + b" " * MIB)
        cases = [
            ("Content-Length over 1 MiB", soap_request(self.url, padded), "413"),
            ("chunked body over 1 MiB", chunked_request(self.url, padded), "413"),
            ("internal entity referenced 1,000 times", soap_request(self.url, entity_browse(1000)), "400"),
            ("UTF-16 envelope", soap_request(self.url, soap_browse("0").decode().encode("utf-16")), "400"),
            ("chunked entity", chunked_request(self.url, entity_browse(10)), "400"),
        ]
        before = rss_kib(self.harness.process.pid)
        for name, request, status in cases:
            with self.subTest(name):
                self.assertEqual(self.status(request), status)
                self.assertEqual(self.status(soap_request(self.url, soap_browse("0"))), "200")
        grown = rss_kib(self.harness.process.pid) - before
        self.assertLess(grown, 16 * 1024, f"refused bodies kept {grown} KiB")

    def test_refusals_are_logged_once_per_client_and_second(self):
        marker = ": 400, a document type declaration"
        logged = self.harness.log_text().count(marker)
        started = time.monotonic()
        for _ in range(30):
            self.assertEqual(self.status(soap_request(self.url, entity_browse(1))), "400")
        seconds = time.monotonic() - started
        lines = self.harness.log_text().count(marker) - logged
        self.assertGreaterEqual(lines, 1)
        self.assertLessEqual(lines, int(seconds) + 2, self.harness.log_text())


def open_clients(host, port, count, source, timeout=2.0):
    """Up to `count` connections to host:port from the local address `source`; those the
    listen queue took."""
    clients = []
    for _ in range(count):
        client = socket.socket()
        client.settimeout(timeout)
        client.bind((source, 0))
        try:
            client.connect((host, port))
            clients.append(client)
        except OSError:
            client.close()
    return clients


def closed_by_peer(client, seconds):
    """Whether the other end closes `client` within `seconds`."""
    client.settimeout(seconds)
    try:
        return client.recv(1) == b""
    except (socket.timeout, TimeoutError):
        return False
    except OSError:
        return True


class DescriptionPort(unittest.TestCase):
    """The port of the description, control and events holds the others' rules: the per-address
    cap, the idle deadline, and accepting again once descriptors free up."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="reelhouse-port-")
        folder = os.path.join(self.work, "films")
        os.makedirs(folder)
        open(os.path.join(folder, "a.mp4"), "wb").close()
        self.rows = [(folder + "/", "*.mp4")]
        self.harness = None

    def tearDown(self):
        if self.harness:
            self.harness.stop()
            self.harness.log.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def start(self, prefix=()):
        self.harness = Harness(os.path.join(self.work, "directories.cds"), self.rows,
                               ["--port", "8600", "--description-port", "8601"], prefix)
        assert self.harness.wait_for_log("UPnP/DLNA: serving"), self.harness.log_text()
        self.url = control_url(discover_location(self.harness.udn))
        self.host = urllib.parse.urlsplit(self.url).hostname

    def browse_status(self):
        return exchange(self.url, soap_request(self.url, soap_browse("0")))[0].split(" ", 2)[1]

    def test_one_address_holds_32_connections_and_silent_ones_go(self):
        self.start()
        clients = open_clients(self.host, 8601, 40, "127.0.0.9")
        try:
            self.assertEqual(len(clients), 40)
            started = time.monotonic()
            time.sleep(1)
            shut = [c for c in clients if closed_by_peer(c, 0.01)]
            self.assertEqual(len(shut), 8, "beyond 32 from one address")
            self.assertEqual(self.browse_status(), "200")  # another address is served meanwhile
            kept = [c for c in clients if c not in shut]
            kept[0].sendall(b"GET /")  # a head begun but never ended is no different
            self.assertTrue(all(closed_by_peer(c, 20) for c in kept))
            self.assertGreater(time.monotonic() - started, 13)
            self.assertIn("127.0.0.9: connection refused, 32 open from this address already", self.harness.log_text())
            self.assertIn("127.0.0.9: no whole request in 15 s, connection closed", self.harness.log_text())
        finally:
            for client in clients:
                client.close()
        self.assertEqual(self.browse_status(), "200")

    def test_each_reply_ends_its_connection(self):
        # libsoup 3.2 never frees a kept connection that its client closes (~2 KB each).
        self.start()
        before = rss_kib(self.harness.process.pid)
        for _ in range(3000):
            gena(self.host, 8601, "GET /description.xml HTTP/1.1\r\nHOST: x\r\n\r\n")
        with socket.create_connection((self.host, 8601), timeout=10) as client:
            client.sendall(b"GET /description.xml HTTP/1.1\r\nHOST: x\r\n\r\n")
            reply = b""
            while chunk := client.recv(65536):  # ends: the server closes
                reply += chunk
        self.assertIn(b"\r\nConnection: close\r\n", reply.split(b"\r\n\r\n", 1)[0] + b"\r\n")
        grown = rss_kib(self.harness.process.pid) - before
        self.assertLess(grown, 3 * 1024, f"3,000 connections closed by their clients kept {grown} KiB")

    def test_accepts_again_once_descriptors_free_up(self):
        self.start(prefix=("prlimit", "--nofile=160"))
        clients = []
        try:
            for source in range(10, 18):  # more connections than descriptors, 30 an address
                clients += open_clients(self.host, 8601, 30, f"127.0.0.{source}", timeout=0.5)
            self.assertTrue(self.harness.wait_for_log("stopped accepting connections", seconds=10),
                            self.harness.log_text())
        finally:
            for client in clients:
                client.close()
        deadline = time.monotonic() + 10
        status = None
        while status != "200" and time.monotonic() < deadline:
            try:
                status = self.browse_status()
            except OSError:
                time.sleep(0.2)
        self.assertEqual(status, "200", self.harness.log_text())


def gena(host, port, text, source="127.0.0.1"):
    """One GENA request from `source` on a connection of its own: the status and the SID."""
    with socket.socket() as client:
        client.settimeout(10)
        client.bind((source, 0))
        client.connect((host, port))
        client.sendall(text.encode())
        answer = client.recv(65536).decode("latin-1")
    sid = re.search(r"(?im)^SID: *(\S+)", answer)
    return answer.split(" ", 2)[1], sid.group(1) if sid else None


def dead_callback():
    """A callback URL on loopback that nothing listens on."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return f"<http://127.0.0.1:{probe.getsockname()[1]}/gone>"


class Subscriptions(unittest.TestCase):
    """GENA on the description port: headers checked, 32 subscriptions an address, a callback
    that fails costs its own subscription at once, and a well-behaved subscriber is served."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="reelhouse-gena-")
        cls.harness = Harness(os.path.join(cls.work, "directories.cds"), [],
                              ["--port", "8800", "--description-port", "8801"])
        assert cls.harness.wait_for_log("UPnP/DLNA: serving"), cls.harness.log_text()
        cls.url = control_url(discover_location(cls.harness.udn)).replace("/control/", "/event/")
        cls.host = urllib.parse.urlsplit(cls.url).hostname
        cls.path = urllib.parse.urlsplit(cls.url).path

    @classmethod
    def tearDownClass(cls):
        cls.harness.stop()
        cls.harness.log.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def request(self, method, headers, source="127.0.0.1"):
        lines = "".join(f"{name}: {value}\r\n" for name, value in headers.items())
        return gena(self.host, 8801, f"{method} {self.path} HTTP/1.1\r\nHOST: {self.host}:8801\r\n{lines}\r\n",
                    source)

    def subscribe(self, callback, source="127.0.0.1"):
        return self.request("SUBSCRIBE", {"CALLBACK": callback, "NT": "upnp:event", "TIMEOUT": "Second-300"}, source)

    def test_headers_are_checked(self):
        # A callback that takes the first NOTIFY and never answers keeps the subscription for 5 s.
        stalled = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(stalled.close)
        status, sid = self.subscribe(f"<http://127.0.0.1:{stalled.getsockname()[1]}/cb>")
        self.assertEqual(status, "200")
        unknown = "uuid:00000000-0000-4000-8000-000000000000"
        cases = [
            ("SUBSCRIBE without NT", "SUBSCRIBE", {"CALLBACK": "<http://127.0.0.1:9/>"}, "412"),
            ("SUBSCRIBE with a host name callback", "SUBSCRIBE", {"CALLBACK": "<http://x.example/>", "NT": "upnp:event"},
             "412"),
            ("SUBSCRIBE with a callback on another network", "SUBSCRIBE",
             {"CALLBACK": "<http://10.9.8.7/cb>", "NT": "upnp:event"}, "412"),
            ("SUBSCRIBE with SID and NT", "SUBSCRIBE", {"SID": sid, "NT": "upnp:event"}, "400"),
            ("renewal of an unknown SID", "SUBSCRIBE", {"SID": unknown}, "412"),
            ("renewal", "SUBSCRIBE", {"SID": sid, "TIMEOUT": "Second-60"}, "200"),
            ("UNSUBSCRIBE without SID", "UNSUBSCRIBE", {}, "412"),
            ("UNSUBSCRIBE with SID and CALLBACK", "UNSUBSCRIBE", {"SID": sid, "CALLBACK": "<http://127.0.0.1/>"},
             "400"),
            ("UNSUBSCRIBE of an unknown SID", "UNSUBSCRIBE", {"SID": unknown}, "412"),
            ("UNSUBSCRIBE", "UNSUBSCRIBE", {"SID": sid}, "200"),
            ("renewal once ended", "SUBSCRIBE", {"SID": sid}, "412"),
        ]
        for name, method, headers, status in cases:
            with self.subTest(name):
                self.assertEqual(self.request(method, headers)[0], status)

    def test_one_address_holds_32_and_failing_callbacks_are_dropped(self):
        stalled = socket.create_server(("127.0.0.1", 0), backlog=64)  # takes connections, never answers
        slow = f"<http://127.0.0.1:{stalled.getsockname()[1]}/slow>"
        with stalled, EventSubscriber(self.url) as live:  # from 127.0.0.1, answering its NOTIFYs
            self.assertEqual(live.next()["SEQ"], "0")
            statuses = [self.subscribe(slow, "127.0.0.30")[0] for _ in range(33)]
            self.assertEqual(statuses, ["200"] * 32 + ["503"])
            self.assertIn("UPnP 127.0.0.30 SUBSCRIBE /event/ContentDirectory: 503, "
                          "32 subscriptions from this address already", self.harness.log_text())
            self.assertEqual(self.subscribe(slow, "127.0.0.31")[0], "200")  # another address
            # The stalled ones go once their first NOTIFY has waited 5 s for an answer.
            self.assertTrue(self.harness.wait_for_log("UPnP 127.0.0.30 subscription uuid:"), self.harness.log_text())
            deadline = time.monotonic() + 10
            while self.subscribe(dead_callback(), "127.0.0.30")[0] != "200" and time.monotonic() < deadline:
                time.sleep(0.1)
            time.sleep(0.5)
            # One that is refused goes at its first NOTIFY: 40 in a row all find a place.
            statuses = []
            for _ in range(40):
                statuses.append(self.subscribe(dead_callback(), "127.0.0.30")[0])
                time.sleep(0.02)
            self.assertEqual(statuses, ["200"] * 40)
            # The well-behaved subscriber was served meanwhile, and its next event comes.
            with open(os.path.join(self.work, "x"), "wb"):
                pass
            self.harness.command(f"add {self.work}/ x", "rebuilt")
            self.assertEqual(live.next()["SEQ"], "1")


SEARCH = ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
          "ST: urn:schemas-upnp-org:device:MediaServer:1\r\n\r\n").encode()


def answers(source, seconds=2.0):
    """The replies a unicast search of the loopback server from `source` gets."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind((source, 0))
        probe.settimeout(0.2)
        probe.sendto(SEARCH, ("127.0.0.1", 1900))
        got = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                got.append(probe.recv(4096))
            except (socket.timeout, TimeoutError):
                pass
        return got


class Searches(unittest.TestCase):
    """SSDP answers only searches from the networks of the interface they reach."""

    def setUp(self):
        # An address outside loopback's network, on an interface of its own.
        subprocess.run(["ip", "link", "add", "outside0", "type", "veth", "peer", "name", "outside1"], check=True)
        subprocess.run(["ip", "addr", "add", "10.77.0.1/24", "dev", "outside0"], check=True)
        for link in ("outside0", "outside1"):
            subprocess.run(["ip", "link", "set", link, "up"], check=True)
        self.work = tempfile.mkdtemp(prefix="reelhouse-ssdp-")
        self.harness = Harness(os.path.join(self.work, "directories.cds"), [],
                               ["--port", "8700", "--description-port", "8701"])
        assert self.harness.wait_for_log("UPnP/DLNA: serving"), self.harness.log_text()

    def tearDown(self):
        self.harness.stop()
        self.harness.log.close()
        shutil.rmtree(self.work, ignore_errors=True)
        subprocess.run(["ip", "link", "del", "outside0"], check=False)

    def test_a_search_from_outside_the_network_gets_no_answer(self):
        self.assertTrue(answers("127.0.0.1"), "a search from loopback's own network")
        self.assertEqual(answers("10.77.0.1"), [])
        self.assertTrue(answers("127.0.0.5"), "the server still answers its own network")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
