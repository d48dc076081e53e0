// Probing files the ffmpeg command makes: details as ffprobe reads them, and hostile files refused within bounds.
#include "media/media_probe.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/media/media_fixtures.h"
#include "tests/support/fs_support.h"

namespace {

using Kind = MediaDetails::Kind;

// One value ffprobe prints for the file, e.g. ("format=duration").
double ffprobeValue(const std::filesystem::path& file, const std::string& entries, const std::string& streams = "")
{
    // With no stream selector the option is left out and the entries are asked of the whole file;
    // "v:0" and "a:0" pick the first video and first audio stream.
    const std::string select = streams.empty() ? "" : " -select_streams " + streams;
    std::istringstream out(commandOutput("ffprobe -v error" + select + " -show_entries " + entries
                                         + " -of default=noprint_wrappers=1:nokey=1 " + quoted(file.string())));
    double value = 0;
    // Only the first number is read. Text that is not a number, such as N/A, gives 0, so a
    // comparison with a real value then fails.
    out >> value;
    return value;
}

TEST(MediaProbe, TaggedMp3GivesItsTagsAndAudio)
{
    TempDir dir;
    const auto path = dir.at("song.mp3");
    // The track is given as 3/12, number and total; only the 3 is expected back.
    makeMedia(path, "-f lavfi -i sine=d=2:r=44100 -ac 2 -c:a libmp3lame -b:a 128k -metadata title='A Song' "
                    "-metadata artist=Someone -metadata album='An Album' -metadata album_artist='Some Band' "
                    "-metadata genre=Jazz -metadata track=3/12 -metadata date=2019");
    const auto d = probeFile(path.string());
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->kind, Kind::Audio);
    EXPECT_EQ(d->container, "mp3");
    EXPECT_FALSE(d->video);
    ASSERT_TRUE(d->audio);
    EXPECT_EQ(d->audio->codec, "mp3");
    EXPECT_EQ(d->audio->sampleRate, 44100);
    EXPECT_EQ(d->audio->channels, 2);
    EXPECT_EQ(d->audio->bitRate, 128000);
    EXPECT_EQ(d->tags.title, "A Song");
    EXPECT_EQ(d->tags.artist, "Someone");
    EXPECT_EQ(d->tags.album, "An Album");
    EXPECT_EQ(d->tags.albumArtist, "Some Band");
    EXPECT_EQ(d->tags.genre, "Jazz");
    EXPECT_EQ(d->tags.trackNumber, 3);
    EXPECT_EQ(d->tags.date, "2019");
    ASSERT_TRUE(d->durationMs);
    // ffprobe prints seconds and the probe keeps milliseconds, so the value is scaled by 1000 and
    // one millisecond is allowed for rounding.
    EXPECT_NEAR(*d->durationMs, ffprobeValue(path, "format=duration") * 1000, 1);
}

// Ogg keeps its comments on the stream rather than the file.
TEST(MediaProbe, StreamTagsAndLosslessSampleWidth)
{
    TempDir dir;
    const auto ogg = dir.at("a.ogg");
    // TRACKNUMBER is the Vorbis comment's own name for the track, and it must end up in the same
    // field as the MP3's track tag.
    makeMedia(ogg, "-f lavfi -i sine=d=1 -c:a libvorbis -metadata title=Streamed -metadata TRACKNUMBER=7");
    const auto vorbis = probeFile(ogg.string());
    ASSERT_TRUE(vorbis) << vorbis.error();
    EXPECT_EQ(vorbis->tags.title, "Streamed");
    EXPECT_EQ(vorbis->tags.trackNumber, 7);
    // A lossy codec has no fixed sample width, which is reported as 0.
    EXPECT_EQ(vorbis->audio->bitsPerSample, 0);

    const auto flac = dir.at("a.flac");
    // The 24-bit samples are handed to the encoder in 32-bit containers. The test expects the real
    // width, 24, not that of the container.
    makeMedia(flac, "-f lavfi -i sine=d=1:r=96000 -c:a flac -sample_fmt s32 -bits_per_raw_sample 24");
    const auto lossless = probeFile(flac.string());
    ASSERT_TRUE(lossless) << lossless.error();
    EXPECT_EQ(lossless->audio->bitsPerSample, 24);
    EXPECT_EQ(lossless->audio->sampleRate, 96000);
}

