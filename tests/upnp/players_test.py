#!/usr/bin/python3
"""The UPnP/DLNA service against players nobody here wrote: gssdp-discover,
GUPnP's own control point and DIDL-Lite parser (this process, the service being
another), ffprobe, curl and headless Chromium. Run by players_test.sh inside a
private network namespace; argv[1] is the upnp_harness executable."""

import gi

gi.require_version("GLib", "2.0")
gi.require_version("GSSDP", "1.6")
gi.require_version("GUPnP", "1.6")
gi.require_version("GUPnPAV", "1.0")
from gi.repository import GLib, GObject, GSSDP, GUPnP, GUPnPAV  # noqa: E402

import gzip  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import socket  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402
import urllib.parse  # noqa: E402
import urllib.request  # noqa: E402
from xml.etree import ElementTree  # noqa: E402

HARNESS = sys.argv[1] if len(sys.argv) > 1 else "upnp_harness"
MEDIA_SERVER = "urn:schemas-upnp-org:device:MediaServer:1"
CONTENT_DIRECTORY = "urn:schemas-upnp-org:service:ContentDirectory:1"
BROWSE_IN = ["ObjectID", "BrowseFlag", "Filter", "StartingIndex", "RequestedCount", "SortCriteria"]
BROWSE_OUT = ["Result", "NumberReturned", "TotalMatches", "UpdateID"]
SEARCH_IN = ["ContainerID", "SearchCriteria", "Filter", "StartingIndex", "RequestedCount", "SortCriteria"]
BROWSE_TYPES = [GObject.TYPE_STRING, GObject.TYPE_UINT, GObject.TYPE_UINT, GObject.TYPE_UINT]
DIGITS = bytes(ord("0") + i % 10 for i in range(1000))
SUBRIP = b"1\n00:00:00,500 --> 00:00:02,000\nA caption\n"


def run(args, timeout=60, check=True):
    return subprocess.run(args, capture_output=True, timeout=timeout, check=check)


def iterate_until(predicate, seconds=10.0):
    """Runs the default GLib main context until predicate() holds or time is up."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while not predicate() and time.monotonic() < deadline:
        context.iteration(False) or time.sleep(0.01)
    return predicate()


class Harness:
    """The service alone, with rows given on its command line and more added over stdin."""

    def __init__(self, store, rows, extra=(), prefix=()):
        args = [*prefix, HARNESS, "--store", store, *extra]
        for directory, mask in rows:
            args += [directory, mask]
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
                                        text=True)
        ready = self.process.stdout.readline().split()
        assert ready and ready[0] == "ready", f"the harness did not start: {self.log_text()}"
        fields = dict(word.split("=", 1) for word in ready[1:])
        self.http_port = int(fields["http-port"])
        self.description_port = int(fields["description-port"])
        self.udn = fields["udn"]
        self.art = fields.get("art") == "yes"

    def command(self, line, answer):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        got = self.process.stdout.readline().strip()
        assert got == answer, f"{line!r} answered {got!r}"

    def stop(self):
        if self.process.poll() is None:
            self.command("quit", "stopped")
            self.process.wait(timeout=20)
        self.process.stdin.close()
        self.process.stdout.close()

    def log_text(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def wait_for_log(self, text, seconds=15.0):
        """True once the log holds text (a bounded poll)."""
        deadline = time.monotonic() + seconds
        while text not in self.log_text():
            if time.monotonic() > deadline or self.process.poll() is not None:
                return False
            time.sleep(0.05)
        return True


def control_point_context():
    """A GUPnP context on loopback for a control point. Given port 0, GUPnP serves its
    callbacks on the port number its SSDP socket got for UDP, which may be taken in TCP
    (on a busy machine it was): so a port free in TCP a moment ago, and another if that
    one went meanwhile."""
    for attempt in range(5):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        try:
            return GUPnP.Context.new_full("lo", None, port, GSSDP.UDAVersion.VERSION_1_0)
        except GLib.Error:
            if attempt == 4:
                raise


def find_device(udn):
    """GUPnP's control point on loopback, once it has found the device `udn`: (context, control point, device)."""
    context = control_point_context()
    control_point = GUPnP.ControlPoint.new(context, MEDIA_SERVER)
    found = []
    control_point.connect("device-proxy-available",
                          lambda _, device: found.append(device) if device.get_udn() == udn else None)
    control_point.set_active(True)
    assert iterate_until(lambda: found), "GUPnP's control point never found the device"
    return context, control_point, found[0]


def discover_location(udn, seconds=3):
    """The description URL gssdp-discover reads from the device's announcement, or None."""
    out = run(["gssdp-discover", "-i", "lo", "-n", str(seconds), "-t", MEDIA_SERVER]).stdout.decode()
    match = re.search(rf"USN:      {re.escape(udn)}::{re.escape(MEDIA_SERVER)}\n  Location: (\S+)", out)
    return match.group(1) if match else None


