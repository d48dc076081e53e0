// Fuzzes probing: arbitrary bytes as a media file, read from memory, under a
// name whose extension the first byte picks; then the profile tables on what
// came out.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "media/dlna_profile.h"
#include "media/media_probe.h"

namespace {

// Hands the input after its first byte to probeMemory under a name picked from kNames, with limits
// on time, bytes read and pixels. A failure must mention that name; a success must hold a stream
// and a real picture size, and then goes through DlnaProfileOf, whose result is dropped because
// only a crash matters there.
[[noreturn]] void die(const std::string& why)
{
    std::fprintf(stderr, "media_fuzz: %s\n", why.c_str());
    std::abort();
}

constexpr std::array<const char*, 16> kNames = {
    "a.mp3", "a.m4a", "a.mp4", "a.ts", "a.mkv", "a.avi", "a.wav", "a.flac",
    "a.ogg", "a.jpg", "a.png", "a.mpg", "a.aac", "a.gif", "a.mov", "a",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The remainder keeps the index in range: byte 17 picks entry 1, "a.m4a".
    const char* name = kNames[data[0] % kNames.size()];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    ProbeLimits limits;
    limits.time = std::chrono::milliseconds(2000);
    // 16 << 20 is 16,777,216 bytes.
    limits.readBytes = std::int64_t{16} << 20;
    limits.pixels = std::int64_t{4096} * 4096;

    const auto details = probeMemory(bytes, name, limits);
    if (!details) {
        if (details.error().find(name) == std::string::npos)
            die("a failure must name its input: " + details.error());
        return 0;
    }
    if (details->video && (details->video->width <= 0 || details->video->height <= 0))
        die("a video stream without a size was accepted");
    if (!details->video && !details->audio)
        die("details without a stream were accepted");
    (void)DlnaProfileOf(*details);
    return 0;
}