TEST(MediaProbe, VideoAgreesWithFfprobe)
{
    TempDir dir;
    const auto path = dir.at("film.mkv");
    makeMedia(path, "-f lavfi -i testsrc=s=640x360:r=30000/1001:d=2 -f lavfi -i sine=d=2:r=48000 -shortest "
                    "-pix_fmt yuv420p -c:v libx264 -preset veryfast -c:a aac -ac 2 -metadata title=Film");
    const auto d = probeFile(path.string());
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->kind, Kind::Video);
    // This is FFmpeg's name for the demuxer, which serves both formats, so a Matroska file also
    // carries the webm part.
    EXPECT_EQ(d->container, "matroska,webm");
    ASSERT_TRUE(d->video && d->audio);
    EXPECT_EQ(d->video->codec, "h264");
    EXPECT_EQ(d->video->width, ffprobeValue(path, "stream=width", "v:0"));
    EXPECT_EQ(d->video->height, ffprobeValue(path, "stream=height", "v:0"));
    // 30000/1001 is 29.97003, so the rate is compared with a tolerance and not for equality.
    EXPECT_NEAR(d->video->frameRate, 29.97, 0.01);
    EXPECT_EQ(d->audio->codec, "aac");
    EXPECT_EQ(d->audio->sampleRate, ffprobeValue(path, "stream=sample_rate", "a:0"));
    EXPECT_EQ(d->audio->channels, ffprobeValue(path, "stream=channels", "a:0"));
    EXPECT_EQ(d->bitRate, ffprobeValue(path, "format=bit_rate"));
    EXPECT_NEAR(*d->durationMs, ffprobeValue(path, "format=duration") * 1000, 1);
    EXPECT_EQ(d->tags.title, "Film");
}

// A cover is a video stream in FFmpeg's terms; the file stays a song.
TEST(MediaProbe, CoverArtMakesNoVideo)
{
    TempDir dir;
    const auto cover = dir.at("cover.png");
    makeMedia(cover, "-f lavfi -i testsrc=s=300x300:d=1 -frames:v 1");
    const auto path = dir.at("song.mp3");
    // The picture is the second input, and both inputs are mapped into the song. The attached_pic
    // disposition is what marks the stream as a cover instead of a film.
    makeMedia(path, "-f lavfi -i sine=d=1 -i " + quoted(cover.string())
                        + " -map 0 -map 1 -c:a libmp3lame -c:v png -disposition:v attached_pic");
    const auto d = probeFile(path.string());
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->kind, Kind::Audio);
    EXPECT_TRUE(d->hasCover);
    EXPECT_FALSE(d->video);
}

// A still picture fills in the video part for its size, so the kind and the missing duration are
// what set it apart from a film.
TEST(MediaProbe, PictureHasASizeAndNoDuration)
{
    TempDir dir;
    const auto path = dir.at("photo.jpg");
    makeMedia(path, "-f lavfi -i testsrc=s=800x600:d=1 -frames:v 1");
    const auto d = probeFile(path.string());
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->kind, Kind::Picture);
    ASSERT_TRUE(d->video);
    EXPECT_EQ(d->video->width, 800);
    EXPECT_EQ(d->video->height, 600);
    EXPECT_FALSE(d->durationMs);
    EXPECT_FALSE(d->audio);
}

TEST(MediaProbe, MemoryGivesWhatTheFileGives)
{
    TempDir dir;
    const auto path = dir.at("a.m4a");
    makeMedia(path, "-f lavfi -i sine=d=1 -c:a aac -metadata artist=Memory");
    // The same bytes are probed twice, once by path and once from memory, and the two results must
    // be equal in full.
    const std::string bytes = readFile(path);
    const auto fromFile = probeFile(path.string());
    const auto fromMemory = probeMemory(bytes, "a.m4a");
    // The message takes the error from whichever probe failed, since asking a successful result
    // for its error is not allowed.
    ASSERT_TRUE(fromFile && fromMemory) << (fromMemory ? fromFile.error() : fromMemory.error());
    EXPECT_EQ(*fromFile, *fromMemory);
}

// ---- hostile and broken files: each fails with a reason, none hangs