class EventSubscriber:
    """One GENA subscription with a callback socket of its own; next() is the next NOTIFY's
    SEQ header and variables."""

    def __init__(self, event_url):
        self.url = urllib.parse.urlsplit(event_url)
        self.server = socket.create_server(("127.0.0.1", 0))
        self.server.settimeout(10)

    def __enter__(self):
        port = self.server.getsockname()[1]
        answer = self._request(f"SUBSCRIBE {self.url.path} HTTP/1.1\r\nHOST: {self.url.netloc}\r\n"
                               f"CALLBACK: <http://127.0.0.1:{port}/event>\r\nNT: upnp:event\r\n"
                               "TIMEOUT: Second-300\r\n\r\n")
        assert answer.startswith("HTTP/1.1 200"), answer
        self.sid = re.search(r"(?im)^SID: *(\S+)", answer).group(1)
        return self

    def __exit__(self, *_):
        self._request(f"UNSUBSCRIBE {self.url.path} HTTP/1.1\r\nHOST: {self.url.netloc}\r\nSID: {self.sid}\r\n\r\n")
        self.server.close()

    def _request(self, text):
        with socket.create_connection((self.url.hostname, self.url.port), timeout=10) as connection:
            connection.sendall(text.encode())
            return connection.recv(65536).decode("latin-1")

    def next(self):
        connection, _ = self.server.accept()
        with connection:
            connection.settimeout(10)
            data = b""
            while b"\r\n\r\n" not in data:
                data += connection.recv(65536)
            head, body = data.split(b"\r\n\r\n", 1)
            length = int(re.search(rb"(?im)^content-length: *(\d+)", head).group(1))
            while len(body) < length:
                body += connection.recv(65536)
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        fields = {"SEQ": re.search(rb"(?im)^SEQ: *(\d+)", head).group(1).decode()}
        for prop in ElementTree.fromstring(body).iter("{urn:schemas-upnp-org:event-1-0}property"):
            for variable in prop:
                fields[variable.tag] = variable.text or ""
        return fields


