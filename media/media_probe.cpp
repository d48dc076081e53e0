// Reading a file's details out of the demuxer's streams and tags.
#include "media/media_probe.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/opt.h>
}

#include <array>
#include <charconv>

namespace {

// Turns an opened input into a MediaDetails value. probeFile and probeMemory differ only in how
// they open it; detailsOf does the work for both. It picks one video and one audio stream, settles
// the kind from the demuxer's name and those streams, and has videoOf, audioOf and tagsOf fill in
// the parts. A failure to open is passed on as it is. The input lives no longer than the call, so
// the texts are copied out of FFmpeg's structures.
std::string tag(const AVFormatContext* context, const AVStream* audio, const char* key)
{
    // Containers keep tags on the file (ID3, MP4, Matroska) or on the audio
    // stream (Ogg's comments).
    const AVDictionaryEntry* entry = av_dict_get(context->metadata, key, nullptr, 0);
    if (!entry && audio)
        entry = av_dict_get(audio->metadata, key, nullptr, 0);
    return entry && entry->value ? entry->value : std::string();
}

int leadingNumber(const std::string& text)
{
    std::size_t at = text.find_first_not_of(' ');
    int value = 0;
    if (at == std::string::npos)
        return 0;
    // from_chars stops at the first character that is not a digit, and reports an error when there
    // is no number or it does not fit an int. " 07/12" gives 7, while "-2" and "A1" give 0.
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    return error == std::errc() && value > 0 ? value : 0;
}

MediaDetails::Tags tagsOf(const AVFormatContext* context, const AVStream* audio)
{
    MediaDetails::Tags tags;
    tags.title = tag(context, audio, "title");
    tags.artist = tag(context, audio, "artist");
    tags.album = tag(context, audio, "album");
    tags.albumArtist = tag(context, audio, "album_artist");
    tags.genre = tag(context, audio, "genre");
    tags.trackNumber = leadingNumber(tag(context, audio, "track"));
    tags.date = tag(context, audio, "date");
    if (tags.date.empty())
        tags.date = tag(context, audio, "year");
    return tags;
}

MediaDetails::Video videoOf(AVFormatContext* context, AVStream* stream)
{
    const AVCodecParameters* p = stream->codecpar;
    MediaDetails::Video video;
    video.codec = avcodec_get_name(p->codec_id);
    video.width = p->width;
    video.height = p->height;
    video.profile = p->profile;
    video.level = p->level;
    const AVRational rate = av_guess_frame_rate(context, stream, nullptr);
    // An unknown rate has a zero numerator and leaves frameRate at 0; 30000/1001 gives about
    // 29.97.
    if (rate.num > 0 && rate.den > 0)
        video.frameRate = av_q2d(rate);
    // An unknown field order counts as not interlaced, so false does not prove that the frames are
    // progressive.
    video.interlaced = p->field_order != AV_FIELD_UNKNOWN && p->field_order != AV_FIELD_PROGRESSIVE;
    video.bitRate = p->bit_rate;
    return video;
}

MediaDetails::Audio audioOf(const AVStream* stream)
{
    const AVCodecParameters* p = stream->codecpar;
    MediaDetails::Audio audio;
    audio.codec = avcodec_get_name(p->codec_id);
    audio.profile = p->profile;
    audio.sampleRate = p->sample_rate;
    audio.channels = p->ch_layout.nb_channels;
    // Uncompressed and lossless formats have a sample width; coded ones report none.
    audio.bitsPerSample = p->bits_per_raw_sample > 0 ? p->bits_per_raw_sample : av_get_bits_per_sample(p->codec_id);
    audio.bitRate = p->bit_rate;
    return audio;
}

// 192-byte transport packets start with a 4-byte arrival timestamp; a file
// whose first ones are all zero carries none.
bool hasTimestamps(FormatInput& input)
{
    std::array<std::uint8_t, 4> stamp{};
    for (std::int64_t offset : {0, 192, 384}) {
        // A read shorter than 4 bytes is passed over, so a file under 388 bytes is judged by the
        // packets it has.
        if (input.readAt(offset, stamp.data(), stamp.size()) == stamp.size()
            && (stamp[0] | stamp[1] | stamp[2] | stamp[3]) != 0)
            return true;
    }
    return false;
}

Expected<MediaDetails> detailsOf(Expected<std::unique_ptr<FormatInput>> opened)
{
    if (!opened)
        return opened.failure();
    FormatInput& input = **opened;
    AVFormatContext* context = input.context();

    AVStream* video = nullptr;
    AVStream* audio = nullptr;
    MediaDetails details;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        AVStream* stream = context->streams[i];
        const AVMediaType type = stream->codecpar->codec_type;
        // FFmpeg presents a cover as a video stream; setting it aside keeps an MP3 with a cover
        // from being taken for a video.
        if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC)
            details.hasCover = true;
        else if (type == AVMEDIA_TYPE_VIDEO && !video)
            video = stream;
        else if (type == AVMEDIA_TYPE_AUDIO && !audio)
            audio = stream;
    }
    // Prefer the streams a player would play, where the demuxer can tell.
    if (const int best = av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        best >= 0 && !(context->streams[best]->disposition & AV_DISPOSITION_ATTACHED_PIC))
        video = context->streams[best];
    // A negative result means no stream was chosen, and the first audio stream found by the loop
    // then stays.
    if (const int best = av_find_best_stream(context, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0); best >= 0)
        audio = context->streams[best];

    details.container = context->iformat->name;
    const bool picture = IsPictureFormat(details.container);
    if (!video && !audio)
        return Failure{input.failureText("read", AVERROR_STREAM_NOT_FOUND)};
    // A chosen video stream without a size fails the whole file, even when there is a usable audio
    // stream beside it.
    if (video && (video->codecpar->width <= 0 || video->codecpar->height <= 0))
        return Failure{input.failureText("read", AVERROR_INVALIDDATA) + " (a picture without a size)"};
    // The demuxer's name is tested first because a picture arrives as a video stream too.
    details.kind = picture ? MediaDetails::Kind::Picture
                 : video   ? MediaDetails::Kind::Video
                           : MediaDetails::Kind::Audio;
    if (video)
        details.video = videoOf(context, video);
    if (audio && !picture)
        details.audio = audioOf(audio);
    // AV_NOPTS_VALUE marks an unknown duration. Known ones count microseconds, so 5005000 becomes
    // 5005 ms; av_rescale rounds to the nearest and keeps the product from overflowing.
    if (!picture && context->duration != AV_NOPTS_VALUE && context->duration > 0)
        details.durationMs = av_rescale(context->duration, 1000, AV_TIME_BASE);
    details.bitRate = picture ? 0 : context->bit_rate;
    details.tags = tagsOf(context, audio);
    if (const AVDictionaryEntry* brand = av_dict_get(context->metadata, "major_brand", nullptr, 0))
        details.brand = brand->value;

    if (details.container == "mpegts") {
        std::int64_t packetSize = 0;
        // The packet size belongs to the demuxer's private options, not to the format context,
        // hence the search through children. If the option cannot be read, the size stays 0.
        if (av_opt_get_int(context, "ts_packetsize", AV_OPT_SEARCH_CHILDREN, &packetSize) >= 0)
            details.transportPacketSize = static_cast<int>(packetSize);
        // Reading the input directly is allowed here because the stream scan is over and no
        // demuxer call is running. Files with 188-byte packets skip these reads.
        details.transportTimestamps = details.transportPacketSize == 192 && hasTimestamps(input);
    }
    return details;
}

} // namespace

Expected<MediaDetails> probeFile(const std::string& path, const ProbeLimits& limits, const std::atomic<bool>* cancel)
{
    return detailsOf(FormatInput::openFile(path, limits, cancel));
}

Expected<MediaDetails> probeMemory(std::string_view bytes, std::string_view name, const ProbeLimits& limits)
{
    return detailsOf(FormatInput::openMemory(bytes, name, limits));
}