TEST(MediaProbe, BrokenFilesFailSayingWhich)
{
    TempDir dir;
    const auto film = dir.at("film.mp4");
    makeMedia(film, "-f lavfi -i testsrc=s=320x240:d=2 -pix_fmt yuv420p -c:v libx264 -preset veryfast");
    // A sound film is made first so that the cut cases are real MP4 data: one keeps the first
    // half, the other only the first 64 bytes.
    const std::string whole = readFile(film);
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty.mp3", ""},
        {"text.mp4", "this is not a film\n"},
        {"noise.ts", std::string(100'000, '\xff')},
        // The index is written last: a copy cut short has none.
        {"cut.mp4", whole.substr(0, whole.size() / 2)},
        {"header-only.mp4", whole.substr(0, 64)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.at(c.name);
        writeFile(path, c.bytes);
        const auto d = probeFile(path.string());
        ASSERT_FALSE(d);
        // The reason must contain the full path, so that a message read on its own still says
        // which file it is about.
        EXPECT_NE(d.error().find(path.string()), std::string::npos) << d.error();
    }
    // A folder is turned down for not being a regular file, while a missing file below gives the
    // system's own message.
    const auto folder = probeFile(dir.path().string());
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().find("not a regular file"), std::string::npos);
    const auto missing = probeFile(dir.at("missing.mp3").string());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("No such file"), std::string::npos);
}

// Playlists and concatenation lists name other files and URLs; probing reads
// the one file it was given and nothing else.
TEST(MediaProbe, FilesNamingOtherFilesAreNotFollowed)
{
    TempDir dir;
    const auto song = dir.at("song.mp3");
    makeMedia(song, "-f lavfi -i sine=d=1 -c:a libmp3lame");
    // The first two lists point at a song that probes well on its own, so following them could
    // produce details and fail the test. The third names a remote address.
    const std::pair<const char*, std::string> cases[] = {
        {"list.ffconcat", "ffconcat version 1.0\nfile " + song.string() + "\n"},
        {"list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + song.string() + "\n#EXT-X-ENDLIST\n"},
        {"remote.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nhttp://192.0.2.1/a.ts\n#EXT-X-ENDLIST\n"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        const auto path = dir.at(name);
        writeFile(path, text);
        // The limit of five seconds keeps the test from hanging should a probe wait on the
        // network.
        const auto d = probeFile(path.string(), ProbeLimits{std::chrono::milliseconds(5000)});
        EXPECT_FALSE(d) << "read through to " << (d ? d->container : "");
    }
}

TEST(MediaProbe, BoundsGiveUpWithTheReason)
{
    TempDir dir;
    const auto path = dir.at("a.wav");
    makeMedia(path, "-f lavfi -i sine=d=4:r=48000 -c:a pcm_s16le");

    ProbeLimits noTime;
    // With no time allowed the probe must give up at once, and the message repeats the limit that
    // was set.
    noTime.time = std::chrono::milliseconds(0);
    const auto late = probeFile(path.string(), noTime);
    ASSERT_FALSE(late);
    EXPECT_NE(late.error().find("gave up after 0 ms"), std::string::npos) << late.error();

    ProbeLimits littleRead;
    // One byte is less than it takes to recognise the file, so the read bound is reached before
    // there is a result.
    littleRead.readBytes = 1;
    const auto over = probeFile(path.string(), littleRead);
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().find("gave up after reading"), std::string::npos) << over.error();

    // The flag is already set when the probe starts, so it must be noticed without another thread
    // changing it. The limits are left at their defaults, which leaves the flag as the cause.
    const std::atomic<bool> cancel{true};
    const auto cancelled = probeFile(path.string(), {}, &cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_NE(cancelled.error().find("cancelled"), std::string::npos) << cancelled.error();
}

// A picture that claims more pixels than the bound is refused before its frame is allocated.
TEST(MediaProbe, PictureOverThePixelBoundIsRefused)
{
    TempDir dir;
    const auto path = dir.at("wide.png");
    makeMedia(path, "-f lavfi -i color=s=3000x3000:d=1 -frames:v 1");
    ProbeLimits limits;
    // The picture has 3000 x 3000 = 9,000,000 pixels against a bound of 1,000,000.
    limits.pixels = 1000 * 1000;
    EXPECT_FALSE(probeFile(path.string(), limits));
    // The same file passes with the default limits, which shows that the refusal came from the
    // bound and not from the file.
    EXPECT_TRUE(probeFile(path.string()));
}

} // namespace