class Players(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="reelhouse-players-")
        share = os.path.join(cls.work, "share")
        os.makedirs(os.path.join(share, "extras"))
        run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=3:size=160x120:rate=10",
             "-c:v", "libvpx", "-b:v", "200k", os.path.join(share, "clip.webm")])
        with open(os.path.join(share, "digits.avi"), "wb") as f:
            f.write(DIGITS)
        with open(os.path.join(share, "other.avi"), "wb") as f:
            f.write(b"another file")
        with open(os.path.join(cls.work, "secret.txt"), "wb") as f:
            f.write(b"not shared")
        with open(os.path.join(share, "clip.srt"), "wb") as f:
            f.write(SUBRIP)
        cls.share = share + "/"
        cls.harness = Harness(os.path.join(cls.work, "directories.cds"), [(cls.share, "*"), (cls.share, "*.webm")],
                              extra=["--art-cache", os.path.join(cls.work, "cache", "media.db")])
        cls.context, cls.control_point, cls.device = find_device(cls.harness.udn)
        cls.directory = cls.device.get_service(CONTENT_DIRECTORY)

    @classmethod
    def tearDownClass(cls):
        cls.harness.stop()
        cls.harness.log.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    # --- helpers -------------------------------------------------------------------

    def call(self, name, names=(), values=(), out=(), types=()):
        action = GUPnP.ServiceProxyAction.new_from_list(name, list(names), list(values))
        self.directory.call_action(action, None)
        ok, results = action.get_result_list(list(out), list(types))
        self.assertTrue(ok)
        return results

    def browse(self, object_id, flag="BrowseDirectChildren", start=0, count=0, sort=""):
        didl, returned, total, update = self.call("Browse", BROWSE_IN, [object_id, flag, "*", start, count, sort],
                                                  BROWSE_OUT, BROWSE_TYPES)
        objects = []
        parser = GUPnPAV.DIDLLiteParser()
        parser.connect("object-available", lambda _, o: objects.append(o))
        parser.parse_didl(didl)
        self.assertEqual(returned, len(objects))
        return objects, total, update

    def container_id(self, title):
        for container in self.browse("0")[0]:
            if container.get_title() == title:
                return container.get_id()
        self.fail(f"no container {title}")

    def item_url(self, title):
        for container in self.browse("0")[0]:
            for item in self.browse(container.get_id())[0]:
                if item.get_title() == title:
                    return item.get_resources()[0].get_uri()
        self.fail(f"no item {title}")

    def curl(self, url, *extra):
        result = run(["curl", "-s", "-S", "--max-time", "20", "-o", "-", "-D", "/dev/stderr", *extra, url])
        status = int(result.stderr.split(b"\r\n", 1)[0].split()[1])
        return status, result.stdout, result.stderr.decode("latin-1")

    # --- discovery -----------------------------------------------------------------

    def test_gssdp_discover_finds_the_media_server(self):
        out = run(["gssdp-discover", "-i", "lo", "-n", "3", "-t", MEDIA_SERVER]).stdout.decode()
        self.assertIn(f"USN:      {self.harness.udn}::{MEDIA_SERVER}", out)
        self.assertEqual(self.device.get_friendly_name(), "Reelhouse on " + socket.gethostname())

    # --- browsing --------------------------------------------------------------------

    def test_browse_root_containers_and_items(self):
        root, total, _ = self.browse("0", "BrowseMetadata")
        self.assertEqual([o.get_id() for o in root], ["0"])
        self.assertEqual(root[0].get_child_count(), 6)
        containers, total, _ = self.browse("0")
        # The rows' containers, then the views, which list clip.webm once though two rows list it.
        self.assertEqual([(c.get_title(), c.get_child_count()) for c in containers],
                         [("share (*)", 3), ("share (*.webm)", 1), ("All videos", 3), ("All music", 3),
                          ("All pictures", 0), ("Recently added", 3)])
        for container in containers[:2]:
            self.assertRegex(container.get_id(), r"^d[a-z2-7]{13}$")
        music = [(c.get_title(), c.get_child_count()) for c in self.browse(containers[3].get_id())[0]]
        self.assertEqual(music, [("Artists", 0), ("Albums", 0), ("Genres", 0)])
        # Samsung's feature list points each kind at its view, which lists that kind.
        features = ElementTree.fromstring(self.call("X_GetFeatureList", out=["FeatureList"],
                                                    types=[GObject.TYPE_STRING])[0])
        views = {c.get("type"): c.get("id") for c in features.iter("{urn:schemas-upnp-org:av:avs}container")}
        self.assertEqual(views, {"object.item.audioItem": containers[3].get_id(),
                                 "object.item.videoItem": containers[2].get_id(),
                                 "object.item.imageItem": containers[4].get_id()})
        self.assertEqual(sorted(i.get_title() for i in self.browse(views["object.item.videoItem"])[0]),
                         ["clip.webm", "digits.avi", "other.avi"])
        items, total, _ = self.browse(containers[0].get_id())
        # The folder "extras" and the dot entries the scan lists are not playable: left out.
        titles = [i.get_title() for i in items]
        self.assertEqual(titles, ["clip.webm", "digits.avi", "other.avi"])
        self.assertEqual(total, 3)
        digits = items[titles.index("digits.avi")]
        self.assertEqual(digits.get_upnp_class(), "object.item.videoItem")
        res = digits.get_resources()[0]
        self.assertEqual(res.get_size64(), 1000)
        info = res.get_protocol_info()
        self.assertEqual((info.get_protocol(), info.get_mime_type()), ("http-get", "video/x-msvideo"))
        self.assertEqual(res.get_uri().split("/")[-1], "digits.avi")

    def test_plain_soap_client_reads_the_same_tree(self):
        # Without gzip the server writes the SOAP envelope itself: a control point
        # that sends a bare POST must get what GUPnP's own proxy gets.
        url = self.directory.get_control_url()
        for object_id in ("0", self.container_id("share (*)"), self.container_id("share (*.webm)")):
            with self.subTest(object_id=object_id):
                objects, total, _ = self.browse(object_id)
                parts = urllib.parse.urlsplit(url)
                body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                        's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                        f'<u:Browse xmlns:u="{CONTENT_DIRECTORY}"><ObjectID>{object_id}</ObjectID>'
                        '<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0'
                        '</StartingIndex><RequestedCount>0</RequestedCount><SortCriteria></SortCriteria>'
                        '</u:Browse></s:Body></s:Envelope>').encode()
                with socket.create_connection((parts.hostname, parts.port), timeout=10) as connection:
                    connection.sendall(f"POST {parts.path} HTTP/1.1\r\nHost: {parts.netloc}\r\n"
                                       'Content-Type: text/xml; charset="utf-8"\r\n'
                                       f'SOAPACTION: "{CONTENT_DIRECTORY}#Browse"\r\n'
                                       f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode()
                                       + body)
                    raw = b""
                    while chunk := connection.recv(65536):
                        raw += chunk
                head, payload = raw.split(b"\r\n\r\n", 1)
                self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
                self.assertEqual(int(re.search(rb"(?im)^content-length: *(\d+)", head).group(1)), len(payload))
                envelope = ElementTree.fromstring(payload)
                parsed = []
                parser = GUPnPAV.DIDLLiteParser()
                parser.connect("object-available", lambda _, o: parsed.append(o))
                parser.parse_didl(envelope.findtext(".//Result"))
                self.assertEqual([(o.get_id(), o.get_title()) for o in parsed],
                                 [(o.get_id(), o.get_title()) for o in objects])
                self.assertEqual(int(envelope.findtext(".//TotalMatches")), total)

    def test_browse_pages_and_sorts(self):
        everything = [i.get_title() for i in self.browse(self.container_id("share (*)"))[0]]
        page, total, _ = self.browse(self.container_id("share (*)"), start=1, count=1)
        self.assertEqual([i.get_title() for i in page], everything[1:2])
        self.assertEqual(total, len(everything))
        descending = [i.get_title() for i in self.browse(self.container_id("share (*)"), sort="-dc:title")[0]]
        # Keys it cannot sort by are ignored, as players expect.
        self.assertEqual([i.get_title() for i in self.browse(self.container_id("share (*)"),
                                                             sort="+upnp:class,-upnp:artist,-dc:title")[0]],
                         descending)
        self.assertEqual(descending, sorted(everything, key=str.lower, reverse=True))
        self.assertIn("dc:title", self.call("GetSortCapabilities", out=["SortCaps"], types=[GObject.TYPE_STRING])[0])

    def search(self, container, criteria, start=0, count=0, sort=""):
        didl, returned, total, _ = self.call("Search", SEARCH_IN, [container, criteria, "*", start, count, sort],
                                             BROWSE_OUT, BROWSE_TYPES)
        objects = []
        parser = GUPnPAV.DIDLLiteParser()
        parser.connect("object-available", lambda _, o: objects.append(o))
        if returned:  # GUPnP's parser refuses a document with no objects
            parser.parse_didl(didl)
        self.assertEqual(returned, len(objects))
        return [o.get_title() for o in objects], total

    def test_search_through_the_control_point_and_a_plain_client(self):
        caps = self.call("GetSearchCapabilities", out=["SearchCaps"], types=[GObject.TYPE_STRING])[0]
        for name in ("upnp:class", "dc:title", "upnp:artist", "@refID", "res@size"):
            self.assertIn(name, caps.split(","))
        videos = 'upnp:class derivedfrom "object.item.videoItem"'
        # Below the root, every row's items: both rows list clip.webm, so it is found twice.
        listed = sorted(i.get_title() for c in self.browse("0")[0] if c.get_id().startswith("d")
                        for i in self.browse(c.get_id())[0] if i.get_upnp_class().startswith("object.item.videoItem"))
        self.assertEqual(listed.count("clip.webm"), 2)
        self.assertEqual(sorted(self.search("0", videos)[0]), listed)
        self.assertEqual(self.search(self.container_id("share (*.webm)"), videos), (["clip.webm"], 1))
        self.assertEqual(self.search("0", f'({videos}) and (dc:title contains "DIGITS") and @refID exists false'),
                         (["digits.avi"], 1))
        self.assertEqual(self.search("0", 'upnp:class derivedfrom "object.item.imageItem"'), ([], 0))
        self.assertEqual(self.search("0", 'dc:title contains ".avi" or dc:title contains ".webm"', start=1, count=2,
                                     sort="-dc:title"), (sorted(listed, reverse=True)[1:3], len(listed)))
        for criteria, code in (('upnp:rating = "5"', 708), ('dc:title = "x', 708)):
            with self.subTest(criteria=criteria):
                with self.assertRaises(GLib.Error) as raised:
                    self.search("0", criteria)
                self.assertEqual(raised.exception.code, code)
        with self.assertRaises(GLib.Error) as raised:
            self.search("d99", "*")
        self.assertEqual(raised.exception.code, 701)
        # The log has one line a Search, whatever the criteria hold.
        self.search("0", "@id exists true\nand\t@refID exists false")
        self.assertTrue(self.harness.wait_for_log(" Search 0 @id exists true and @refID exists false from 0 count 0: "),
                        self.harness.log_text()[-2000:])

        # A client without gzip gets the envelope the server writes itself.
        parts = urllib.parse.urlsplit(self.directory.get_control_url())
        body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                f'<u:Search xmlns:u="{CONTENT_DIRECTORY}"><ContainerID>0</ContainerID>'
                '<SearchCriteria>dc:title = &quot;other.avi&quot;</SearchCriteria><Filter>*</Filter>'
                '<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount><SortCriteria></SortCriteria>'
                '</u:Search></s:Body></s:Envelope>').encode()
        with socket.create_connection((parts.hostname, parts.port), timeout=10) as connection:
            connection.sendall(f"POST {parts.path} HTTP/1.1\r\nHost: {parts.netloc}\r\n"
                               'Content-Type: text/xml; charset="utf-8"\r\n'
                               f'SOAPACTION: "{CONTENT_DIRECTORY}#Search"\r\n'
                               f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)
            raw = b""
            while chunk := connection.recv(65536):
                raw += chunk
        head, payload = raw.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        envelope = ElementTree.fromstring(payload)
        self.assertIsNotNone(envelope.find(f".//{{{CONTENT_DIRECTORY}}}SearchResponse"))
        self.assertIn(">other.avi</dc:title>", envelope.findtext(".//Result"))
        self.assertEqual(envelope.findtext(".//TotalMatches"), "1")

    def test_gupnp_control_point_gets_its_events(self):
        """GUPnP's own subscription, renewals and NOTIFY parsing: SystemUpdateID after each change."""
        seen = []
        self.directory.add_notify("SystemUpdateID", GObject.TYPE_UINT, lambda _, name, value, *data: seen.append(value))
        self.directory.set_subscribed(True)
        try:
            self.assertTrue(iterate_until(lambda: seen), "no first event")
            added = os.path.join(self.share, "evented.avi")
            for change in (lambda: open(added, "wb").close(), lambda: os.remove(added)):
                before = seen[-1]
                change()
                self.harness.command("rebuild", "rebuilt")
                self.assertTrue(iterate_until(lambda: seen[-1] > before), seen)
        finally:
            self.directory.set_subscribed(False)
            iterate_until(lambda: False, 0.2)  # the UNSUBSCRIBE goes out

    def test_missing_object_is_error_701(self):
        for object_id in ("d99", "i12345", "nonsense"):
            with self.subTest(object_id=object_id):
                with self.assertRaises(GLib.Error) as raised:
                    self.browse(object_id)
                self.assertEqual(raised.exception.code, 701)

    def test_ids_and_urls_stay_and_only_changed_containers_are_evented(self):
        def update_id():
            return self.call("GetSystemUpdateID", out=["Id"], types=[GObject.TYPE_UINT])[0]

        def event_ids(event):
            words = event["ContainerUpdateIDs"].split(",")
            self.assertTrue(all(n == event["SystemUpdateID"] for n in words[1::2]), event)
            return words[0::2]

        everything = self.container_id("share (*)")
        webm = self.container_id("share (*.webm)")
        clip = self.browse(webm)[0][0]
        clip_url = clip.get_resources()[0].get_uri()
        before = update_id()
        added = os.path.join(self.share, "added.avi")
        # Events are read by a plain GENA subscriber: GUPnP's proxy drops a NOTIFY that
        # arrives before it has read the SUBSCRIBE answer, which makes it miss the
        # initial event now and then.
        with EventSubscriber(self.directory.get_event_subscription_url()) as events:
            first = events.next()
            self.assertEqual(first["SEQ"], "0")
            self.assertEqual(int(first["SystemUpdateID"]), before)

            # A file added to the first row's folder: the next row's items keep their ids and URLs.
            with open(added, "wb") as f:
                f.write(b"added")
            self.harness.command("rebuild", "rebuilt")
            changed = events.next()
            self.assertEqual(changed["SEQ"], "1")
            self.assertGreater(int(changed["SystemUpdateID"]), before)
            # ... and the views the file appears in.
            self.assertEqual(event_ids(changed), [everything, "vvideos", "vrecent"])
            self.assertEqual(self.browse(clip.get_id(), "BrowseMetadata")[0][0].get_title(), "clip.webm")
            self.assertEqual(self.curl(clip_url, "-r", "0-3")[0], 206)
            added_url = self.item_url("added.avi")
            added_id = [i for i in self.browse(everything)[0] if i.get_title() == "added.avi"][0].get_id()

            # A new row: the root and the row's container.
            music = os.path.join(self.work, "music")
            os.makedirs(music, exist_ok=True)
            with open(os.path.join(music, "tune.mp3"), "wb") as f:
                f.write(b"ID3")
            self.harness.command(f"add {music}/ *.mp3", "rebuilt")
            changed = events.next()
            containers = self.browse("0")[0]
            self.assertEqual(containers[2].get_title(), "music")
            self.assertEqual(event_ids(changed), ["0", containers[2].get_id(), "vmusic", "vrecent"])
            self.assertEqual([c.get_id() for c in containers[:2]], [everything, webm])

            # A file no longer listed: its id and URL are gone, the others' are not.
            os.remove(added)
            self.harness.command("rebuild", "rebuilt")
            self.assertEqual(event_ids(events.next()), [everything, "vvideos", "vrecent"])
            with self.assertRaises(GLib.Error) as raised:
                self.browse(added_id, "BrowseMetadata")
            self.assertEqual(raised.exception.code, 701)
            self.assertEqual(self.curl(added_url)[0], 404)
            self.assertEqual(self.curl(clip_url, "-r", "0-3")[0], 206)
        self.assertGreater(update_id(), before)
        tune = self.browse(containers[2].get_id())[0][0]
        self.assertEqual(tune.get_upnp_class(), "object.item.audioItem.musicTrack")
        info = tune.get_resources()[0].get_protocol_info()
        self.assertEqual(info.get_mime_type(), "audio/mpeg")
        self.assertIsNone(info.get_dlna_profile())  # the extension tells no profile

    # --- playback --------------------------------------------------------------------

    def item(self, title):
        for item in self.browse(self.container_id("share (*)"))[0]:
            if item.get_title() == title:
                return item
        self.fail(f"no item {title}")

    def test_art_through_the_control_point_is_a_thumbnail_jpeg(self):
        if not self.harness.art:
            self.skipTest("built without FFmpeg's libraries: no art")
        clip = self.item("clip.webm")
        art = clip.get_album_art()
        self.assertTrue(art and art.endswith(".jpg"), art)
        thumbnails = [r for r in clip.get_resources() if r.get_protocol_info().get_dlna_profile() == "JPEG_TN"]
        self.assertEqual([(r.get_uri(), r.get_protocol_info().get_mime_type()) for r in thumbnails],
                         [(art, "image/jpeg")])
        status, body, headers = self.curl(art)
        self.assertEqual(status, 200)
        self.assertIn("Content-Type: image/jpeg", headers)
        path = os.path.join(self.work, "art.jpg")
        with open(path, "wb") as f:
            f.write(body)
        probe = json.loads(run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                                "-of", "json", path]).stdout)
        self.assertEqual([(s["codec_name"], s["width"], s["height"]) for s in probe["streams"]],
                         [("mjpeg", 160, 120)])
        # Not for a file outside the catalogue, nor by a path trick.
        base = art.rsplit("/", 2)[0]
        self.assertEqual(self.curl(base + "/art/../media/secret.jpg", "--path-as-is")[0], 404)
        self.assertEqual(self.curl(base + "/art/nosuchitem.jpg")[0], 404)

    def test_subtitle_goes_with_its_video(self):
        clip = self.item("clip.webm")
        self.assertNotIn("clip.srt", [i.get_title() for i in self.browse(self.container_id("share (*)"))[0]])
        subtitles = [r for r in clip.get_resources() if r.get_protocol_info().get_mime_type() == "text/srt"]
        self.assertEqual(len(subtitles), 1)
        url = subtitles[0].get_uri()
        self.assertEqual(self.curl(url)[:2], (200, SUBRIP))
        video = clip.get_resources()[0].get_uri()
        headers = self.curl(video, "-I", "-H", "getCaptionInfo.sec: 1")[2]
        self.assertIn(f"CaptionInfo.sec: {url}\r\n", headers)
        self.assertNotIn("CaptionInfo.sec", self.curl(video, "-I")[2])
        # A video without one: no caption, and its would-be subtitle URL is 404.
        other = self.item("other.avi")
        self.assertEqual([r for r in other.get_resources() if r.get_protocol_info().get_mime_type() == "text/srt"], [])
        other_key = other.get_id()[1:]
        self.assertEqual(self.curl(url.rsplit("/", 2)[0] + f"/{other_key}/other.srt")[0], 404)
        self.assertEqual(self.curl(url.rsplit("/", 1)[0] + "/..%2F..%2Fsecret.txt")[0], 404)

    def test_ffprobe_reads_the_video(self):
        url = self.item_url("clip.webm")
        probe = json.loads(run(["ffprobe", "-v", "error", "-show_entries",
                                "format=duration:stream=codec_type,codec_name,width,height", "-of", "json",
                                url]).stdout)
        self.assertAlmostEqual(float(probe["format"]["duration"]), 3.0, delta=0.2)
        self.assertEqual([(s["codec_type"], s["codec_name"], s["width"], s["height"]) for s in probe["streams"]],
                         [("video", "vp8", 160, 120)])

    def test_curl_ranges(self):
        url = self.item_url("digits.avi")
        cases = [
            ("first byte", "0-0", 206, DIGITS[:1], "bytes 0-0/1000"),
            ("middle", "500-509", 206, DIGITS[500:510], "bytes 500-509/1000"),
            ("last byte", "999-999", 206, DIGITS[999:], "bytes 999-999/1000"),
            ("suffix", "-5", 206, DIGITS[-5:], "bytes 995-999/1000"),
            ("open end", "990-", 206, DIGITS[990:], "bytes 990-999/1000"),
            ("unsatisfiable", "1000-2000", 416, b"", "bytes */1000"),
        ]
        for name, byte_range, status, body, content_range in cases:
            with self.subTest(name):
                got_status, got_body, headers = self.curl(url, "-r", byte_range)
                self.assertEqual(got_status, status)
                self.assertEqual(got_body, body)
                self.assertIn(f"Content-Range: {content_range}\r\n", headers)
        status, body, headers = self.curl(url)
        self.assertEqual((status, body), (200, DIGITS))
        for header in ("Accept-Ranges: bytes", "Content-Type: video/x-msvideo", "transferMode.dlna.org: Streaming",
                       "contentFeatures.dlna.org: DLNA.ORG_OP=01;", "Connection: keep-alive"):
            self.assertIn(header, headers)
        self.assertEqual(self.curl(url, "-I")[0], 200)

    def test_only_catalogue_files_are_served(self):
        url = self.item_url("other.avi")
        base = url.rsplit("/", 2)[0]
        self.assertEqual(self.curl(base + "/0/secret.txt")[0], 404)
        self.assertEqual(self.curl(url.rsplit("/", 1)[0] + "/../../secret.txt", "--path-as-is")[0], 404)
        self.assertEqual(self.curl(url.rsplit("/", 1)[0] + "/..%2F..%2Fsecret.txt")[0], 404)
        # A file put in place of a listed one after the scan is not the one listed.
        swapped = os.path.join(self.work, "swapped")
        with open(swapped, "wb") as f:
            f.write(b"swapped in")
        os.rename(swapped, os.path.join(self.share, "other.avi"))
        self.assertEqual(self.curl(url)[0], 404)
        self.harness.command("rebuild", "rebuilt")
        self.assertTrue(iterate_until(lambda: self.curl(self.item_url("other.avi"))[1] == b"swapped in"))

    def test_chromium_plays_the_webm(self):
        url = self.item_url("clip.webm")
        page = os.path.join(self.work, "player.html")
        with open(page, "w") as f:
            f.write(f"""<!doctype html><html><body>
<video id="v" src="{url}" muted autoplay></video><pre id="out">waiting</pre>
<script>
const v = document.getElementById('v'), out = document.getElementById('out');
v.addEventListener('timeupdate', () => {{ if (v.currentTime > 0.5) out.textContent = 'playing ' + v.currentTime; }});
v.addEventListener('error', () => {{ out.textContent = 'error ' + (v.error && v.error.code); }});
</script></body></html>""")
        profile = tempfile.mkdtemp(prefix="chromium-", dir=self.work)
        dom = run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                   f"--user-data-dir={profile}", "--autoplay-policy=no-user-gesture-required",
                   "--virtual-time-budget=8000", "--dump-dom", "file://" + page], timeout=120).stdout.decode()
        self.assertRegex(dom, r'<pre id="out">playing [0-9.]+</pre>', dom)
        self.assertIn("GET " + url.split(":8200", 1)[-1].split(str(self.harness.http_port), 1)[-1],
                      self.harness.log_text())

    # Last by name: it stops the service.
    def test_zz_byebye_on_stop(self):
        # gssdp-discover reports a byebye only for a resource it has seen available.
        listener = subprocess.Popen(["gssdp-discover", "-i", "lo", "-n", "15", "-m", "all", "-t", MEDIA_SERVER],
                                    stdout=subprocess.PIPE, text=True)
        try:
            seen = ""
            while "resource available" not in seen:
                line = listener.stdout.readline()
                self.assertTrue(line, "gssdp-discover ended without seeing the device")
                seen += line
            self.harness.stop()
            while "resource unavailable" not in seen:
                line = listener.stdout.readline()
                self.assertTrue(line, "gssdp-discover ended without a byebye: " + seen)
                seen += line
            seen += listener.stdout.readline()  # the USN line
            self.assertIn(f"USN:      {self.harness.udn}::{MEDIA_SERVER}", seen.split("resource unavailable")[1])
        finally:
            listener.kill()
            listener.wait()


