// The profile tables: which streams make which DLNA.ORG_PN.
#include "media/dlna_profile.h"

#include "media/media_details.h"

#include <array>
#include <cmath>
#include <span>
#include <string_view>

namespace {

// FFmpeg's profile numbers.
constexpr int kAacLow = 1;
constexpr int kJpegBaseline = 0xc0;
constexpr int kMpeg2Main = 4;
constexpr int kAvcBaseline = 66;
// FFmpeg marks the constrained form with bit 9, making this 578. Profile numbers are compared
// whole, so a list that accepts both forms of Baseline must name both.
constexpr int kAvcConstrainedBaseline = 66 | (1 << 9);
constexpr int kAvcMain = 77;
constexpr int kAvcHigh = 100;

// What a video profile accepts as its sound, as one bit each.
enum AudioClass : unsigned {
    // No bits set, so it overlaps no rule's mask: sound that fits no class is refused by every
    // video rule.
    NoAudio = 0,
    Mp2 = 1 << 0,
    Mp3 = 1 << 1,
    Ac3 = 1 << 2,
    Lpcm = 1 << 3,
    AacStereo = 1 << 4,  // AAC LC, 1-2 channels, at most 576 kbit/s
    AacMult5 = 1 << 5,   // AAC LC, up to 5.1 channels, at most 1,440 kbit/s
};

// Returns a mask because one AAC stream can fit two classes: stereo at 256 kbit/s gets both AAC
// bits, while stereo at 600 kbit/s or 5.1 at 1,200 kbit/s gets AacMult5 alone. An unknown bit rate
// of 0 passes the upper limits here; audioProfile deals with that case before it calls.
unsigned audioClassOf(const MediaDetails::Audio& a)
{
    const std::string_view codec = a.codec;
    if (a.sampleRate <= 0 || a.sampleRate > 48000 || a.channels <= 0)
        return NoAudio;
    if (codec == "mp2" && a.channels <= 2)
        return Mp2;
    if (codec == "mp3" && a.channels <= 2)
        return Mp3;
    if (codec == "ac3" && a.channels <= 6 && a.bitRate <= 640'000)
        return Ac3;
    if ((codec == "pcm_s16le" || codec == "pcm_s16be" || codec == "pcm_dvd") && a.channels <= 2)
        return Lpcm;
    if (codec == "aac" && a.profile == kAacLow) {
        unsigned classes = 0;
        if (a.channels <= 2 && a.bitRate <= 576'000)
            classes |= AacStereo;
        if (a.channels <= 6 && a.bitRate <= 1'440'000)
            classes |= AacMult5;
        return classes;
    }
    return NoAudio;
}

// The tolerance takes 30000/1001 (29.97003) as 29.97 yet keeps 29.97 and 30 apart, as well as
// 23.976 and 24.
bool nearly(double a, double b) { return std::fabs(a - b) < 0.01; }

// ---- audio files

std::optional<std::string> audioProfile(const MediaDetails& d)
{
    // The profiles bound the audio's rate; where the stream does not say, an
    // audio file's own rate is the stream's. Unknown either way matches none.
    MediaDetails::Audio a = *d.audio;
    if (a.bitRate <= 0)
        a.bitRate = d.bitRate;
    // PCM may go on without a rate because the LPCM test below sets no bit-rate limit.
    if (a.bitRate <= 0 && a.codec != "pcm_s16le" && a.codec != "pcm_s16be")
        return std::nullopt;
    const std::string_view container = d.container;
    const std::string_view codec = a.codec;
    // FFmpeg gives one demuxer name to the whole MP4 and QuickTime family, so the brand has to
    // tell them apart. Brands are four characters long, hence the space in "M4A ".
    const bool iso = container == "mov,mp4,m4a,3gp,3g2,mj2" && (d.brand == "M4A " || d.brand == "mp42"
                                                              || d.brand == "isom" || d.brand == "mp41");
    if (container == "mp3" && codec == "mp3" && a.channels <= 2 && a.bitRate <= 320'000) {
        if (a.sampleRate == 32000 || a.sampleRate == 44100 || a.sampleRate == 48000)
            return "MP3";
        // The half sampling rates have a profile name of their own. Any other rate, 11025 for
        // instance, gets none.
        if (a.sampleRate == 16000 || a.sampleRate == 22050 || a.sampleRate == 24000)
            return "MP3X";
        return std::nullopt;
    }
    if (container == "ac3" && codec == "ac3" && (audioClassOf(a) & Ac3)
        && (a.sampleRate == 32000 || a.sampleRate == 44100 || a.sampleRate == 48000))
        return "AC3";
    if (container == "wav" && (audioClassOf(a) & Lpcm) && (a.sampleRate == 44100 || a.sampleRate == 48000))
        return "LPCM";
    const unsigned aac = codec == "aac" ? audioClassOf(a) : 0;
    // Goes from the narrowest profile to the widest, as stereo AAC usually has the AacMult5 bit
    // too. In an M4A, stereo at 256 kbit/s gives AAC_ISO_320, stereo at 400 gives AAC_ISO, and 5.1
    // at 1,000 gives AAC_MULT5_ISO.
    if (aac && (iso || container == "aac")) {
        const std::string suffix = iso ? "ISO" : "ADTS";
        if ((aac & AacStereo) && a.bitRate <= 320'000)
            return "AAC_" + suffix + "_320";
        if (aac & AacStereo)
            return "AAC_" + suffix;
        if (aac & AacMult5)
            return "AAC_MULT5_" + suffix;
    }
    return std::nullopt;
}

// ---- pictures

struct Size {
    int width;
    int height;
};

// Width and height are each held to max, inclusive, with no allowance for a picture turned on its
// side.
struct PictureRule {
    const char* profile;
    const char* codec;
    Size max;
};

// pictureProfile takes the first rule that fits, so the rules of one codec must run from small to
// large; with JPEG_LRG first, no JPEG would be called a thumbnail.
constexpr std::array kPictures = {
    PictureRule{"JPEG_TN", "mjpeg", {160, 160}},
    PictureRule{"JPEG_SM", "mjpeg", {640, 480}},
    PictureRule{"JPEG_MED", "mjpeg", {1024, 768}},
    PictureRule{"JPEG_LRG", "mjpeg", {4096, 4096}},
    PictureRule{"PNG_TN", "png", {160, 160}},
    PictureRule{"PNG_LRG", "png", {4096, 4096}},
};

// A 500x300 JPEG is too wide for JPEG_TN and becomes JPEG_SM. A 600x800 one is too tall for both
// JPEG_SM and JPEG_MED and becomes JPEG_LRG. JPEGs of another coding, such as progressive, are
// turned away before the sizes are looked at.
std::optional<std::string> pictureProfile(const MediaDetails& d)
{
    const MediaDetails::Video& v = *d.video;
    if (v.codec == "mjpeg" && v.profile != kJpegBaseline)
        return std::nullopt;
    for (const PictureRule& rule : kPictures)
        if (v.codec == rule.codec && v.width <= rule.max.width && v.height <= rule.max.height)
            return rule.profile;
    return std::nullopt;
}

// ---- videos

enum class Container { ProgramStream, TransportStream, Mp4 };

constexpr Size kPal[] = {{720, 576}, {704, 576}, {544, 576}, {480, 576}, {352, 576}, {352, 288}};
constexpr Size kNtsc[] = {{720, 480}, {704, 480}, {640, 480}, {544, 480}, {480, 480}, {352, 480}, {352, 240}};
constexpr Size kHd[] = {{1920, 1080}, {1440, 1080}, {1280, 720}};
constexpr Size k720[] = {{1280, 720}};
constexpr Size k1080[] = {{1920, 1080}, {1440, 1080}};
constexpr Size kSif[] = {{352, 288}, {352, 240}};

constexpr double kPalRate[] = {25};
constexpr double kNtscRate[] = {29.97};
constexpr double kSifRate[] = {25, 29.97};
constexpr double kHdRates[] = {23.976, 24, 25, 29.97, 30, 50, 59.94, 60};

constexpr int kMpeg2Profiles[] = {kMpeg2Main};
// The -1 is a wildcard that matches tests for in the first place of the list only.
constexpr int kAnyProfile[] = {-1};
constexpr int kAvcBaselines[] = {kAvcBaseline, kAvcConstrainedBaseline};
// Each H.264 profile decodes the ones it contains.
constexpr int kAvcMains[] = {kAvcConstrainedBaseline, kAvcMain};
// Plain Baseline is absent here and in kAvcMains because it has coding tools that Main and High
// decoders need not support; Constrained Baseline leaves those out.
constexpr int kAvcHighs[] = {kAvcConstrainedBaseline, kAvcMain, kAvcHigh};

// One row of conditions that must all hold. The spans only point at their lists, so those must
// outlive the table, as the constants above do.
struct VideoRule {
    const char* profile;
    Container container;
    const char* codec;
    std::span<const int> codecProfiles;   // {-1}: any
    std::span<const Size> sizes;          // exact frame sizes; empty: up to `maxSize`
    Size maxSize;
    std::span<const double> frameRates;   // exact rates; empty: up to `maxFrameRate`
    double maxFrameRate;
    unsigned audio;                       // the audio classes allowed
    std::int64_t maxBitRate;              // the whole file's
};

// Fills maxSize in rows that list exact sizes, where it is not read. Paired with kBounded it would
// let no real frame through.
constexpr Size kAnySize{0, 0};
constexpr std::span<const Size> kBounded{};
constexpr std::span<const double> kUpTo{};

// The first matching row wins, so order decides between overlapping rows. A 640x360 Main file in
// MP4 with stereo AAC, at 25 frames and 2 Mbit/s, satisfies both AVC_MP4_MP_SD_AAC_MULT5 and
// AVC_MP4_HP_HD_AAC and is given the former. Likewise the CIF15 row must stay above CIF30, which
// accepts whatever it accepts.
const VideoRule kVideos[] = {
    {"MPEG1", Container::ProgramStream, "mpeg1video", kAnyProfile, kSif, kAnySize, kSifRate, 0, Mp2, 1'856'000},
    {"MPEG_PS_PAL", Container::ProgramStream, "mpeg2video", kMpeg2Profiles, kPal, kAnySize, kPalRate, 0,
     Mp2 | Ac3 | Lpcm, 10'080'000},
    {"MPEG_PS_NTSC", Container::ProgramStream, "mpeg2video", kMpeg2Profiles, kNtsc, kAnySize, kNtscRate, 0,
     Mp2 | Ac3 | Lpcm, 10'080'000},
    {"MPEG_TS_SD_EU", Container::TransportStream, "mpeg2video", kMpeg2Profiles, kPal, kAnySize, kPalRate, 0,
     Mp2 | Ac3, 15'000'000},
    {"MPEG_TS_SD_NA", Container::TransportStream, "mpeg2video", kMpeg2Profiles, kNtsc, kAnySize, kNtscRate, 0,
     Ac3, 19'392'658},
    {"MPEG_TS_HD_NA", Container::TransportStream, "mpeg2video", kMpeg2Profiles, kHd, kAnySize, kHdRates, 0,
     Ac3, 19'392'658},

    {"AVC_TS_MP_SD_AAC_MULT5", Container::TransportStream, "h264", kAvcMains, kBounded, {720, 576}, kUpTo, 30,
     AacMult5, 10'000'000},
    {"AVC_TS_MP_SD_MPEG1_L3", Container::TransportStream, "h264", kAvcMains, kBounded, {720, 576}, kUpTo, 30,
     Mp3, 10'000'000},
    {"AVC_TS_MP_SD_AC3", Container::TransportStream, "h264", kAvcMains, kBounded, {720, 576}, kUpTo, 30,
     Ac3, 10'000'000},
    {"AVC_TS_MP_HD_AAC_MULT5", Container::TransportStream, "h264", kAvcMains, kHd, kAnySize, kHdRates, 0,
     AacMult5, 20'000'000},
    {"AVC_TS_MP_HD_MPEG1_L3", Container::TransportStream, "h264", kAvcMains, kHd, kAnySize, kHdRates, 0,
     Mp3, 20'000'000},
    {"AVC_TS_MP_HD_AC3", Container::TransportStream, "h264", kAvcMains, kHd, kAnySize, kHdRates, 0,
     Ac3, 20'000'000},

    {"AVC_MP4_BL_CIF15_AAC_520", Container::Mp4, "h264", kAvcBaselines, kBounded, {352, 288}, kUpTo, 15,
     AacStereo, 520'000},
    {"AVC_MP4_BL_CIF30_AAC_940", Container::Mp4, "h264", kAvcBaselines, kBounded, {352, 288}, kUpTo, 30,
     AacStereo, 940'000},
    {"AVC_MP4_MP_SD_AAC_MULT5", Container::Mp4, "h264", kAvcMains, kBounded, {720, 576}, kUpTo, 30,
     AacMult5, 10'000'000},
    {"AVC_MP4_MP_SD_MPEG1_L3", Container::Mp4, "h264", kAvcMains, kBounded, {720, 576}, kUpTo, 30,
     Mp3, 10'000'000},
    {"AVC_MP4_MP_SD_AC3", Container::Mp4, "h264", kAvcMains, kBounded, {720, 576}, kUpTo, 30,
     Ac3, 10'000'000},
    {"AVC_MP4_MP_HD_720p_AAC", Container::Mp4, "h264", kAvcMains, k720, kAnySize, kHdRates, 0,
     AacStereo, 20'000'000},
    {"AVC_MP4_MP_HD_1080i_AAC", Container::Mp4, "h264", kAvcMains, k1080, kAnySize, kHdRates, 0,
     AacStereo, 20'000'000},
    {"AVC_MP4_HP_HD_AAC", Container::Mp4, "h264", kAvcHighs, kBounded, {1920, 1080}, kUpTo, 60,
     AacStereo, 20'000'000},
};

std::optional<Container> containerOf(const MediaDetails& d)
{
    if (d.container == "mpeg")
        return Container::ProgramStream;
    // Packets are 188 bytes, or 192 with a four-byte prefix. Other sizes have no profile here, and
    // videoProfile relies on seeing just these two.
    if (d.container == "mpegts" && (d.transportPacketSize == 188 || d.transportPacketSize == 192))
        return Container::TransportStream;
    // QuickTime and 3GPP files share the demuxer but are other formats.
    if (d.container == "mov,mp4,m4a,3gp,3g2,mj2"
        && (d.brand == "isom" || d.brand == "mp41" || d.brand == "mp42" || d.brand == "avc1" || d.brand == "M4V "))
        return Container::Mp4;
    return std::nullopt;
}

// Takes a test instead of a value because Size has no equality operator and frame rates need a
// tolerance. An empty list gives false, so matches checks for empty lists first.
template <typename T, typename Same>
bool contains(std::span<const T> values, Same same)
{
    for (const T& v : values)
        if (same(v))
            return true;
    return false;
}

// Needs d.video to be set, which DlnaProfileOf checks before it gets here.
bool matches(const VideoRule& rule, Container container, const MediaDetails& d)
{
    const MediaDetails::Video& v = *d.video;
    if (rule.container != container || v.codec != rule.codec)
        return false;
    if (rule.codecProfiles[0] != -1 && !contains(rule.codecProfiles, [&](int p) { return p == v.profile; }))
        return false;
    const bool sizeOk = rule.sizes.empty()
        ? v.width <= rule.maxSize.width && v.height <= rule.maxSize.height
        : contains(rule.sizes, [&](Size s) { return s.width == v.width && s.height == v.height; });
    // A frame rate of 0 means unknown and fails even the rows with only an upper limit. The added
    // 0.01 absorbs rounding in a rate right at the limit.
    const bool rateOk = v.frameRate > 0
        && (rule.frameRates.empty() ? v.frameRate <= rule.maxFrameRate + 0.01
                                    : contains(rule.frameRates, [&](double r) { return nearly(r, v.frameRate); }));
    const unsigned audio = d.audio ? audioClassOf(*d.audio) : NoAudio;
    // Every video profile names its sound; a video without any still plays
    // on a player of that profile.
    const bool audioOk = !d.audio || (audio & rule.audio) != 0;
    // An unknown overall bit rate fails too, since the row's limit could not be shown to hold.
    return sizeOk && rateOk && audioOk && d.bitRate > 0 && d.bitRate <= rule.maxBitRate;
}

std::optional<std::string> videoProfile(const MediaDetails& d)
{
    const std::optional<Container> container = containerOf(d);
    if (!container)
        return std::nullopt;
    for (const VideoRule& rule : kVideos) {
        if (!matches(rule, *container, d))
            continue;
        std::string name = rule.profile;
        // The packet form ends the name: MPEG_TS_HD_NA becomes MPEG_TS_HD_NA_ISO with 188-byte
        // packets, MPEG_TS_HD_NA_T with 192-byte packets carrying timestamps, and stays bare when
        // those timestamps are not in use.
        if (*container == Container::TransportStream)
            name += d.transportPacketSize == 188 ? "_ISO" : d.transportTimestamps ? "_T" : "";
        return name;
    }
    return std::nullopt;
}

} // namespace

// The kind picks the table, and the stream that table reads must be present or the answer is
// nullopt. The helpers dereference that stream without checking, so they should be called only
// through here.
std::optional<std::string> DlnaProfileOf(const MediaDetails& d)
{
    switch (d.kind) {
    case MediaDetails::Kind::Audio: return d.audio ? audioProfile(d) : std::nullopt;
    case MediaDetails::Kind::Picture: return d.video ? pictureProfile(d) : std::nullopt;
    case MediaDetails::Kind::Video: return d.video ? videoProfile(d) : std::nullopt;
    }
    return std::nullopt;
}
