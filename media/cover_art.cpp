// Decoding the art's source, scaling it with libswscale and encoding it as JPEG with libavcodec.
#include "media/cover_art.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <string_view>

namespace fs = std::filesystem;

namespace {

// Packets read looking for a frame that decodes.
constexpr int kMaxPackets = 2000;

// The libav free functions take the address of a pointer and null it, so this deleter and the next
// two pass their own copy. unique_ptr does not call a deleter for null, so a failed allocation
// needs no special case.
struct CodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScaleFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;

// Opens a decoder for the stream's codec within the input's pixel limit. A missing codec and a
// failed allocation both leave the context null and are reported as no decoder found.
Expected<CodecContext> openDecoder(const FormatInput& input, const AVStream* stream)
{
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    CodecContext context(codec ? avcodec_alloc_context3(codec) : nullptr);
    if (!context)
        return Failure{input.failureText("decode", AVERROR_DECODER_NOT_FOUND)};
    int error = avcodec_parameters_to_context(context.get(), stream->codecpar);
    AVDictionary* options = nullptr;
    // One thread avoids frame threading, which holds frames back until more packets have been fed.
    av_dict_set(&options, "threads", "1", 0);
    av_dict_set_int(&options, "max_pixels", input.limits().pixels, 0);
    if (error >= 0)
        error = avcodec_open2(context.get(), codec, &options);
    // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed on success
    // and failure alike.
    av_dict_free(&options);
    if (error < 0)
        return Failure{input.failureText("decode", error)};
    return context;
}

// The first frame `decoder` gives for packets of `stream` from where the
// input stands: after a seek, the key frame it landed on.
Expected<Frame> decodeFrame(FormatInput& input, AVCodecContext* decoder, const AVStream* stream)
{
    Frame frame(av_frame_alloc());
    Packet packet(av_packet_alloc());
    if (!frame || !packet)
        return Failure{input.failureText("decode", AVERROR(ENOMEM))};
    bool draining = false;
    // Only packets of the wanted stream count towards the limit; those of other streams are read
    // and dropped.
    for (int packets = 0; packets < kMaxPackets;) {
        // Asking for a frame before feeding means the decoder has room whenever a packet is sent:
        // the loop goes on only when it answers EAGAIN, that is, wants more input.
        int error = avcodec_receive_frame(decoder, frame.get());
        if (error == 0)
            return frame;
        if (error == AVERROR_EOF || (error == AVERROR(EAGAIN) && draining))
            break;
        if (error != AVERROR(EAGAIN))
            return Failure{input.failureText("decode", error)};
        error = av_read_frame(input.context(), packet.get());
        // Any read error, not just the end of the file, switches to draining: the null packet
        // makes the decoder give out frames it still holds, and the next round collects one or
        // stops.
        if (error < 0) {
            draining = true;
            avcodec_send_packet(decoder, nullptr);
            continue;
        }
        if (packet->stream_index == stream->index) {
            ++packets;
            error = avcodec_send_packet(decoder, packet.get());
            // A damaged packet is skipped, as a player would; the next may decode.
            if (error < 0 && error != AVERROR(EAGAIN) && error != AVERROR_INVALIDDATA) {
                av_packet_unref(packet.get());
                return Failure{input.failureText("decode", error)};
            }
        }
        // av_read_frame hands over a reference each time, so the packet is released before it is
        // used again.
        av_packet_unref(packet.get());
    }
    return Failure{input.failureText("decode", AVERROR_INVALIDDATA) + " (no frame)"};
}

// Decodes the picture stored with the stream itself, without reading packets from the file. The
// clone is a reference of its own, so releasing it leaves the stream's packet intact.
Expected<Frame> attachedPicture(FormatInput& input, const AVStream* stream)
{
    auto decoder = openDecoder(input, stream);
    if (!decoder)
        return decoder.failure();
    Packet packet(av_packet_clone(&stream->attached_pic));
    Frame frame(av_frame_alloc());
    if (!packet || !frame)
        return Failure{input.failureText("decode", AVERROR(ENOMEM))};
    int error = avcodec_send_packet(decoder->get(), packet.get());
    // The null packet says nothing more will come, so a decoder that delays its output gives the
    // frame up now.
    if (error >= 0)
        error = avcodec_send_packet(decoder->get(), nullptr);
    if (error >= 0)
        error = avcodec_receive_frame(decoder->get(), frame.get());
    if (error < 0)
        return Failure{input.failureText("decode", error)};
    return frame;
}

// Scales the frame to fit a square of kArtSide, keeping its proportions, and encodes it as a
// single JPEG returned as bytes.
Expected<std::string> encodeJpeg(const FormatInput& input, const AVFrame* source)
{
    // The 1.0 keeps small pictures at their own size. A source twice kArtSide wide and 3 high gets
    // scale 0.5 and height 2, since 1.5 + 0.5 is cut to 2.
    const double scale = std::min({1.0, double(kArtSide) / source->width, double(kArtSide) / source->height});
    // Without the lower bound of 1, a very long, thin picture could round to a side of 0, which
    // cannot be scaled or encoded.
    const int width = std::max(1, static_cast<int>(source->width * scale + 0.5));
    const int height = std::max(1, static_cast<int>(source->height * scale + 0.5));

    std::unique_ptr<SwsContext, ScaleFree> scaler(
        sws_getContext(source->width, source->height, static_cast<AVPixelFormat>(source->format), width, height,
                       AV_PIX_FMT_YUVJ420P, SWS_AREA | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
    Frame scaled(av_frame_alloc());
    if (!scaler || !scaled)
        return Failure{input.failureText("scale", AVERROR(EINVAL))};
    // av_frame_get_buffer sizes the planes from format, width and height, so these must be set
    // first.
    scaled->format = AV_PIX_FMT_YUVJ420P;
    scaled->width = width;
    scaled->height = height;
    int error = av_frame_get_buffer(scaled.get(), 0);
    if (error >= 0)
        error = sws_scale(scaler.get(), source->data, source->linesize, 0, source->height, scaled->data,
                          scaled->linesize);
    if (error < 0)
        return Failure{input.failureText("scale", error)};

    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    CodecContext encoder(codec ? avcodec_alloc_context3(codec) : nullptr);
    Packet packet(av_packet_alloc());
    if (!encoder || !packet)
        return Failure{input.failureText("encode", AVERROR_ENCODER_NOT_FOUND)};
    encoder->width = width;
    encoder->height = height;
    encoder->pix_fmt = AV_PIX_FMT_YUVJ420P;
    // The encoder will not open without a time base; for a single picture its value has no effect
    // on the image.
    encoder->time_base = AVRational{1, 25};
    // This flag selects a fixed quantiser scale, here 3, instead of a target bit rate. The frame
    // carries the same value, as the encoder takes the quality from each frame.
    encoder->flags |= AV_CODEC_FLAG_QSCALE;
    encoder->global_quality = FF_QP2LAMBDA * 3;
    scaled->quality = encoder->global_quality;
    scaled->pts = 0;
    error = avcodec_open2(encoder.get(), codec, nullptr);
    if (error >= 0)
        error = avcodec_send_frame(encoder.get(), scaled.get());
    if (error >= 0)
        error = avcodec_receive_packet(encoder.get(), packet.get());
    if (error < 0)
        return Failure{input.failureText("encode", error)};
    return std::string(reinterpret_cast<const char*>(packet->data), static_cast<std::size_t>(packet->size));
}

// Folds only ASCII letters, whatever the locale; bytes of UTF-8 characters pass unchanged.
std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// cover.jpg, folder.jpg or front.jpg beside `path`, in that order, whatever
// their case; a regular file, not a link, which could lead outside the shares.
std::optional<fs::path> coverFileBeside(const std::string& path)
{
    constexpr std::array kNames = {"cover.jpg", "folder.jpg", "front.jpg"};
    std::array<std::optional<fs::path>, kNames.size()> found;
    std::error_code error;
    // The error code form does not throw for a folder that cannot be read: the loop ends and the
    // names found so far are used.
    for (fs::directory_iterator it(fs::path(path).parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = lower(it->path().filename().string());
        // On a case-sensitive file system "Cover.jpg" and "cover.jpg" may both exist; the first
        // one met is kept.
        for (std::size_t i = 0; i < kNames.size(); ++i)
            if (name == kNames[i] && !found[i] && it->symlink_status(error).type() == fs::file_type::regular)
                found[i] = it->path();
    }
    // The preference is applied after the whole scan, because a folder lists its files in no set
    // order.
    for (const auto& f : found)
        if (f)
            return f;
    return std::nullopt;
}

// Tries the sources in turn: a picture attached to any stream, then a frame of the first video
// stream, then, for a file without video, a cover file in the same folder. The outcome is a
// failure, an empty optional when there is no art, or the JPEG bytes. A source that is found but
// fails to decode ends the search with its failure; the next one is not tried.
ArtOutcome artOf(const std::string& path, const ProbeLimits& limits, const std::atomic<bool>* cancel,
                 bool besideAllowed)
{
    auto opened = FormatInput::openFile(path, limits, cancel);
    if (!opened)
        return opened.failure();
    // input refers to what opened owns, so opened must outlive the streams and decoders used
    // below.
    FormatInput& input = **opened;
    AVFormatContext* context = input.context();

    const AVStream* video = nullptr;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        if ((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) && stream->attached_pic.size > 0) {
            auto frame = attachedPicture(input, stream);
            if (!frame)
                return frame.failure();
            auto jpeg = encodeJpeg(input, frame->get());
            if (!jpeg)
                return jpeg.failure();
            return std::optional<std::string>(std::move(*jpeg));
        }
        // Remembered only, not decoded yet: a later stream may still hold an attached picture,
        // which goes first.
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !video)
            video = stream;
    }

    if (!video) {
        if (!besideAllowed)
            return std::optional<std::string>();
        const std::optional<fs::path> beside = coverFileBeside(path);
        if (!beside)
            return std::optional<std::string>();
        // The cover file is read by the same steps but with besideAllowed false, so a cover
        // without a picture ends as no art instead of finding itself again without end.
        return artOf(beside->string(), limits, cancel, false);
    }

    // One key frame decoded, not every frame up to the exact point: a
    // library of films is drawn at the cost of one picture each.
    if (!IsPictureFormat(context->iformat->name) && context->duration > 0) {
        // Some containers do not begin at time 0, so the target is counted from their start time
        // when it is known.
        const std::int64_t start = context->start_time != AV_NOPTS_VALUE ? context->start_time : 0;
        // Stream index -1 means the time is in AV_TIME_BASE units, like duration: a film of 7,200
        // s starting at 0 aims at 720 s. BACKWARD lands on a key frame at or before it, which
        // decodes without earlier frames. If that fails, the start is tried, and decoding goes on
        // whatever comes of it.
        if (av_seek_frame(context, -1, start + context->duration / 10, AVSEEK_FLAG_BACKWARD) < 0)
            av_seek_frame(context, -1, start, AVSEEK_FLAG_BACKWARD);
    }
    auto decoder = openDecoder(input, video);
    if (!decoder)
        return decoder.failure();
    auto frame = decodeFrame(input, decoder->get(), video);
    if (!frame)
        return frame.failure();
    auto jpeg = encodeJpeg(input, frame->get());
    if (!jpeg)
        return jpeg.failure();
    return std::optional<std::string>(std::move(*jpeg));
}

} // namespace

// Only this outer call allows the look beside the file.
ArtOutcome coverArtOf(const std::string& path, const ProbeLimits& limits, const std::atomic<bool>* cancel)
{
    return artOf(path, limits, cancel, true);
}
