// Art: the embedded cover, a cover file beside the song, a frame a tenth into a video, a picture itself; all JPEG_TN.
#include "media/cover_art.h"

#include <gtest/gtest.h>

#include "media/dlna_profile.h"
#include "media/media_probe.h"
#include "tests/media/media_fixtures.h"
#include "tests/support/fs_support.h"

namespace {

struct Art {
    int width = 0;
    int height = 0;
    std::string profile;
};

// What the art's bytes are, read back with the probe.
Art readArt(const std::string& jpeg)
{
    const auto d = probeMemory(jpeg, "art.jpg");
    if (!d || !d->video)
        return {};
    return {d->video->width, d->video->height, DlnaProfileOf(*d).value_or("")};
}

// The art's average colour, as red, green and blue bytes, from ffmpeg.
std::string averageColour(const TempDir& dir, const std::string& jpeg)
{
    const auto path = dir.at("art-out.jpg");
    writeFile(path, jpeg);
    return commandOutput("ffmpeg -nostdin -v error -i " + quoted(path.string())
                         + " -vf scale=1:1 -f rawvideo -pix_fmt rgb24 -");
}

TEST(CoverArt, FromEachSourceScaledToAThumbnail)
{
    TempDir dir;
    const auto wide = dir.at("wide.png");
    makeMedia(wide, "-f lavfi -i testsrc=s=400x200:d=1 -frames:v 1");
    makeMedia(dir.at("tagged.mp3"), "-f lavfi -i sine=d=1 -i " + quoted(wide.string())
                                        + " -map 0 -map 1 -c:a libmp3lame -c:v png -disposition:v attached_pic");
    makeMedia(dir.at("album/song.m4a"), "-f lavfi -i sine=d=1 -c:a aac");
    makeMedia(dir.at("album/Folder.JPG"), "-f lavfi -i testsrc=s=300x300:d=1 -frames:v 1");
    makeMedia(dir.at("film.mp4"), "-f lavfi -i testsrc=s=320x240:r=25:d=2 -pix_fmt yuv420p -c:v libx264 -preset veryfast");
    makeMedia(dir.at("photo.png"), "-f lavfi -i testsrc=s=1000x2000:d=1 -frames:v 1");
    makeMedia(dir.at("small.jpg"), "-f lavfi -i testsrc=s=100x50:d=1 -frames:v 1");

    struct Case {
        const char* file;
        int width;
        int height;
    };
    const Case cases[] = {
        {"tagged.mp3", 160, 80},    // the attached picture
        {"album/song.m4a", 160, 160}, // the folder's cover file, found whatever its case
        {"film.mp4", 160, 120},     // a frame
        {"photo.png", 80, 160},     // the picture itself
        {"small.jpg", 100, 50},     // never enlarged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto art = coverArtOf(dir.at(c.file).string());
        ASSERT_TRUE(art) << art.error();
        ASSERT_TRUE(*art);
        const Art read = readArt(**art);
        EXPECT_EQ(read.width, c.width);
        EXPECT_EQ(read.height, c.height);
        EXPECT_EQ(read.profile, "JPEG_TN");
    }
}

TEST(CoverArt, CoverFilesInTheirOrderAndNoneWithout)
{
    TempDir dir;
    makeMedia(dir.at("a/song.mp3"), "-f lavfi -i sine=d=1 -c:a libmp3lame");
    EXPECT_FALSE(*coverArtOf(dir.at("a/song.mp3").string()));

    makeMedia(dir.at("a/front.jpg"), "-f lavfi -i color=c=red:s=64x64:d=1 -frames:v 1");
    makeMedia(dir.at("a/cover.jpg"), "-f lavfi -i color=c=blue:s=64x64:d=1 -frames:v 1");
    const auto art = coverArtOf(dir.at("a/song.mp3").string());
    ASSERT_TRUE(art && *art);
    const std::string rgb = averageColour(dir, **art);
    ASSERT_EQ(rgb.size(), 3u);
    EXPECT_GT(static_cast<unsigned char>(rgb[2]), 200) << "cover.jpg goes before front.jpg";

    makeMedia(dir.at("c/song.mp3"), "-f lavfi -i sine=d=1 -c:a libmp3lame");
    if (makeSymlink(dir.at("a/cover.jpg"), dir.at("c/cover.jpg"))) {
        EXPECT_FALSE(*coverArtOf(dir.at("c/song.mp3").string())) << "a link could lead outside the shares";
    }
}

// The opening is often a black or title frame: the art is the key frame a
// tenth in (key frames every 0.4 s here, the red opening 0.5 s long).
TEST(CoverArt, VideoFrameIsATenthIn)
{
    TempDir dir;
    const auto film = dir.at("film.ts");
    makeMedia(film, "-filter_complex \"color=c=red:s=320x240:r=25:d=0.5[a];color=c=blue:s=320x240:r=25:d=9.5[b];"
                    "[a][b]concat=n=2:v=1:a=0,format=yuv420p\" -c:v libx264 -preset veryfast -g 10");
    const auto art = coverArtOf(film.string());
    ASSERT_TRUE(art) << art.error();
    ASSERT_TRUE(*art);
    const std::string rgb = averageColour(dir, **art);
    ASSERT_EQ(rgb.size(), 3u);
    EXPECT_LT(static_cast<unsigned char>(rgb[0]), 60);
    EXPECT_GT(static_cast<unsigned char>(rgb[2]), 200);
}

TEST(CoverArt, BrokenFilesFail)
{
    TempDir dir;
    writeFile(dir.at("broken.mp4"), "not a film");
    const auto art = coverArtOf(dir.at("broken.mp4").string());
    ASSERT_FALSE(art);
    EXPECT_NE(art.error().find("broken.mp4"), std::string::npos);

    // A cover file that is not a picture is the song's failure to have art, said as such.
    makeMedia(dir.at("b/song.mp3"), "-f lavfi -i sine=d=1 -c:a libmp3lame");
    writeFile(dir.at("b/cover.jpg"), "not a picture");
    const auto beside = coverArtOf(dir.at("b/song.mp3").string());
    ASSERT_FALSE(beside);
    EXPECT_NE(beside.error().find("cover.jpg"), std::string::npos);
}

} // namespace
