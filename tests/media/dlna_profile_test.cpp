// DLNA profiles of files the ffmpeg command makes: the streams decide, and a near miss gets none.
#include "media/dlna_profile.h"

#include <gtest/gtest.h>

#include "media/media_probe.h"
#include "tests/media/media_fixtures.h"
#include "tests/support/fs_support.h"

namespace {

// Runs one test body over a table of fixtures. Each row's arguments go to the ffmpeg command, the
// file it writes is probed, and the profile worked out from the probed details is compared with
// the one in the row. The rows are string literals joined by the macros below, so a new case needs
// only a new row. Many rows come in pairs that differ in one property, such as size, frame rate or
// sound codec, to pin down where a profile stops applying.
struct ProfileCase {
    const char* name;     // the test's name
    const char* file;     // the fixture's file name: its extension picks ffmpeg's container
    const char* args;     // ffmpeg's inputs and options
    const char* profile;  // expected DLNA.ORG_PN, "" for none
};

// #rate turns the bare number into text, so SINE(44100) ends in "r=44100 ". The trailing space
// matters: adjacent literals are joined with nothing between them, and the next option would
// otherwise run into this one.
#define SINE(rate) "-f lavfi -i sine=f=440:d=1:r=" #rate " "
#define PICTURE(size) "-f lavfi -i testsrc=s=" size ":d=1 -frames:v 1 "
// Size and rate are passed as quoted strings, which lets a rate be a fraction such as
// "30000/1001".
#define VIDEO(size, rate) "-f lavfi -i testsrc=s=" size ":r=" rate ":d=1 "
// testsrc produces RGB, and the baseline, main and high profiles need 4:2:0 here, so the pixel
// format is set before encoding.
#define X264(profile) "-pix_fmt yuv420p -c:v libx264 -preset veryfast -profile:v " profile " "
// Adds a second input, so it has to come before the encoder options: ffmpeg applies options to the
// next file named, and a codec placed ahead of an -i would be taken as that input's decoder.
// -shortest ends the output with the shorter of the two inputs.
#define WITH_SOUND(rate) "-f lavfi -i sine=d=1:r=" #rate " -shortest "

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
// The expected values show limits that apply to width and height separately: 640x480 is still
// JPEG_SM, while 480x640 has the same number of pixels but is too tall and becomes JPEG_MED.
const ProfileCase kCases[] = {
    {"Mp3", "a.mp3", SINE(44100) "-ac 2 -c:a libmp3lame -b:a 192k", "MP3"},
    {"Mp3LowRate", "a.mp3", SINE(22050) "-c:a libmp3lame -b:a 64k", "MP3X"},
    {"AacInM4a", "a.m4a", SINE(48000) "-ac 2 -c:a aac -b:a 128k", "AAC_ISO_320"},
    {"AacSixChannelsInM4a", "a.m4a", SINE(48000) "-ac 6 -c:a aac -b:a 384k", "AAC_MULT5_ISO"},
    {"AacLongTermPredictionIsNotLowComplexity", "a.m4a", SINE(48000) "-c:a aac -strict -2 -profile:a aac_ltp", ""},
    {"AacAdts", "a.aac", SINE(44100) "-c:a aac -b:a 128k", "AAC_ADTS_320"},
    {"Ac3", "a.ac3", SINE(48000) "-ac 2 -c:a ac3 -b:a 192k", "AC3"},
    {"Pcm16Wav", "a.wav", SINE(44100) "-ac 2 -c:a pcm_s16le", "LPCM"},
    {"Pcm24WavIsNotLpcm", "a.wav", SINE(48000) "-c:a pcm_s24le", ""},
    {"Pcm16WavAt22kIsNotLpcm", "a.wav", SINE(22050) "-c:a pcm_s16le", ""},
    {"Flac", "a.flac", SINE(44100) "-c:a flac", ""},
    {"Vorbis", "a.ogg", SINE(44100) "-c:a libvorbis", ""},

    {"JpegThumbnail", "a.jpg", PICTURE("160x120"), "JPEG_TN"},
    {"JpegSmall", "a.jpg", PICTURE("640x480"), "JPEG_SM"},
    {"JpegMedium", "a.jpg", PICTURE("1024x768"), "JPEG_MED"},
    {"JpegPortraitOverSmall", "a.jpg", PICTURE("480x640"), "JPEG_MED"},
    {"JpegLarge", "a.jpg", PICTURE("1920x1080"), "JPEG_LRG"},
    {"JpegOverLarge", "a.jpg", PICTURE("4100x100"), ""},
    {"PngThumbnail", "a.png", PICTURE("160x160"), "PNG_TN"},
    {"PngLarge", "a.png", PICTURE("800x600"), "PNG_LRG"},
    {"Gif", "a.gif", PICTURE("160x120"), ""},

    {"Mpeg2ProgramStreamPal", "a.mpg", VIDEO("720x576", "25") WITH_SOUND(48000) "-c:v mpeg2video -b:v 4M -c:a mp2 -f vob",
     "MPEG_PS_PAL"},
    {"Mpeg2ProgramStreamNtsc", "a.mpg",
     VIDEO("720x480", "30000/1001") WITH_SOUND(48000) "-c:v mpeg2video -b:v 4M -c:a ac3 -f vob", "MPEG_PS_NTSC"},
    {"Mpeg2ProgramStreamOddSize", "a.mpg",
     VIDEO("640x360", "25") WITH_SOUND(48000) "-c:v mpeg2video -b:v 4M -c:a mp2 -f vob", ""},
    {"Mpeg2ProgramStreamPalSizeAtNtscRate", "a.mpg",
     VIDEO("720x576", "30000/1001") WITH_SOUND(48000) "-c:v mpeg2video -b:v 4M -c:a mp2 -f vob", ""},
    {"Mpeg2TransportStreamPal", "a.ts", VIDEO("720x576", "25") WITH_SOUND(48000) "-c:v mpeg2video -b:v 4M -c:a mp2",
     "MPEG_TS_SD_EU_ISO"},
    {"Mpeg2TransportStreamHd", "a.ts",
     VIDEO("1920x1080", "30000/1001") WITH_SOUND(48000) "-c:v mpeg2video -b:v 8M -c:a ac3", "MPEG_TS_HD_NA_ISO"},
    {"Mpeg2TransportStreamHdWithMp2IsNotNorthAmerican", "a.ts",
     VIDEO("1920x1080", "30000/1001") WITH_SOUND(48000) "-c:v mpeg2video -b:v 8M -c:a mp2", ""},

    {"AvcMainTransportStream720p", "a.ts", VIDEO("1280x720", "25") WITH_SOUND(48000) X264("main") "-c:a aac",
     "AVC_TS_MP_HD_AAC_MULT5_ISO"},
    {"AvcMainTransportStreamSdAc3", "a.ts", VIDEO("720x576", "25") WITH_SOUND(48000) X264("main") "-c:a ac3",
     "AVC_TS_MP_SD_AC3_ISO"},
    {"AvcMainTimestampedTransportStream", "a.m2ts",
     VIDEO("720x576", "25") WITH_SOUND(48000) X264("main") "-c:a ac3 -f mpegts -mpegts_m2ts_mode 1",
     "AVC_TS_MP_SD_AC3_T"},
    // A 1080p High-profile H.264 transport stream matches no profile listed: none, never an MPEG-2 one.
    {"AvcHighTransportStream1080p", "a.ts", VIDEO("1920x1080", "25") WITH_SOUND(48000) X264("high") "-c:a aac", ""},
    {"AvcHighMp4", "a.mp4", VIDEO("1920x1080", "25") WITH_SOUND(48000) X264("high") "-c:a aac", "AVC_MP4_HP_HD_AAC"},
    {"AvcMainMp4Sd", "a.mp4", VIDEO("720x576", "25") WITH_SOUND(48000) X264("main") "-c:a aac -ac 2",
     "AVC_MP4_MP_SD_AAC_MULT5"},
    {"AvcMainMp4At720p", "a.mp4", VIDEO("1280x720", "25") WITH_SOUND(48000) X264("main") "-c:a aac", "AVC_MP4_MP_HD_720p_AAC"},
    {"AvcBaselineMp4Cif15", "a.mp4",
     VIDEO("352x288", "15") WITH_SOUND(48000) X264("baseline") "-b:v 300k -c:a aac -b:a 64k", "AVC_MP4_BL_CIF15_AAC_520"},
    {"AvcMainMp4WithOpusSound", "a.mp4", VIDEO("720x576", "25") WITH_SOUND(48000) X264("main") "-c:a libopus", ""},
    {"AvcInQuickTime", "a.mov", VIDEO("720x576", "25") WITH_SOUND(48000) X264("main") "-c:a aac", ""},
    {"AvcInMatroska", "a.mkv", VIDEO("720x576", "25") WITH_SOUND(48000) X264("main") "-c:a aac", ""},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ProfileCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const ProfileCase& c, std::ostream* os)
{
    *os << c.name;
}

class DlnaProfile : public testing::TestWithParam<ProfileCase> {};

TEST_P(DlnaProfile, OfFfmpegFixture)
{
    const ProfileCase& c = GetParam();
    TempDir dir;
    // The folder is new for each case, so rows can share a name such as a.ts. Where a row's
    // arguments contain -f for the output, that overrides the container the extension would pick.
    const auto path = dir.at(c.file);
    makeMedia(path, c.args);
    const auto details = probeFile(path.string());
    ASSERT_TRUE(details) << details.error();
    // A missing profile becomes "", the table's mark for none, so both kinds of row go through one
    // comparison.
    EXPECT_EQ(DlnaProfileOf(*details).value_or(""), c.profile);
}

INSTANTIATE_TEST_SUITE_P(Streams, DlnaProfile, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ProfileCase>& info) { return info.param.name; });

} // namespace
