// Art on the HTTP port: offered in the tree, made on the first request, kept in the cache, refused for anything else.
#include "upnp/art_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "catalogue/share_catalogue.h"
#include "client/protocol_client.h"
#include "media/cover_art.h"
#include "tests/media/media_fixtures.h"
#include "tests/support/fs_support.h"
#include "tests/support/recording.h"
#include "tests/upnp/http_exchange.h"
#include "upnp/content_directory.h"
#include "upnp/media_responder.h"

namespace {

constexpr const char* kBase = "http://10.0.0.2:8200";

// The fixtures, made once: a film, a picture, a song with a cover file in its
// folder and one without, and a "film" that is not one.
class ArtFiles {
public:
    static const ArtFiles& get()
    {
        static const ArtFiles files;
        return files;
    }
    TempDir dir;
    std::filesystem::path media = dir.path() / "media";
    bool linked = false;

private:
    ArtFiles()
    {
        makeMedia(media / "film.mp4", "-f lavfi -i testsrc=s=320x240:r=25:d=2 -pix_fmt yuv420p -c:v libx264 -preset veryfast");
        makeMedia(media / "photo.png", "-f lavfi -i testsrc=s=640x480:d=1 -frames:v 1");
        makeMedia(media / "album/song.mp3", "-f lavfi -i sine=d=1 -c:a libmp3lame");
        makeMedia(media / "album/cover.jpg", "-f lavfi -i testsrc=s=300x300:d=1 -frames:v 1");
        makeMedia(media / "single/lone.mp3", "-f lavfi -i sine=d=1 -c:a libmp3lame");
        makeMedia(media / "linked/song2.mp3", "-f lavfi -i sine=d=1 -c:a libmp3lame");
        linked = makeSymlink(media / "album/cover.jpg", media / "linked/cover.jpg");
        makeMedia(media / "wide.png", "-f lavfi -i testsrc=s=400x200:d=1 -frames:v 1");
        makeMedia(media / "single/covered.mp3", "-f lavfi -i sine=d=1 -i " + quoted((media / "wide.png").string())
                                                    + " -map 0 -map 1 -c:a libmp3lame -c:v png -disposition:v attached_pic");
        writeFile(media / "broken.mp4", "not a film at all");
        writeFile(media / "cut.mp4", readFile(media / "film.mp4").substr(0, 3000)); // cut short while copied
    }
};

struct Picture {
    int width = 0;
    int height = 0;
    std::string codec;
};

// What ffprobe makes of the bytes.
Picture probedPicture(const TempDir& dir, const std::string& bytes)
{
    const auto path = dir.at("served.jpg");
    writeFile(path, bytes);
    const std::string out = commandOutput("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "
                                          + quoted(path.string()));
    Picture picture;
    char codec[32] = {};
    if (std::sscanf(out.c_str(), "%31[^,],%d,%d", codec, &picture.width, &picture.height) == 3)
        picture.codec = codec;
    return picture;
}

class ArtOnThePort : public ::testing::Test {
protected:
    void SetUp() override
    {
        files = &ArtFiles::get();
        store = makeStore();
        build();
        responder = std::make_unique<MediaResponder>([this] { return index; }, log, display);
        MediaResponder::Options options;
        options.port = 0;
        options.art = store;
        responder->start(options);
    }

    // A store over the test's cache file, counting the art it makes.
    std::shared_ptr<ArtStore> makeStore()
    {
        auto cache = DetailsCache::open(cacheDir.at("media.db"));
        EXPECT_TRUE(cache) << cache.error();
        ArtStore::Options options;
        options.maker = [this](const std::string& path) {
            ++made;
            return coverArtOf(path);
        };
        return std::make_shared<ArtStore>(cache ? std::shared_ptr<DetailsCache>(std::move(*cache)) : nullptr, log,
                                          options);
    }

    void build(const ProbedFiles* probed = nullptr)
    {
        ShareList entries;
        std::vector<ShareRow> rows;
        for (const char* folder : {"", "album/", "single/", "linked/"}) {
            const std::string directory = (files->media / folder).string();
            AddMatchingFiles(directory.ends_with('/') ? directory : directory + "/", "*", entries);
            rows.push_back({directory.ends_with('/') ? directory : directory + "/", "*", entries.size()});
        }
        catalogue.publish(entries, rows);
        index = MediaIndex::build(catalogue.view(), ++updates, index.get(), StableHash, probed, store.get());
    }

