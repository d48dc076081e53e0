// Subtitle files beside videos: offered with the video in the tree, served on the HTTP port, nothing else reachable.
#include <gtest/gtest.h>

#include <filesystem>

#include "catalogue/share_catalogue.h"
#include "catalogue/share_scan.h"
#include "client/protocol_client.h"
#include "tests/support/fs_support.h"
#include "tests/support/recording.h"
#include "tests/upnp/http_exchange.h"
#include "upnp/content_directory.h"
#include "upnp/didl_lite.h"
#include "upnp/media_responder.h"

namespace {

// Only handed to browse() as the front of the URLs it writes; no test connects to it. Requests go
// to the responder's own port.
constexpr const char* kBase = "http://10.0.0.2:8200";
// Starts with the character 1, which the one-byte range request relies on.
const std::string kSubRip = "1\n00:00:01,000 --> 00:00:02,000\nHello\n";

class Subtitles : public ::testing::Test {
protected:
    void SetUp() override
    {
        films = dir.path() / "films";
        std::filesystem::create_directories(films);
        writeFile(films / "Film.mkv", "film");
        writeFile(films / "Film.srt", kSubRip);
        writeFile(films / "Film.ASS", "[Script Info]\n");
        writeFile(films / "Film.nfo", "not a subtitle");
        writeFile(films / "Other.mkv", "other");
        writeFile(films / "other.srt", "another base name: case counts");
        writeFile(dir.path() / "secret.txt", "outside the shares");
        linked = makeSymlink(dir.path() / "secret.txt", films / "Linked.srt");
        writeFile(films / "Linked.mkv", "linked");
        build();
        // The lambda reads the member at each call, so a later build() takes effect in the running
        // responder. It returns a copy of the shared pointer, which keeps an index alive for as
        // long as the caller holds it.
        responder = std::make_unique<MediaResponder>([this] { return index; }, log, display);
        MediaResponder::Options options;
        // Port 0 lets the system choose a free one, so tests can run side by side; port() tells
        // which it became.
        options.port = 0;
        responder->start(options);
    }

    // The mask lists videos only: the subtitles are found beside them all the same.
    void build()
    {
        ShareList entries;
        AddMatchingFiles(films.string() + "/", "*.mkv", entries);
        // The row's last value is the length of the list once its files have been added, so this
        // must come after AddMatchingFiles.
        catalogue.publish(entries, {{films.string() + "/", "*.mkv", entries.size()}});
        index = MediaIndex::build(catalogue.view(), 1);
    }

    // The reference points into the current index. Once build() or a test replaces that index it
    // may dangle, so look the item up again or copy what is needed first.
    const MediaItem& item(const std::string& fileName) const
    {
        for (const MediaItem& i : index->items()) {
            if (i.fileName == fileName)
                return i;
        }
        throw std::runtime_error("no item " + fileName);
    }

    std::string didl(const MediaItem& i) const
    {
        BrowseRequest request;
        // An item's object id is its key with an i in front. With metadata set, the browse
        // describes that item itself; a failed browse makes std::get throw and so fails the test.
        request.objectId = "i" + i.key;
        request.metadata = true;
        return std::get<BrowseResult>(index->browse(request, kBase)).didl;
    }

    // Any extra header lines must bring their own line ends.
    Response get(const std::string& target, const std::string& extra = "", const char* method = "GET")
    {
        return exchange(responder->port(), target, extra, method);
    }