class Subfolders(unittest.TestCase):
    """A row whose subfolders are included, as GUPnP's control point and curl see it:
    share/ top.avi  season 1/{e1.avi, extra/making-of.avi}  notes/readme.txt"""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="reelhouse-subfolders-")
        share = os.path.join(cls.work, "share")
        for folder, name, data in [("", "top.avi", b"top"), ("season 1", "e1.avi", b"episode one"),
                                   ("season 1/extra", "making-of.avi", b"making of"), ("notes", "readme.txt", b"r")]:
            os.makedirs(os.path.join(share, folder), exist_ok=True)
            with open(os.path.join(share, folder, name), "wb") as f:
                f.write(data)
        cls.harness = Harness(os.path.join(cls.work, "directories.cds"), [(share + "/", "*")], ["--subfolders"])
        cls.context, cls.control_point, device = find_device(cls.harness.udn)
        cls.directory = device.get_service(CONTENT_DIRECTORY)

    @classmethod
    def tearDownClass(cls):
        cls.harness.stop()
        cls.harness.log.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    call = Players.call
    browse = Players.browse

    def test_folders_below_are_nested_containers_whose_files_play(self):
        row = self.browse("0")[0][0]
        self.assertEqual((row.get_title(), row.get_child_count()), ("share", 2))
        below = self.browse(row.get_id())[0]
        # Its folders first (notes/ has nothing to play), then its files.
        self.assertEqual([(o.get_title(), type(o).__name__) for o in below],
                         [("season 1", "DIDLLiteContainer"), ("top.avi", "DIDLLiteItem")])
        season = below[0]
        self.assertEqual(season.get_parent_id(), row.get_id())
        inside = self.browse(season.get_id())[0]
        self.assertEqual([o.get_title() for o in inside], ["extra", "e1.avi"])
        self.assertEqual(inside[1].get_parent_id(), season.get_id())
        making_of = self.browse(inside[0].get_id())[0][0]
        self.assertEqual(making_of.get_title(), "making-of.avi")
        result = run(["curl", "-s", "-S", "--max-time", "20", making_of.get_resources()[0].get_uri()])
        self.assertEqual(result.stdout, b"making of")
        # The views and Search reach every folder below.
        videos = [c for c in self.browse("0")[0] if c.get_title() == "All videos"][0]
        self.assertEqual([i.get_title() for i in self.browse(videos.get_id())[0]],
                         ["top.avi", "e1.avi", "making-of.avi"])
        didl = self.call("Search", SEARCH_IN, [season.get_id(), 'upnp:class derivedfrom "object.item.videoItem"',
                                               "*", 0, 0, ""], BROWSE_OUT, BROWSE_TYPES)[0]
        self.assertEqual(re.findall(r"<dc:title>([^<]*)</dc:title>", didl), ["e1.avi", "making-of.avi"])


