// The private reader under every demuxer this module opens, and the bounds it enforces.
#include "media/format_input.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Reads a file or a memory buffer through a custom FFmpeg I/O context, so that the demuxer's reads
// and seeks reach one Source by way of readPacket and seekTo. openFile and openMemory build the
// Source; open() then probes the format, opens the demuxer and scans the streams. The Source
// carries the shared state: the position, the count of bytes read and the stop reason, which
// readPacket and the interrupt callback set and failureText puts into words. The I/O context must
// outlive the format context, and the Source must outlive both.
constexpr int kBufferSize = 64 * 1024;
// A transport stream may carry many programmes; beyond this a file is not one a player wants.
constexpr const char* kMaxStreams = "64";

// Why an input stopped early, when it was one of ours.
enum class Stop { None, Cancelled, Time, Read };

// Both settings hold for the whole process, so they are made once however many threads open inputs
// together; call_once keeps the others waiting until they are in force.
void setUpOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        av_max_alloc(kMaxAllocation);
        // A hostile file would otherwise fill standard error with the demuxers' complaints.
        av_log_set_level(AV_LOG_QUIET);
    });
}

std::string errorText(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

// Nested opens (playlists, concatenation lists, MP4 data references, image
// sequences) would reach other files or the network.
int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**)
{
    return AVERROR(EPERM);
}

// A name that hints the format by its extension alone: no folders, and none
// of the characters image sequences and protocols read as patterns.
std::string hintName(std::string_view name)
{
    std::string hint = "media";
    const std::size_t dot = name.rfind('.');
    // A slash after the last dot means the dot belongs to a folder, as in "a.b/clip", so the hint
    // stays a plain "media".
    if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos)
        return hint;
    hint += '.';
    for (char c : name.substr(dot + 1)) {
        // "media." is 6 characters and letters are added while the size is at most 16, so up to 11
        // of the extension are kept; "Clip.MP4" gives "media.MP4".
        if (hint.size() > 16)
            break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            hint += c;
    }
    return hint;
}

} // namespace

// The callbacks get this object as their opaque pointer. readAt takes its offset from the caller
// and leaves `position` alone, so a read outside the demuxer does not disturb the demuxer's place.
struct FormatInput::Source {
    virtual ~Source() = default;
    virtual std::int64_t size() const = 0;
    // Bytes read at `offset`: 0 at the end, -1 on an error.
    virtual long readAt(std::int64_t offset, std::uint8_t* into, std::size_t size) = 0;

    std::string name;
    std::int64_t position = 0;
    // Counts what the demuxer was given, repeated reads after a seek included, so it can exceed
    // the input's size.
    std::int64_t bytesRead = 0;
    std::int64_t readLimit = 0;
    // Nothing sets this back to None, so once a bound is hit the interrupt callback goes on
    // answering 1.
    Stop stop = Stop::None;
    AVIOContext* io = nullptr;
};

