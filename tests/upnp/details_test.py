#!/usr/bin/python3
"""Media details in the players' tree: files made with ffmpeg's lavfi sources, probed by the
service's pool, read back through GUPnP's control point and DIDL-Lite parser and a plain SOAP
client, and checked against what ffprobe says of the same files. Run by players_test.sh inside a
private network namespace; argv[1] is the upnp_harness executable."""

import contextlib
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import time
import unittest
import urllib.request
from xml.etree import ElementTree

sys.argv, HARNESS_ARG = sys.argv[:1] + sys.argv[2:], sys.argv[1] if len(sys.argv) > 1 else "upnp_harness"
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import players_test  # noqa: E402
from players_test import Harness, run  # noqa: E402

players_test.HARNESS = HARNESS_ARG
CONTENT_DIRECTORY = players_test.CONTENT_DIRECTORY
DIDL = "{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}"
DC = "{http://purl.org/dc/elements/1.1/}"
UPNP = "{urn:schemas-upnp-org:metadata-1-0/upnp/}"

# name: ffmpeg arguments before the output file
FIXTURES = {
    "song.mp3": ["-f", "lavfi", "-i", "sine=frequency=440:duration=2:sample_rate=44100", "-ac", "2",
                 "-c:a", "libmp3lame", "-b:a", "128k", "-metadata", "title=Morning Song",
                 "-metadata", "artist=Ann Example", "-metadata", "album=First Light", "-metadata", "genre=Jazz",
                 "-metadata", "track=3/9", "-metadata", "date=2019"],
    "second.mp3": ["-f", "lavfi", "-i", "sine=frequency=660:duration=1:sample_rate=44100",
                   "-c:a", "libmp3lame", "-b:a", "128k", "-metadata", "title=Evening Song",
                   "-metadata", "artist=Ann Example", "-metadata", "album=First Light", "-metadata", "genre=Jazz",
                   "-metadata", "track=1"],
    "other.mp3": ["-f", "lavfi", "-i", "sine=frequency=330:duration=1", "-c:a", "libmp3lame",
                  "-metadata", "artist=Bo Other", "-metadata", "genre=Rock"],
    "clip.mp4": ["-f", "lavfi", "-i", "testsrc=duration=2:size=320x240:rate=25", "-f", "lavfi", "-i",
                 "sine=duration=2:sample_rate=48000", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                 "-shortest"],
    "tone.wav": ["-f", "lavfi", "-i", "sine=duration=1:sample_rate=44100", "-ac", "2", "-c:a", "pcm_s16le"],
    "photo.jpg": ["-f", "lavfi", "-i", "testsrc=size=640x480", "-frames:v", "1"],
}


def make_fixtures(folder):
    for name, args in FIXTURES.items():
        run(["ffmpeg", "-loglevel", "error", "-y", *args, os.path.join(folder, name)])
    with open(os.path.join(folder, "broken.mp4"), "wb") as f:
        f.write(b"\x00\x00\x00\x18ftypisom" + bytes(range(256)) * 8)


def ffprobe(path):
    out = run(["ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", path]).stdout
    return json.loads(out)