def soap_browse(object_id, count=0):
    body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            f'<u:Browse xmlns:u="{CONTENT_DIRECTORY}"><ObjectID>{object_id}</ObjectID>'
            '<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0'
            f'</StartingIndex><RequestedCount>{count}</RequestedCount><SortCriteria></SortCriteria>'
            '</u:Browse></s:Body></s:Envelope>').encode()
    return body


def soap_request(url, body, extra_headers=""):
    parts = urllib.parse.urlsplit(url)
    return (f"POST {parts.path} HTTP/1.1\r\nHost: {parts.netloc}\r\n"
            'Content-Type: text/xml; charset="utf-8"\r\n'
            f'SOAPACTION: "{CONTENT_DIRECTORY}#Browse"\r\n{extra_headers}'
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body


def exchange(url, request):
    """Sends one request on a connection of its own; the reply's head and body."""
    parts = urllib.parse.urlsplit(url)
    with socket.create_connection((parts.hostname, parts.port), timeout=20) as connection:
        connection.sendall(request)
        raw = b""
        while chunk := connection.recv(1 << 20):
            raw += chunk
    head, payload = raw.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), payload


def control_url(location):
    with urllib.request.urlopen(location, timeout=10) as answer:
        description = ElementTree.fromstring(answer.read())
    ns = {"d": "urn:schemas-upnp-org:device-1-0"}
    for service in description.iterfind(".//d:service", ns):
        if service.findtext("d:serviceType", namespaces=ns) == CONTENT_DIRECTORY:
            return urllib.parse.urljoin(location, service.findtext("d:controlURL", namespaces=ns))
    raise AssertionError("no ContentDirectory in " + location)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))