    TempDir dir;
    std::filesystem::path films;
    bool linked = false;
    ShareCatalogue catalogue;
    std::shared_ptr<const MediaIndex> index;
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::shared_ptr<RecordingDisplay> display = std::make_shared<RecordingDisplay>();
    // Declared last and so destroyed first, while the index its lambda reads and the folder it
    // serves from still exist.
    std::unique_ptr<MediaResponder> responder;
};

TEST_F(Subtitles, GoWithTheVideoOfTheirBaseNameAndAreNoItems)
{
    // Film, Other and Linked; ASSERT, as the lookups below depend on the tree being right.
    ASSERT_EQ(index->items().size(), 3u); // the videos only
    const MediaItem& film = item("Film.mkv");
    ASSERT_EQ(film.subtitles.size(), 2u);
    EXPECT_EQ(film.subtitles[0].fileName, "Film.srt"); // SubRip first, whatever the listing order
    EXPECT_EQ(film.subtitles[1].fileName, "Film.ASS");
    EXPECT_TRUE(item("Other.mkv").subtitles.empty());
    EXPECT_TRUE(item("Linked.mkv").subtitles.empty()) << "a link could lead outside the shares";

    const std::string text = didl(film);
    // Without this declaration the sec: elements would make the XML invalid for parsers that
    // honour namespaces.
    EXPECT_NE(text.find(R"(xmlns:sec="http://www.sec.co.kr/")"), std::string::npos);
    // The caption element and the res must both carry this same address.
    const std::string srt = std::string(kBase) + SubtitlePath(film, film.subtitles[0]);
    EXPECT_NE(text.find(R"(<sec:CaptionInfoEx sec:type="srt">)" + srt + "</sec:CaptionInfoEx>"), std::string::npos)
        << text;
    EXPECT_NE(text.find(R"(<res protocolInfo="http-get:*:text/srt:*">)" + srt + "</res>"), std::string::npos);
    EXPECT_NE(text.find(R"(<res protocolInfo="http-get:*:text/x-ass:*">)"), std::string::npos);
    EXPECT_TRUE(text.ends_with("</res></item></DIDL-Lite>"));
    EXPECT_EQ(didl(item("Other.mkv")).find("CaptionInfoEx"), std::string::npos);

    // Escaped once more for a SOAP envelope, as the rest of the item is.
    BrowseRequest soap;
    soap.objectId = "i" + film.key;
    soap.metadata = true;
    soap.forSoap = true;
    const std::string escaped = std::get<BrowseResult>(index->browse(soap, kBase)).didl;
    // Quotes are escaped as well as brackets, while the address stays as it was because it holds
    // nothing that needs escaping.
    EXPECT_NE(escaped.find("&lt;sec:CaptionInfoEx sec:type=&quot;srt&quot;&gt;" + srt), std::string::npos);
}

// The origin of an item's URLs is marked in its text by a control byte: one
// in a file name must not pass for it.
TEST_F(Subtitles, AControlByteInANameIsNoOriginMark)
{
    writeFile(films / "a\x01b.mkv", "x");
    writeFile(films / "a\x01b.srt", kSubRip);
    build();
    const MediaItem& odd = item("a\x01b.mkv");
    ASSERT_EQ(odd.subtitles.size(), 1u);
    // The plain text and the text for SOAP are both checked.
    for (const bool soap : {false, true}) {
        BrowseRequest request;
        request.objectId = "i" + odd.key;
        request.metadata = true;
        request.forSoap = soap;
        const std::string text = std::get<BrowseResult>(index->browse(request, kBase)).didl;
        EXPECT_EQ(text.find('\x01'), std::string::npos);
        std::size_t origins = 0;
        // Starting again one byte after each hit finds the next one; the loop ends when none is
        // left.
        for (std::size_t at = text.find(kBase); at != std::string::npos; at = text.find(kBase, at + 1))
            ++origins;
        EXPECT_EQ(origins, 3u) << "the file, the caption and the subtitle's res";
    }
}

TEST_F(Subtitles, ServedWithTheirTypeAndNamedToPlayersThatAsk)
{
    const MediaItem& film = item("Film.mkv");
    Response srt = get(SubtitlePath(film, film.subtitles[0]));
    EXPECT_EQ(srt.status, 200);
    EXPECT_EQ(srt.headers["content-type"], "text/srt");
    EXPECT_EQ(srt.body, kSubRip);
    // Both ends of a byte range are inclusive, so 0-0 is exactly the first byte.
    EXPECT_EQ(get(SubtitlePath(film, film.subtitles[0]), "Range: bytes=0-0\r\n").body, "1");
    EXPECT_EQ(get(SubtitlePath(film, film.subtitles[1])).headers["content-type"], "text/x-ass");
    {
        // The connection is still open when the panels are looked at, so one that lasts as long as
        // its connection would be seen.
        ProtocolClient client(responder->port());
        client.sendRaw("GET " + SubtitlePath(film, film.subtitles[0]) + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(readResponse(client).status, 200);
        EXPECT_TRUE(display->panels().empty()) << "a subtitle read shows no transfer panel";
    }

    // The header must give a complete URL with the address and port the player really used, not
    // kBase.
    const std::string origin = "http://127.0.0.1:" + std::to_string(responder->port());
    // HEAD must carry the same header, since a player may ask for it without fetching the video.
    for (const char* method : {"GET", "HEAD"}) {
        Response asked = get(MediaPath(film), "getCaptionInfo.sec: 1\r\n", method);
        EXPECT_EQ(asked.status, 200) << method;
        EXPECT_EQ(asked.headers["captioninfo.sec"], origin + SubtitlePath(film, film.subtitles[0])) << method;
    }
    // The header is left out when the player did not ask, and also when it asked but the video has
    // no subtitle.
    EXPECT_EQ(get(MediaPath(film)).headers.count("captioninfo.sec"), 0u);
    EXPECT_EQ(get(MediaPath(item("Other.mkv")), "getCaptionInfo.sec: 1\r\n").headers.count("captioninfo.sec"), 0u);
}

TEST_F(Subtitles, NothingElseBesideTheVideoIsReachable)
{
    const MediaItem& film = item("Film.mkv");
    const std::string key = film.key;
    // The secret file, Film.nfo and Film.mkv all exist, so their 404 is a refusal and not a
    // missing file. %2F and %2E are a slash and a dot: climbing out of the folder is tried both
    // plainly and encoded. The last target shows that the video's own path does not lead to its
    // subtitle either.
    const std::string refused[] = {
        "/subtitle/" + item("Other.mkv").key + "/Other.srt", // no such subtitle beside it
        "/subtitle/" + item("Other.mkv").key + "/other.srt", // another base name
        "/subtitle/" + key + "/Film.nfo",
        "/subtitle/" + key + "/Film.mkv",
        "/subtitle/" + key + "/..%2Fsecret.txt",
        "/subtitle/" + key + "/../secret.txt",
        "/subtitle/" + key + "/%2E%2E/%2E%2E/etc/passwd",
        "/subtitle/" + item("Linked.mkv").key + "/Linked.srt",
        "/subtitle/nosuchkey/Film.srt",
        "/subtitle/" + key,
        "/media/" + key + "/Film.srt",
    };
    for (const std::string& target : refused)
        EXPECT_EQ(get(target).status, 404) << target;
}

TEST_F(Subtitles, FoundBesideVideosInFoldersBelowTheRowsToo)
{
    std::filesystem::create_directories(films / "2024");
    writeFile(films / "2024" / "Trip.mkv", "trip");
    writeFile(films / "2024" / "Trip.vtt", "WEBVTT\n");
    writeFile(films / "Trip.srt", "beside another folder's video: not its");
    ShareList entries;
    // build() lists just the folder itself, so this test fills the catalogue with the whole tree.
    // The responder picks up the new index through its lambda.
    AddMatchingTree(films.string() + "/", "*.mkv", entries, nullptr);
    catalogue.publish(entries, {{films.string() + "/", "*.mkv", entries.size()}});
    index = MediaIndex::build(catalogue.view(), 2);
    const MediaItem& trip = item("Trip.mkv");
    // Exactly one: Trip.srt has the right base name but lies in the folder above.
    ASSERT_EQ(trip.subtitles.size(), 1u);
    EXPECT_EQ(trip.subtitles[0].fileName, "Trip.vtt");
    const Response vtt = get(SubtitlePath(trip, trip.subtitles[0]));
    EXPECT_EQ(vtt.status, 200);
    EXPECT_EQ(vtt.body, "WEBVTT\n");
}

TEST_F(Subtitles, ASubtitleSwappedOrGoneSinceTheTreeWasBuiltIsRefused)
{
    const MediaItem& film = item("Film.mkv");
    // Both paths are copied out as strings now, because film refers into the index that build()
    // replaces below.
    const std::string srt = SubtitlePath(film, film.subtitles[0]);
    const std::string ass = SubtitlePath(film, film.subtitles[1]);
    // Moved rather than deleted: a freed inode number could be given to the new file, which might
    // then pass for the old one.
    std::filesystem::rename(films / "Film.srt", dir.path() / "kept.srt"); // its inode stays taken
    writeFile(films / "Film.srt", "another file in its place");
    std::filesystem::remove(films / "Film.ASS");
    // A file of that name is there again, but it is not the one the tree recorded.
    EXPECT_EQ(get(srt).status, 404);
    EXPECT_EQ(get(ass).status, 404);
    // The new tree records the replacement, and the old path works again, so it does not depend on
    // which file stood there.
    build();
    EXPECT_EQ(get(srt).body, "another file in its place");
}

} // namespace