namespace {

// Owns the descriptor from construction on. The stored size only answers seeks; reads end where
// pread finds the end.
class FileSource final : public FormatInput::Source {
public:
    explicit FileSource(int fd, std::int64_t size) : fd_(fd), size_(size) {}
    ~FileSource() override { ::close(fd_); }
    std::int64_t size() const override { return size_; }
    long readAt(std::int64_t offset, std::uint8_t* into, std::size_t size) override
    {
        for (;;) {
            const ssize_t n = ::pread(fd_, into, size, offset);
            if (n >= 0 || errno != EINTR)
                return n;
        }
    }

private:
    int fd_;
    std::int64_t size_;
};

class MemorySource final : public FormatInput::Source {
public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    std::int64_t size() const override { return static_cast<std::int64_t>(bytes_.size()); }
    long readAt(std::int64_t offset, std::uint8_t* into, std::size_t size) override
    {
        if (offset < 0)
            return -1;
        // Testing the end first keeps the subtraction below from wrapping: with 100 bytes, offset
        // 90 and size 64 give 10 bytes, and offset 100 gives 0.
        if (offset >= static_cast<std::int64_t>(bytes_.size()))
            return 0;
        const std::size_t n = std::min(size, bytes_.size() - static_cast<std::size_t>(offset));
        std::copy_n(bytes_.data() + offset, n, into);
        return static_cast<long>(n);
    }

private:
    std::string_view bytes_;
};

int readPacket(void* opaque, std::uint8_t* buffer, int size)
{
    auto* source = static_cast<FormatInput::Source*>(opaque);
    // The limit is tested before the read and does not shorten it, so the total can pass the limit
    // by up to one read less a byte.
    if (source->bytesRead >= source->readLimit) {
        source->stop = Stop::Read;
        return AVERROR_EXIT;
    }
    const long n = source->readAt(source->position, buffer, static_cast<std::size_t>(size));
    if (n < 0)
        return AVERROR(EIO);
    if (n == 0)
        return AVERROR_EOF;
    source->position += n;
    source->bytesRead += n;
    return static_cast<int>(n);
}

std::int64_t seekTo(void* opaque, std::int64_t offset, int whence)
{
    auto* source = static_cast<FormatInput::Source*>(opaque);
    // FFmpeg asks for the size through the seek callback; the position must not move for it.
    if (whence & AVSEEK_SIZE)
        return source->size();
    std::int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = source->position; break;
    case SEEK_END: base = source->size(); break;
    default: return AVERROR(EINVAL);
    }
    // base is never negative, so INT64_MAX - base cannot overflow, and testing it first keeps the
    // sum in range. From base 1000, offset -1001 is refused and -1000 goes to 0. A position past
    // the end is accepted, and the next read there reports the end.
    if (offset > INT64_MAX - base || base + offset < 0)
        return AVERROR(EINVAL);
    source->position = base + offset;
    return source->position;
}

} // namespace

// The deadline starts here, so format probing, opening and whatever is read later share one time
// allowance.
FormatInput::FormatInput(std::unique_ptr<Source> source, const ProbeLimits& limits, const std::atomic<bool>* cancel)
    : source_(std::move(source)), limits_(limits), cancel_(cancel),
      deadline_(std::chrono::steady_clock::now() + limits.time)
{
    source_->readLimit = limits.readBytes;
}

FormatInput::~FormatInput()
{
    // The format context goes first because it still points at the I/O context, which closing it
    // leaves alone under AVFMT_FLAG_CUSTOM_IO.
    avformat_close_input(&context_);
    if (source_->io) {
        // Freed through the I/O context, since FFmpeg may have replaced the buffer that open()
        // allocated.
        av_freep(&source_->io->buffer);
        avio_context_free(&source_->io);
    }
}

Expected<std::unique_ptr<FormatInput>> FormatInput::openFile(const std::string& path, const ProbeLimits& limits,
                                                             const std::atomic<bool>* cancel)
{
    const int fd = path.find('\0') == std::string::npos ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0)
        return Failure{"open " + path + ": " + std::strerror(errno)};
    struct stat st {};
    // A directory can be opened read-only too, so the type is checked on the descriptor. Until
    // FileSource takes it over, a failure has to close it by hand.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Failure{"open " + path + ": not a regular file"};
    }
    auto source = std::make_unique<FileSource>(fd, static_cast<std::int64_t>(st.st_size));
    source->name = path;
    return open(std::move(source), limits, cancel);
}

Expected<std::unique_ptr<FormatInput>> FormatInput::openMemory(std::string_view bytes, std::string_view name,
                                                               const ProbeLimits& limits)
{
    auto source = std::make_unique<MemorySource>(bytes);
    source->name = std::string(name);
    return open(std::move(source), limits, nullptr);
}