class Memory(unittest.TestCase):
    """What SOAP actions cost stays with the exchange: big Browses, plain and gzip, and clients that
    never read their reply, leave the service's memory where it was once they are done."""

    FILES = 5000

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="reelhouse-memory-")
        folder = os.path.join(cls.work, "many")
        os.makedirs(folder)
        for i in range(cls.FILES):
            open(os.path.join(folder, f"film number {i:05d}.mp4"), "wb").close()
        cls.harness = Harness(os.path.join(cls.work, "directories.cds"), [(folder + "/", "*.mp4")],
                              ["--port", "8400", "--description-port", "8401"])
        assert cls.harness.wait_for_log("UPnP/DLNA: serving"), cls.harness.log_text()
        cls.url = control_url(discover_location(cls.harness.udn))
        root = ElementTree.fromstring(exchange(cls.url, soap_request(cls.url, soap_browse("0")))[1])
        cls.folder = re.search(r'<container id="(d[^"]+)"', root.findtext(".//Result")).group(1)

    @classmethod
    def tearDownClass(cls):
        cls.harness.stop()
        cls.harness.log.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def browse(self, compressed, count=0):
        head, payload = exchange(self.url, soap_request(self.url, soap_browse(self.folder, count),
                                                        "Accept-Encoding: gzip\r\n" if compressed else ""))
        self.assertTrue(head.startswith("HTTP/1.1 200"), head)
        self.assertEqual(bool(re.search(r"(?im)^content-encoding: *gzip", head)), compressed, head)
        return gzip.decompress(payload) if compressed else payload

    def settled_rss(self, below_kib=None, seconds=10.0):
        """RSS once it stops falling (or drops under below_kib), polled for at most `seconds`."""
        deadline = time.monotonic() + seconds
        last = rss_kib(self.harness.process.pid)
        while time.monotonic() < deadline:
            time.sleep(0.25)
            now = rss_kib(self.harness.process.pid)
            if (below_kib is not None and now < below_kib) or (below_kib is None and now >= last):
                return now
            last = now
        return last

    def test_gzip_and_plain_replies_carry_the_same_envelope(self):
        plain = self.browse(False)
        self.assertEqual(self.browse(True), plain)
        envelope = ElementTree.fromstring(plain)
        self.assertEqual(int(envelope.findtext(".//NumberReturned")), self.FILES)
        self.assertEqual(envelope.findtext(".//Result").count("<item "), self.FILES)

    def test_browses_plain_and_gzip_leave_memory_flat(self):
        for compressed in (False, True):  # the first of each grows the heap to what one needs
            self.browse(compressed)
        before = self.settled_rss()
        for _ in range(40):
            for compressed in (False, True):
                self.browse(compressed)
        grown = self.settled_rss() - before
        self.assertLess(grown, 8 * 1024, f"80 Browses of {self.FILES} items kept {grown} KiB")

    def test_clients_that_never_read_leave_nothing_once_closed(self):
        self.browse(False, count=1000)
        before = self.settled_rss()
        request = soap_request(self.url, soap_browse(self.folder, 1000))
        parts = urllib.parse.urlsplit(self.url)
        browsed = self.harness.log_text().count(f" Browse {self.folder} ")
        clients = []
        try:
            for _ in range(300):
                client = socket.create_connection((parts.hostname, parts.port), timeout=10)
                client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                client.sendall(request)
                clients.append(client)
            deadline = time.monotonic() + 60
            while self.harness.log_text().count(f" Browse {self.folder} ") < browsed + 300 and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(self.harness.log_text().count(f" Browse {self.folder} "), browsed + 300)
        finally:
            for client in clients:
                client.close()
        after = self.settled_rss(below_kib=before + 8 * 1024, seconds=15)
        self.assertLess(after - before, 8 * 1024, f"300 unread replies left {after - before} KiB held")


