// The cache database: entries hold while the file is unchanged, survive a reopen, and go with the files.
#include "media/details_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/fs_support.h"

namespace {

// Checks the cache through its public calls alone: open a database in a temporary folder, store
// under a FileStamp, look up again. A lookup answers in layers: the outer one says whether there
// is an entry, the inner one whether it holds a result or a stored failure. Art adds a third
// layer, since a file may have been examined and found to have none. The tests that reopen a
// database close the first cache by ending its scope. This function fills in the details the round
// trip has to bring back equal.
MediaDetails fullDetails()
{
    MediaDetails d;
    d.kind = MediaDetails::Kind::Video;
    d.container = "mpegts";
    d.durationMs = 61'234;
    d.bitRate = 4'500'000;
    d.hasCover = true;
    d.transportPacketSize = 192;
    d.transportTimestamps = true;
    d.video = MediaDetails::Video{"h264", 1920, 1080, 100, 41, 29.97, true, 4'000'000};
    d.audio = MediaDetails::Audio{"ac3", -99, 48000, 6, 0, 448'000};
    // The byte \xe9 alone is not valid UTF-8, so the title comes back equal only if text is kept
    // byte for byte.
    d.tags = {"Title \xe9", "Artist", "Album", "Album Artist", "Genre", 7, "2020-01-02"};
    return d;
}

// The device number is above the largest signed 64-bit value, and the times are in nanoseconds, so
// a signed, rounded or narrowed column would spoil the match.
const FileStamp kStamp{FileIdentity{0xffff'0000'0000'0001ull, 42}, 1000, 1'700'000'000'123'456'789,
                       1'700'000'000'223'456'789};

TEST(DetailsCache, EntriesSurviveAReopen)
{
    TempDir dir;
    const auto file = dir.at("sub/media.db");
    MediaDetails song;
    song.container = "mp3";
    song.audio = MediaDetails::Audio{"mp3", -99, 44100, 2, 0, 128'000};
    const FileStamp songStamp{FileIdentity{1, 2}, 3, 4};
    const FileStamp brokenStamp{FileIdentity{1, 3}, 3, 4};
    {
        // This cache lives only inside the braces, so the lookups below read what reached the
        // file, not what the first object held in memory.
        auto cache = DetailsCache::open(file);
        ASSERT_TRUE(cache) << cache.error();
        ASSERT_TRUE((*cache)->store(kStamp, fullDetails()));
        ASSERT_TRUE((*cache)->store(songStamp, song));
        ASSERT_TRUE((*cache)->store(brokenStamp, Failure{"read x: Invalid data"}));
    }
    auto cache = DetailsCache::open(file);
    ASSERT_TRUE(cache) << cache.error();
    const auto video = (*cache)->lookup(kStamp);
    ASSERT_TRUE(video && *video);
    EXPECT_EQ(**video, fullDetails());
    const auto audio = (*cache)->lookup(songStamp);
    ASSERT_TRUE(audio && *audio);
    EXPECT_EQ(**audio, song); // no video, no duration: absent again, not zero
    const auto broken = (*cache)->lookup(brokenStamp);
    ASSERT_TRUE(broken);
    // An entry was found, but it holds the failure: a file that could not be read is remembered
    // along with its reason.
    ASSERT_FALSE(*broken);
    EXPECT_EQ(broken->error(), "read x: Invalid data");
}

TEST(DetailsCache, AChangedFileMisses)
{
    TempDir dir;
    auto cache = DetailsCache::open(dir.at("media.db"));
    ASSERT_TRUE(cache) << cache.error();
    ASSERT_TRUE((*cache)->store(kStamp, fullDetails()));
    struct Case {
        const char* name;
        FileStamp stamp;
    };
    // Four copies differ from kStamp in one field each, so a miss below is down to that field
    // alone.
    FileStamp otherDevice = kStamp, otherInode = kStamp, otherSize = kStamp, otherTime = kStamp;
    FileStamp rewritten = kStamp; // in place, size and modification time kept
    otherDevice.identity.device = 2;
    otherInode.identity.inode = 43;
    otherSize.size = 1001;
    otherTime.modifiedNs += 1;
    rewritten.changedNs += 1;
    for (const Case& c : {Case{"device", otherDevice}, Case{"inode", otherInode}, Case{"size", otherSize},
                          Case{"modified", otherTime}, Case{"changed", rewritten}}) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE((*cache)->lookup(c.stamp));
    }
    // A new probe of the changed file replaces the entry.
    ASSERT_TRUE((*cache)->store(otherTime, Failure{"read y: cut short"}));
    // Storing under the same device and inode replaced the old entry, so the earlier stamp no
    // longer matches although it was stored first.
    EXPECT_FALSE((*cache)->lookup(kStamp));
    EXPECT_TRUE((*cache)->lookup(otherTime));
}

TEST(DetailsCache, KeepOnlyDropsFilesGone)
{
    TempDir dir;
    auto cache = DetailsCache::open(dir.at("media.db"));
    ASSERT_TRUE(cache) << cache.error();
    std::vector<FileStamp> stamps;
    for (std::uint64_t inode = 1; inode <= 5; ++inode) {
        stamps.push_back(FileStamp{FileIdentity{9, inode}, 1, 1});
        ASSERT_TRUE((*cache)->store(stamps.back(), fullDetails()));
    }
    // Inodes 2 and 4 are kept and 1, 3 and 5 go, which makes three dropped. Identity 99 was never
    // stored and must not alter the count.
    const auto dropped = (*cache)->keepOnly({stamps[1].identity, stamps[3].identity, FileIdentity{9, 99}});
    ASSERT_TRUE(dropped) << dropped.error();
    EXPECT_EQ(*dropped, 3u);
    // Index i holds inode i + 1, so the survivors are at 1 and 3.
    for (std::size_t i = 0; i < stamps.size(); ++i)
        EXPECT_EQ((*cache)->lookup(stamps[i]).has_value(), i == 1 || i == 3) << i;
}

TEST(DetailsCache, ArtIsBoundedLeastRecentlyUsedFirst)
{
    TempDir dir;
    const auto file = dir.at("media.db");
    const FileStamp a{FileIdentity{1, 1}, 1, 1}, b{FileIdentity{1, 2}, 1, 1}, c{FileIdentity{1, 3}, 1, 1};
    const std::string jpeg(1000, '\0'); // bytes kept exactly, zeros included
    {
        // The bound of 2500 bytes has room for two pictures of 1000 but not for three.
        auto cache = DetailsCache::open(file, 2500);
        ASSERT_TRUE(cache) << cache.error();
        ASSERT_TRUE((*cache)->storeArt(a, std::optional<std::string>(jpeg)));
        ASSERT_TRUE((*cache)->storeArt(b, std::optional<std::string>(jpeg)));
        // A lookup counts as a use. Without this line a would be the oldest and would go when c is
        // stored, instead of b.
        ASSERT_TRUE((*cache)->lookupArt(a)); // a is now newer than b
        ASSERT_TRUE((*cache)->storeArt(c, std::optional<std::string>(jpeg)));
        EXPECT_FALSE((*cache)->lookupArt(b));
    }
    // The bound and the order hold across a reopen.
    auto cache = DetailsCache::open(file, 2500);
    ASSERT_TRUE(cache) << cache.error();
    // This lookup also makes a newer than c, which was the last one stored before the reopen.
    // Storing b next therefore pushes out c.
    const auto kept = (*cache)->lookupArt(a);
    ASSERT_TRUE(kept && *kept && **kept);
    EXPECT_EQ(***kept, jpeg);
    ASSERT_TRUE((*cache)->storeArt(b, std::optional<std::string>(jpeg)));
    EXPECT_FALSE((*cache)->lookupArt(c));
    EXPECT_TRUE((*cache)->lookupArt(a));

    // "No art" and a failure are kept too, so neither is worked out again.
    const FileStamp none{FileIdentity{2, 1}, 1, 1}, broken{FileIdentity{2, 2}, 1, 1};
    // An empty optional means the file was examined and has no art, which differs from having no
    // entry at all.
    ASSERT_TRUE((*cache)->storeArt(none, std::optional<std::string>()));
    ASSERT_TRUE((*cache)->storeArt(broken, Failure{"decode x: Invalid data"}));
    const auto noArt = (*cache)->lookupArt(none);
    ASSERT_TRUE(noArt && *noArt);
    EXPECT_FALSE(**noArt);
    const auto failed = (*cache)->lookupArt(broken);
    ASSERT_TRUE(failed && !*failed);
    EXPECT_EQ(failed->error(), "decode x: Invalid data");

    // keepOnly clears art as well as details: a still had its picture a moment ago and loses it
    // here.
    ASSERT_TRUE((*cache)->keepOnly({b.identity}));
    EXPECT_FALSE((*cache)->lookupArt(a));
    EXPECT_TRUE((*cache)->lookupArt(b));
}

TEST(DetailsCache, NotADatabaseStartsAgainEmpty)
{
    TempDir dir;
    const auto file = dir.at("media.db");
    // The bytes are no database, yet open must succeed and the cache must then store and find
    // entries as usual.
    writeFile(file, std::string(4096, 'x'));
    auto cache = DetailsCache::open(file);
    ASSERT_TRUE(cache) << cache.error();
    ASSERT_TRUE((*cache)->store(kStamp, fullDetails()));
    EXPECT_TRUE((*cache)->lookup(kStamp));
}

TEST(DetailsCache, DefaultPathFollowsXdgCacheHome)
{
    const char* saved = std::getenv("XDG_CACHE_HOME");
    // The value is copied because setenv may invalidate the pointer getenv returned. After this,
    // saved is only tested for null, to tell an unset variable from an empty one.
    const std::string previous = saved ? saved : "";
    ::setenv("XDG_CACHE_HOME", "/srv/cache", 1);
    EXPECT_EQ(DetailsCache::defaultPath(), "/srv/cache/reelhouse/media.db");
    ::setenv("XDG_CACHE_HOME", "relative", 1); // not absolute: ignored, as the XDG rules say
    ::setenv("HOME", ::getenv("HOME") ? ::getenv("HOME") : "/home/x", 1);
    EXPECT_EQ(DetailsCache::defaultPath(), std::filesystem::path(::getenv("HOME")) / ".cache/reelhouse/media.db");
    if (saved)
        ::setenv("XDG_CACHE_HOME", previous.c_str(), 1);
    else
        ::unsetenv("XDG_CACHE_HOME");
}

} // namespace