Expected<std::unique_ptr<FormatInput>> FormatInput::open(std::unique_ptr<Source> source, const ProbeLimits& limits,
                                                         const std::atomic<bool>* cancel)
{
    setUpOnce();
    // Built before the FFmpeg objects, so that on an early return its destructor frees the I/O
    // context and closes the source.
    std::unique_ptr<FormatInput> input(new FormatInput(std::move(source), limits, cancel));
    Source& src = *input->source_;

    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBufferSize));
    src.io = buffer ? avio_alloc_context(buffer, kBufferSize, 0, &src, readPacket, nullptr, seekTo) : nullptr;
    if (!src.io) {
        // avio_alloc_context takes the buffer over only when it succeeds; av_free accepts the null
        // left by a failed av_malloc.
        av_free(buffer);
        return Failure{"read " + src.name + ": out of memory"};
    }
    src.io->seekable = AVIO_SEEKABLE_NORMAL;

    AVFormatContext* context = avformat_alloc_context();
    if (!context)
        return Failure{"read " + src.name + ": out of memory"};
    context->pb = src.io;
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The callback keeps the input's raw address, which stays valid because the object is on the
    // heap and only its unique_ptr moves.
    context->interrupt_callback = {&FormatInput::interrupted, input.get()};
    context->io_open = refuseOpen;

    const std::string hint = hintName(src.name);
    const AVInputFormat* format = nullptr;
    // Probing reads through src.io and then rewinds it, so avformat_open_input starts at the first
    // byte. The destructor does not know the context yet, so a failure here frees it by hand.
    int error = av_probe_input_buffer2(src.io, &format, hint.c_str(), context, 0, 0);
    if (error < 0) {
        avformat_free_context(context);
        return Failure{input->failureText("read", error)};
    }
    // The image demuxer reads numbered sequences of files by name; one
    // picture read from our reader is what its pipe variant does.
    if (std::string_view(format->name) == "image2")
        format = av_find_input_format("image2pipe");

    AVDictionary* options = nullptr;
    av_dict_set(&options, "max_streams", kMaxStreams, 0);
    error = avformat_open_input(&context, hint.c_str(), format, &options);
    av_dict_free(&options);
    if (error < 0) // avformat_open_input has freed the context
        return Failure{input->failureText("read", error)};
    input->context_ = context;

    // Decoders opened to find the streams' parameters: one thread each (the
    // pool is the parallelism) and a bounded frame.
    std::vector<AVDictionary*> streamOptions(context->nb_streams, nullptr);
    for (AVDictionary*& o : streamOptions) {
        av_dict_set(&o, "threads", "1", 0);
        av_dict_set_int(&o, "max_pixels", limits.pixels, 0);
    }
    error = avformat_find_stream_info(context, streamOptions.empty() ? nullptr : streamOptions.data());
    for (AVDictionary*& o : streamOptions)
        av_dict_free(&o);
    if (error < 0)
        return Failure{input->failureText("read", error)};
    // The scan can report success on what it had read before it was interrupted; without this
    // test, partial details would pass for complete ones.
    if (src.stop != Stop::None)
        return Failure{input->failureText("read", AVERROR_EXIT)};
    return input;
}

bool IsPictureFormat(std::string_view name)
{
    // "image2pipe" has no underscore before "pipe", so the suffix test alone would miss it.
    return name == "image2pipe" || (name.size() > 5 && name.substr(name.size() - 5) == "_pipe");
}

int FormatInput::interrupted(void* self)
{
    auto* input = static_cast<FormatInput*>(self);
    Source& src = *input->source_;
    // The order of the tests settles the reason when several hold at once: cancelling comes before
    // time, and time before the read bound.
    if (src.stop != Stop::None)
        return 1;
    if (input->cancel_ && input->cancel_->load(std::memory_order_relaxed))
        src.stop = Stop::Cancelled;
    else if (std::chrono::steady_clock::now() > input->deadline_)
        src.stop = Stop::Time;
    else if (src.bytesRead > src.readLimit)
        src.stop = Stop::Read;
    return src.stop != Stop::None;
}

std::size_t FormatInput::readAt(std::int64_t offset, std::uint8_t* into, std::size_t size)
{
    // The end and an error both come back as 0. These bytes are not counted against the read
    // limit, and no bound is tested.
    const long n = source_->readAt(offset, into, size);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::string FormatInput::failureText(std::string_view operation, int error) const
{
    std::string cause;
    // The stop reason outranks the FFmpeg code, which would say only that the call was ended. The
    // shift turns bytes into MiB: 268435456 >> 20 is 256.
    switch (source_->stop) {
    case Stop::Cancelled: cause = "cancelled"; break;
    case Stop::Time: cause = "gave up after " + std::to_string(limits_.time.count()) + " ms"; break;
    case Stop::Read: cause = "gave up after reading " + std::to_string(limits_.readBytes >> 20) + " MiB"; break;
    case Stop::None: cause = errorText(error); break;
    }
    return std::string(operation) + " " + source_->name + ": " + cause;
}