class Details(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="reelhouse-details-")
        cls.share = os.path.join(cls.work, "share") + "/"
        os.makedirs(cls.share)
        make_fixtures(cls.share)
        cls.cache = os.path.join(cls.work, "cache", "media.db")
        cls.harness = Harness(os.path.join(cls.work, "directories.cds"), [(cls.share, "*")],
                              extra=["--details-cache", cls.cache])
        assert cls.harness.wait_for_log(" without details)", 60), cls.harness.log_text()
        cls.context, cls.control_point, device = players_test.find_device(cls.harness.udn)
        cls.directory = device.get_service(CONTENT_DIRECTORY)

    @classmethod
    def tearDownClass(cls):
        cls.harness.stop()
        cls.harness.log.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    call = players_test.Players.call
    browse = players_test.Players.browse

    def search(self, criteria, sort=""):
        didl, returned, total, _ = self.call("Search", players_test.SEARCH_IN, ["0", criteria, "*", 0, 0, sort],
                                             players_test.BROWSE_OUT, players_test.BROWSE_TYPES)
        return [item.findtext(DC + "title") for item in ElementTree.fromstring(didl).iter(DIDL + "item")]

    def row_items(self):
        row = next(c for c in self.browse("0")[0] if c.get_title() == "share")
        return {item.get_title(): item for item in self.browse(row.get_id())[0]}

    def raw_duration(self, title):
        """res@duration of the item, in seconds, read from the DIDL-Lite text itself ("H:MM:SS.mmm")."""
        row = next(c for c in self.browse("0")[0] if c.get_title() == "share")
        didl = self.call("Browse", players_test.BROWSE_IN, [row.get_id(), "BrowseDirectChildren", "*", 0, 0, ""],
                         players_test.BROWSE_OUT, players_test.BROWSE_TYPES)[0]
        item = next(i for i in ElementTree.fromstring(didl).iter(DIDL + "item") if i.findtext(DC + "title") == title)
        hours, minutes, seconds = item.find(DIDL + "res").attrib["duration"].split(":")
        self.assertRegex(seconds, r"^\d\d\.\d\d\d$")
        return int(hours) * 3600 + int(minutes) * 60 + float(seconds)

    def test_items_carry_what_ffprobe_reads(self):
        items = self.row_items()
        song = items["Morning Song"]
        self.assertEqual([a.get_name() for a in song.get_artists()], ["Ann Example"])
        self.assertEqual(song.get_creator(), "Ann Example")
        self.assertEqual(song.get_album(), "First Light")
        self.assertEqual(song.get_genre(), "Jazz")
        self.assertEqual(song.get_track_number(), 3)
        self.assertEqual(song.get_date(), "2019")
        res = song.get_resources()[0]
        probed = ffprobe(os.path.join(self.share, "song.mp3"))
        self.assertAlmostEqual(self.raw_duration("Morning Song"), float(probed["format"]["duration"]), delta=0.002)
        self.assertEqual(res.get_sample_freq(), int(probed["streams"][0]["sample_rate"]))
        self.assertEqual(res.get_audio_channels(), probed["streams"][0]["channels"])
        self.assertEqual(res.get_bitrate(), int(probed["format"]["bit_rate"]) // 8)
        self.assertIn("DLNA.ORG_PN=MP3;", res.get_protocol_info().to_string())

        clip = items["clip.mp4"].get_resources()[0]
        probed = ffprobe(os.path.join(self.share, "clip.mp4"))
        video = next(s for s in probed["streams"] if s["codec_type"] == "video")
        self.assertEqual((clip.get_width(), clip.get_height()), (video["width"], video["height"]))
        self.assertAlmostEqual(self.raw_duration("clip.mp4"), float(probed["format"]["duration"]), delta=0.002)

        photo = items["photo.jpg"].get_resources()[0]
        self.assertEqual((photo.get_width(), photo.get_height()), (640, 480))
        self.assertIn(":image/jpeg:DLNA.ORG_PN=JPEG_SM;", photo.get_protocol_info().to_string())

        # A WAV file is no raw L16 stream: its own type and no profile.
        tone = items["tone.wav"].get_resources()[0]
        self.assertEqual(tone.get_bits_per_sample(), 16)
        self.assertTrue(tone.get_protocol_info().to_string().startswith("http-get:*:audio/wav:DLNA.ORG_OP="))

        # A file that fails to probe is listed as before, and logged once.
        broken = items["broken.mp4"].get_resources()[0]
        self.assertEqual(broken.get_duration(), -1)
        self.assertEqual(self.harness.log_text().count("broken.mp4:"), 1)

    def test_media_reply_names_the_profile(self):
        song = self.row_items()["Morning Song"].get_resources()[0]
        request = urllib.request.Request(song.get_uri(), method="HEAD")
        with urllib.request.urlopen(request, timeout=10) as reply:
            self.assertEqual(reply.headers["Content-Type"], "audio/mpeg")
            self.assertTrue(reply.headers["contentFeatures.dlna.org"].startswith("DLNA.ORG_PN=MP3;"))

    def test_views_search_and_sort_by_tags(self):
        music = {c.get_title(): c.get_id() for c in self.browse("vmusic")[0] if c.get_title() in
                 ("Artists", "Albums", "Genres")}
        artists = {c.get_title(): c for c in self.browse(music["Artists"])[0]}
        self.assertEqual(sorted(artists), ["Ann Example", "Bo Other"])
        self.assertEqual(artists["Ann Example"].get_upnp_class(), "object.container.person.musicArtist")
        self.assertEqual(artists["Ann Example"].get_child_count(), 2)
        album = next(c for c in self.browse(music["Albums"])[0] if c.get_title() == "First Light")
        self.assertEqual([t.get_title() for t in self.browse(album.get_id())[0]], ["Evening Song", "Morning Song"])
        genres = [c.get_title() for c in self.browse(music["Genres"])[0]]
        self.assertEqual(genres, ["Jazz", "Rock"])

        self.assertEqual(sorted(self.search('upnp:artist = "Ann Example"')), ["Evening Song", "Morning Song"])
        self.assertEqual(self.search('dc:creator contains "other"'), ["other.mp3"])
        self.assertEqual(len(self.search('upnp:album exists true')), 2)
        self.assertEqual(self.search('upnp:genre = "Jazz"', "-upnp:originalTrackNumber"),
                         ["Morning Song", "Evening Song"])
        self.assertEqual(self.search('upnp:class derivedfrom "object.item.audioItem"', "+res@duration")[-1],
                         "Morning Song")
        caps, = self.call("GetSortCapabilities", out=["SortCaps"], types=[players_test.GObject.TYPE_STRING])
        for key in ("res@duration", "upnp:artist", "upnp:album", "upnp:originalTrackNumber"):
            self.assertIn(key, caps.split(","))

    def test_a_restart_probes_nothing_again(self):
        again = Harness(os.path.join(self.work, "again.cds"), [(self.share, "*")],
                        extra=["--details-cache", self.cache, "--name", "again"])
        try:
            self.assertTrue(again.wait_for_log(" without details)", 30), again.log_text())
            self.assertIn(f"{len(FIXTURES) + 1} from the cache, 0 probed", again.log_text())
            self.assertNotIn("broken.mp4:", again.log_text())  # its failure was logged when new
        finally:
            again.stop()
            again.log.close()


@contextlib.contextmanager
def service_on_a_share_of_its_own(make):
    """(share, cache file, harness): the service with a details cache, on a folder make(share)
    fills first; all of it gone afterwards."""
    work = tempfile.mkdtemp(prefix="reelhouse-details-")
    try:
        share = os.path.join(work, "share") + "/"
        os.makedirs(share)
        make(share)
        cache = os.path.join(work, "media.db")
        harness = Harness(os.path.join(work, "directories.cds"), [(share, "*")], extra=["--details-cache", cache])
        try:
            yield share, cache, harness
        finally:
            harness.stop()
            harness.log.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def make_songs(share):
    for name in ("song.mp3", "tone.wav"):
        run(["ffmpeg", "-loglevel", "error", *FIXTURES[name], os.path.join(share, name)])


def make_many(share, count=3000):
    first = os.path.join(share, "a0000.mp3")
    run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=duration=0.2", "-c:a", "libmp3lame",
         "-metadata", "artist=Many", first])
    for i in range(1, count):
        shutil.copyfile(first, os.path.join(share, f"a{i:04}.mp3"))