    const MediaItem& item(const std::string& fileName) const
    {
        for (const MediaItem& i : index->items()) {
            if (i.fileName == fileName)
                return i;
        }
        throw std::runtime_error("no item " + fileName);
    }

    std::string didl(const std::string& fileName) const
    {
        BrowseRequest request;
        request.objectId = "i" + item(fileName).key;
        request.metadata = true;
        return std::get<BrowseResult>(index->browse(request, kBase)).didl;
    }

    Response get(const std::string& target, const char* method = "GET")
    {
        return exchange(responder->port(), target, "", method);
    }

    const ArtFiles* files = nullptr;
    TempDir cacheDir;
    std::atomic<int> made{0};
    std::uint32_t updates = 0;
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::shared_ptr<RecordingDisplay> display = std::make_shared<RecordingDisplay>();
    std::shared_ptr<ArtStore> store;
    ShareCatalogue catalogue;
    std::shared_ptr<const MediaIndex> index;
    std::unique_ptr<MediaResponder> responder;
};

TEST_F(ArtOnThePort, OfferedForFilmsPicturesAndSongsWithACover)
{
    const std::string film = didl("film.mp4");
    const std::string art = std::string(kBase) + ArtPath(item("film.mp4"));
    EXPECT_NE(film.find(R"(<upnp:albumArtURI dlna:profileID="JPEG_TN">)" + art + "</upnp:albumArtURI>"),
              std::string::npos)
        << film;
    EXPECT_NE(film.find(R"(<res protocolInfo="http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;)"), std::string::npos);
    EXPECT_NE(film.find(art + "</res></item>"), std::string::npos);

    const std::string photo = didl("photo.png");
    EXPECT_EQ(photo.find("albumArtURI"), std::string::npos) << "a picture is its own art";
    EXPECT_NE(photo.find("DLNA.ORG_PN=JPEG_TN"), std::string::npos);

    EXPECT_NE(didl("song.mp3").find("albumArtURI"), std::string::npos) << "cover.jpg in its folder";
    EXPECT_EQ(didl("lone.mp3").find("albumArtURI"), std::string::npos);
    EXPECT_EQ(didl("lone.mp3").find("JPEG_TN"), std::string::npos);
    if (files->linked) {
        EXPECT_FALSE(item("song2.mp3").art) << "a cover file that is a link could lead outside the shares";
    }

    // Without an art source nothing is offered.
    const auto plain = MediaIndex::build(catalogue.view(), 1);
    for (const MediaItem& i : plain->items())
        EXPECT_FALSE(i.art) << i.fileName;
}

// Whether a song holds a cover is known once it is probed.
TEST_F(ArtOnThePort, ASongWithACoverOfItsOwnOffersItOnceProbed)
{
    EXPECT_FALSE(item("covered.mp3").art);
    const MediaItem& song = item("covered.mp3");
    auto details = std::make_shared<ItemDetails>();
    details->media.hasCover = true;
    const auto stamp = StampOf(song.path);
    ASSERT_TRUE(stamp);
    ProbedFiles probed{{song.path, ProbedFile{song.device, song.inode, song.size, stamp->modifiedNs, stamp->changedNs, details}}};
    build(&probed);
    ASSERT_TRUE(item("covered.mp3").art);
    EXPECT_NE(didl("covered.mp3").find("albumArtURI"), std::string::npos);
    Response r = get(ArtPath(item("covered.mp3")));
    ASSERT_EQ(r.status, 200);
    const Picture picture = probedPicture(cacheDir, r.body);
    EXPECT_EQ(picture.width, 160);
    EXPECT_EQ(picture.height, 80);
}

TEST_F(ArtOnThePort, ServesAThumbnailJpegMadeOnceAndKept)
{
    for (const char* name : {"film.mp4", "photo.png", "song.mp3"}) {
        SCOPED_TRACE(name);
        Response r = get(ArtPath(item(name)));
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.headers["content-type"], "image/jpeg");
        EXPECT_NE(r.headers["contentfeatures.dlna.org"].find("DLNA.ORG_PN=JPEG_TN"), std::string::npos);
        const Picture picture = probedPicture(cacheDir, r.body);
        EXPECT_EQ(picture.codec, "mjpeg");
        EXPECT_GT(picture.width, 0);
        EXPECT_LE(picture.width, kArtSide);
        EXPECT_LE(picture.height, kArtSide);
        Response head = get(ArtPath(item(name)), "HEAD");
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.headers["content-length"], std::to_string(r.body.size()));
    }
    EXPECT_EQ(made, 3) << "each made once, then taken from the cache";

