#!/usr/bin/python3
"""The description/control port against clients that misbehave on purpose: bodies too big, bodies
that declare entities or hide them. Run by players_test.sh inside a private network namespace;
argv[1] is the upnp_harness executable."""

import os
import shutil
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from players_test import (Harness, control_url, discover_location, exchange, rss_kib,  # noqa: E402
                          soap_browse, soap_request)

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


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