class Gone(unittest.TestCase):
    """What the cache holds follows the catalogue."""

    def test_files_gone_leave_the_cache_at_the_next_rebuild(self):
        with service_on_a_share_of_its_own(make_songs) as (share, cache, harness):
            self.assertTrue(harness.wait_for_log("2 files in"), harness.log_text())
            os.remove(os.path.join(share, "tone.wav"))
            harness.command("rebuild", "rebuilt")
            self.assertTrue(harness.wait_for_log("1 file in"), harness.log_text())
            with sqlite3.connect(cache) as db:
                self.assertEqual(db.execute("SELECT COUNT(*) FROM MediaDetails").fetchone()[0], 1)


def browse_items(harness, object_id):
    """The DIDL-Lite items a plain SOAP Browse of object_id's children lists."""
    body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">'
            '<s:Body><u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1">'
            f'<ObjectID>{object_id}</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>'
            '<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount>'
            '<SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>')
    request = urllib.request.Request(
        f"http://127.0.0.1:{harness.description_port}/control/ContentDirectory", data=body.encode(),
        headers={"Content-Type": 'text/xml; charset="utf-8"',
                 "SOAPACTION": '"urn:schemas-upnp-org:service:ContentDirectory:1#Browse"'})
    with urllib.request.urlopen(request, timeout=10) as reply:
        envelope = ElementTree.fromstring(reply.read())
    return list(ElementTree.fromstring(envelope.find(".//Result").text).iter(DIDL + "item"))


def browse_titles(harness, object_id):
    return [item.findtext(DC + "title") for item in browse_items(harness, object_id)]


