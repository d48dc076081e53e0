// Opening a media file or a buffer for FFmpeg's demuxers, within a time and read bound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "catalogue/expected.h"

struct AVFormatContext;

// The bounds one file is read under. Past the time or the read bound the
// demuxer is interrupted and the open (or whatever reads next) fails with
// the reason. `pixels` caps the frame any decoder opened on the file may
// allocate; the whole process also refuses any single FFmpeg allocation over
// kMaxAllocation, whichever file asks.
struct ProbeLimits {
    std::chrono::milliseconds time{10'000};
    std::int64_t readBytes = std::int64_t{256} << 20;
    std::int64_t pixels = std::int64_t{8192} * 8192;
};
inline constexpr std::size_t kMaxAllocation = std::size_t{256} << 20;

// True for the demuxers of single pictures ("image2pipe", "png_pipe", "jpeg_pipe"...).
bool IsPictureFormat(std::string_view formatName);

// One opened input: the format context over a private reader of the file (or
// the buffer), which never opens anything else (no second file, no network:
// playlists and references inside a file are refused). Stream information
// has been read when open() succeeds. Not shared between threads; any number
// may be open at once on different threads.
class FormatInput {
public:
    // `cancel`, when given, is polled as the time bound is: setting it makes
    // whatever reads next fail soon.
    static Expected<std::unique_ptr<FormatInput>> openFile(const std::string& path, const ProbeLimits& limits,
                                                           const std::atomic<bool>* cancel = nullptr);
    // `bytes` must outlive the input; `name` only hints the format by its extension.
    static Expected<std::unique_ptr<FormatInput>> openMemory(std::string_view bytes, std::string_view name,
                                                             const ProbeLimits& limits);
    ~FormatInput();
    FormatInput(const FormatInput&) = delete;
    FormatInput& operator=(const FormatInput&) = delete;

    AVFormatContext* context() const { return context_; }
    const ProbeLimits& limits() const { return limits_; }
    // Reads up to `size` bytes at `offset` from the underlying file, outside
    // the demuxer (which must not be reading at the same time); the count read.
    std::size_t readAt(std::int64_t offset, std::uint8_t* into, std::size_t size);
    // "read PATH: CAUSE" for an FFmpeg error code, saying which bound was hit
    // when one was.
    std::string failureText(std::string_view operation, int error) const;

    struct Source;

private:
    FormatInput(std::unique_ptr<Source> source, const ProbeLimits& limits, const std::atomic<bool>* cancel);
    static Expected<std::unique_ptr<FormatInput>> open(std::unique_ptr<Source> source, const ProbeLimits& limits,
                                                       const std::atomic<bool>* cancel);
    static int interrupted(void* self);

    std::unique_ptr<Source> source_;
    ProbeLimits limits_;
    const std::atomic<bool>* cancel_;
    std::chrono::steady_clock::time_point deadline_;
    AVFormatContext* context_ = nullptr;
};