class StartUp(unittest.TestCase):
    """How the service comes up: on its description port (or the next free one), and announced
    even when the port table is busy, or saying why not until it can be."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="reelhouse-startup-")
        self.store = os.path.join(self.work, "directories.cds")
        self.harnesses = []

    def tearDown(self):
        for harness in self.harnesses:
            harness.stop()
            harness.log.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def start(self, *extra):
        harness = Harness(self.store, [(self.work + "/", "*.none")], extra)
        self.harnesses.append(harness)
        return harness

    def assert_announced(self, harness, port):
        self.assertTrue(harness.wait_for_log("UPnP/DLNA: serving"), harness.log_text())
        location = discover_location(harness.udn)
        self.assertIsNotNone(location, harness.log_text())
        self.assertEqual(urllib.parse.urlsplit(location).port, port)
        self.assertEqual(run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", location]).stdout, b"200")

    def test_every_start_announces_after_a_busy_port_table(self):
        # Every ephemeral port in TIME_WAIT: a description server that took the
        # port its SSDP socket got would find it taken in TCP.
        ranges = "/proc/sys/net/ipv4/ip_local_port_range"
        with open(ranges) as f:
            saved = f.read()
        try:
            with open(ranges, "w") as f:
                f.write("40000 40999")
            count = 1000
        except OSError:
            count = 25000  # the namespace's range cannot be narrowed: fill the whole one
        try:
            with socket.create_server(("127.0.0.1", 0)) as server:
                deadline = time.monotonic() + 60
                for _ in range(count):
                    try:
                        client = socket.create_connection(server.getsockname())
                    except OSError:
                        break  # no port left
                    accepted, _ = server.accept()
                    client.close()  # the side that closes first waits in TIME_WAIT
                    accepted.close()
                    if time.monotonic() > deadline:
                        break
            waiting = run(["ss", "-Htan", "state", "time-wait"], check=False).stdout.count(b"\n")
            self.assertGreater(waiting, min(count, 1000) // 2)
            for attempt in range(3):
                with self.subTest(start=attempt):
                    harness = self.start()
                    self.assert_announced(harness, 8201)
                    self.assertNotIn("not announced on", harness.log_text())
                    harness.stop()
        finally:
            try:
                with open(ranges, "w") as f:
                    f.write(saved)
            except OSError:
                pass

    def test_a_taken_description_port_moves_to_the_next(self):
        with socket.create_server(("0.0.0.0", 8201)):
            harness = self.start()
            self.assertEqual(harness.description_port, 8202)
            self.assert_announced(harness, 8202)
            log = harness.log_text()
        self.assertIn("UPnP: description port 8201 is taken, using 8202", log)
        self.assertIn("status: UPnP/DLNA on HTTP port 8200, description port 8202 (8201 taken)", log)
        self.assertIn('UPnP/DLNA: serving "Reelhouse on', log)

    def test_interfaces_that_come_and_go_are_followed(self):
        harness = self.start("--port", "8500", "--description-port", "8501")
        self.assertTrue(harness.wait_for_log("UPnP/DLNA: serving"), harness.log_text())
        # A cable plugged in: one end of a veth pair, the other end up too so the link is.
        run(["ip", "link", "add", "rh-test0", "type", "veth", "peer", "name", "rh-test1"])
        try:
            run(["ip", "addr", "add", "10.231.0.1/24", "dev", "rh-test0"])
            run(["ip", "link", "set", "rh-test1", "up"])
            run(["ip", "link", "set", "rh-test0", "up"])
            self.assertTrue(harness.wait_for_log('announced on rh-test0 (10.231.0.1)'), harness.log_text())
        finally:
            run(["ip", "link", "del", "rh-test0"], check=False)
        self.assertTrue(harness.wait_for_log("UPnP: rh-test0 (10.231.0.1) went away"), harness.log_text())
        self.assertIsNotNone(discover_location(harness.udn), "still announced on lo")
        log = harness.log_text()
        self.assertEqual(log.count("UPnP/DLNA: serving"), 1, log)
        self.assertNotIn("not announced", log.split("status: UPnP/DLNA on", 1)[1])

    def test_an_interface_that_cannot_serve_is_retried_and_says_why(self):
        held = socket.create_server(("127.0.0.1", 8301))
        try:
            harness = self.start("--port", "8300", "--description-port", "8301", "--exact-ports")
            self.assertTrue(harness.wait_for_log("status: UPnP/DLNA: not announced (Error binding to address "
                                                 "127.0.0.1:8301: Address already in use)"), harness.log_text())
            # Tries after 1 s and 3 s have failed the same way: said once.
            time.sleep(3.5)
            self.assertNotIn("UPnP/DLNA: serving", harness.log_text())
        finally:
            held.close()
        # The next try (7 s after the start) finds the port free.
        self.assert_announced(harness, 8301)
        log = harness.log_text()
        self.assertEqual(log.count("UPnP: not announced on lo"), 1, log)
        self.assertEqual(log.count("UPnP/DLNA: serving"), 1, log)
        self.assertIn("status: UPnP/DLNA on HTTP port 8300, description port 8301", log)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)  # any further arguments pick tests