def make_song(share):
    run(["ffmpeg", "-loglevel", "error", *FIXTURES["song.mp3"], os.path.join(share, "song.mp3")])


class Retagged(unittest.TestCase):
    """A tag editor that rewrites a song in place and keeps its size and modification time
    (as some do on request) still gets its new tags shown: the change time moved."""

    def test_new_tags_show_after_the_rebuild(self):
        with service_on_a_share_of_its_own(make_song) as (share, _, harness):
            self.assertTrue(harness.wait_for_log("1 file in"), harness.log_text())
            self.assertTrue(harness.wait_for_log("UPnP/DLNA: serving"), harness.log_text())
            self.assertEqual(browse_titles(harness, "vmusic"), ["Morning Song"])
            song = os.path.join(share, "song.mp3")
            retagged = os.path.join(share, "..", "retagged.mp3")
            args = [a.replace("title=Morning Song", "title=Evening Sung") for a in FIXTURES["song.mp3"]]
            run(["ffmpeg", "-loglevel", "error", *args, retagged])
            before = os.stat(song)
            with open(retagged, "rb") as new:
                data = new.read()
            self.assertEqual(len(data), before.st_size, "the new tag should leave the size as it was")
            with open(song, "r+b") as old:
                old.write(data)
            os.utime(song, ns=(before.st_atime_ns, before.st_mtime_ns))
            harness.command("rebuild", "rebuilt")
            deadline = time.monotonic() + 30
            titles = browse_titles(harness, "vmusic")
            while titles != ["Evening Sung"] and time.monotonic() < deadline:
                time.sleep(0.1)
                titles = browse_titles(harness, "vmusic")
            self.assertEqual(titles, ["Evening Sung"], harness.log_text())
            self.assertEqual(harness.log_text().count("(0 from the cache, 1 probed"), 2, "probed again, not cached")


class Busy(unittest.TestCase):
    """Browse answers at once while many files wait for their details."""

    def test_browse_before_probing_finishes_answers_at_once(self):
        with service_on_a_share_of_its_own(make_many) as (_, _, harness):
            self.assertTrue(harness.wait_for_log("UPnP/DLNA: serving"), harness.log_text())
            items = browse_items(harness, "vmusic")
            self.assertEqual(len(items), 3000)
            waiting = [i for i in items if "duration" not in i.find(DIDL + "res").attrib]
            self.assertTrue(waiting, "every item had its details before the first Browse")
            self.assertTrue(harness.wait_for_log(" without details)", 120), harness.log_text())


def make_covered_song(share):
    run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=duration=1", "-f", "lavfi", "-i",
         "testsrc=size=400x200:duration=1", "-map", "0:a", "-map", "1:v", "-frames:v", "1", "-c:a", "libmp3lame",
         "-c:v", "png", "-disposition:v", "attached_pic", os.path.join(share, "covered.mp3")])


class Art(unittest.TestCase):
    """A song's own cover is known once it is probed; its art is made on request, in the same cache."""

    def test_a_song_with_a_cover_of_its_own_offers_it_once_probed(self):
        with service_on_a_share_of_its_own(make_covered_song) as (share, cache, harness):
            self.assertTrue(harness.wait_for_log(" without details)", 60), harness.log_text())
            self.context, self.control_point, device = players_test.find_device(harness.udn)
            self.directory = device.get_service(CONTENT_DIRECTORY)
            row = next(c for c in self.browse("0")[0] if c.get_title() == "share")
            song = []
            self.assertTrue(players_test.iterate_until(
                lambda: song or [song.append(i) for i in self.browse(row.get_id())[0] if i.get_album_art()]))
            art = song[0].get_album_art()
            with urllib.request.urlopen(art, timeout=20) as reply:
                self.assertEqual(reply.headers["Content-Type"], "image/jpeg")
                jpeg = reply.read()
            path = os.path.join(share, "..", "art.jpg")
            with open(path, "wb") as f:
                f.write(jpeg)
            stream = ffprobe(path)["streams"][0]
            self.assertEqual((stream["codec_name"], stream["width"], stream["height"]), ("mjpeg", 160, 80))
            with sqlite3.connect(cache) as db:
                self.assertEqual(db.execute("SELECT COUNT(*) FROM Art WHERE jpeg IS NOT NULL").fetchone()[0], 1)

    call = players_test.Players.call
    browse = players_test.Players.browse


if __name__ == "__main__":
    unittest.main(verbosity=2)