    // A restart makes none again.
    store = makeStore();
    EXPECT_TRUE(store->artOf(item("film.mp4").path, {item("film.mp4").device, item("film.mp4").inode}));
    EXPECT_EQ(made, 3);
}

TEST_F(ArtOnThePort, OnlyForListedFilesThatOfferIt)
{
    const std::string refused[] = {
        ArtPath(item("lone.mp3")), // listed, but no art to make
        "/art/nosuchkey.jpg",
        "/art/" + item("film.mp4").key,
        "/art/" + item("film.mp4").key + ".png",
        "/art/../" + item("film.mp4").key + ".jpg",
        "/art/" + item("film.mp4").key + "/../../cover.jpg",
        "/art/%2E%2E%2Falbum%2Fcover.jpg",
        "/media/" + item("film.mp4").key + "/cover.jpg",
    };
    for (const std::string& target : refused)
        EXPECT_EQ(get(target).status, 404) << target;
    EXPECT_EQ(made, 0);

    // A film swapped since the scan is another file: none of its art.
    const auto copy = cacheDir.at("film-copy.mp4");
    std::filesystem::copy_file(files->media / "film.mp4", copy);
    EXPECT_FALSE(store->artOf(copy.string(), {item("film.mp4").device, item("film.mp4").inode}));
}

TEST_F(ArtOnThePort, ArtThatFailsIsLoggedOnceAndOfferedNoMore)
{
    int changes = 0;
    store->onNewFailure([&] { ++changes; });
    const char* failing[] = {"broken.mp4", "cut.mp4"};
    for (const char* name : failing) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(item(name).art); // a video always may have a frame, until it is tried
        EXPECT_EQ(get(ArtPath(item(name))).status, 404);
        EXPECT_EQ(get(ArtPath(item(name))).status, 404);
        int logged = 0;
        for (const std::string& line : log->lines())
            logged += line.starts_with("media art: ") && line.find(name) != std::string::npos;
        EXPECT_EQ(logged, 1);
    }
    EXPECT_EQ(made, 2);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(get(ArtPath(item("film.mp4"))).status, 200) << "the port goes on serving";

    build();
    for (const char* name : failing) {
        EXPECT_FALSE(item(name).art) << name;
        EXPECT_EQ(didl(name).find("JPEG_TN"), std::string::npos) << name;
    }

    // Remembered across a restart, from the cache.
    store = makeStore();
    build();
    EXPECT_FALSE(item("broken.mp4").art);
    EXPECT_FALSE(item("cut.mp4").art);
    EXPECT_TRUE(item("film.mp4").art);
}

TEST_F(ArtOnThePort, ConcurrentRequestsForOneFileMakeItOnce)
{
    std::atomic<int> making{0};
    std::atomic<int> most{0};
    ArtStore::Options options;
    options.makers = 4;
    options.maker = [&](const std::string& path) {
        const int now = ++making;
        most = std::max(most.load(), now);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ++made;
        --making;
        return coverArtOf(path);
    };
    auto cache = DetailsCache::open(cacheDir.at("other.db"));
    ASSERT_TRUE(cache);
    ArtStore shared(std::shared_ptr<DetailsCache>(std::move(*cache)), log, options);
    const MediaItem& film = item("film.mp4");
    std::vector<std::thread> askers;
    std::atomic<int> served{0};
    for (int i = 0; i < 6; ++i)
        askers.emplace_back([&] { served += shared.artOf(film.path, {film.device, film.inode}).has_value(); });
    for (auto& t : askers)
        t.join();
    EXPECT_EQ(served, 6);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(most, 1);
}

} // namespace
