// Helpers of the load and fault tests: marked share files, process probes and bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "catalogue/share_catalogue.h"
#include "client/protocol_client.h"
#include "server/framing.h"
#include "tests/support/recording.h"
#include "tests/support/test_platform.h"

namespace load {

using namespace std::chrono_literals;
using framing::kServerGreetingLine;
using framing::kStatusWidth;
// The server's read limit, as a file offset.
inline constexpr auto kReadLimit = static_cast<std::int64_t>(framing::kReadLimit);

// Bounded waits and probes of this process, shared with the server's tests.
using test_platform::cpuTime;
using test_platform::openDescriptors;
using test_platform::threads;
using test_platform::waitUntil;

// Thousands of sockets on both ends live in this one process.
inline void raiseDescriptorLimit()
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

inline rlim_t descriptorLimit()
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

// Share files of a given size whose every byte is known without reading them
// back: mostly holes (zeros), with a 16-byte mark naming the file and the block
// at the start of every 64 KiB block, so a byte from the wrong file or the
// wrong place shows.
class MarkedFiles {
public:
    static constexpr std::int64_t kBlock = 65536;
    static constexpr std::int64_t kMark = 16;

    MarkedFiles(int count, std::int64_t size) : size_(size)
    {
        char name[] = "/tmp/reelhouse-load-XXXXXX";
        if (!::mkdtemp(name))
            throw std::runtime_error("mkdtemp");
        folder_ = std::string(name) + "/";
        for (int i = 0; i < count; ++i) {
            const std::string path = folder_ + fileName(i);
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd < 0 || ::ftruncate(fd, size) != 0)
                throw std::runtime_error("create " + path);
            for (std::int64_t block = 0; block * kBlock < size; ++block) {
                const std::string bytes = mark(i, block).substr(0, std::min(kMark, size - block * kBlock));
                if (::pwrite(fd, bytes.data(), bytes.size(), block * kBlock) != static_cast<ssize_t>(bytes.size()))
                    throw std::runtime_error("write " + path);
            }
            ::close(fd);
        }
    }
    ~MarkedFiles()
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    MarkedFiles(const MarkedFiles&) = delete;
    MarkedFiles& operator=(const MarkedFiles&) = delete;

    static std::string fileName(int index) { return "film-" + std::to_string(index) + ".bin"; }
    std::string path(int index) const { return folder_ + fileName(index); }
    const std::string& folder() const { return folder_; }
    std::int64_t size() const { return size_; }

    void publish(ShareCatalogue& catalogue, int count) const
    {
        ShareList entries;
        for (int i = 0; i < count; ++i)
            entries.push_back(ListedEntry(folder_, fileName(i)));
        catalogue.publish(entries);
    }

    // True when `bytes` are exactly file `index`'s content from `offset` on.
    static bool matches(int index, std::int64_t offset, std::string_view bytes)
    {
        static const std::string zeros(kBlock, '\0');
        while (!bytes.empty()) {
            const std::int64_t block = offset / kBlock;
            const std::int64_t within = offset % kBlock;
            const auto span = static_cast<std::size_t>(std::min<std::int64_t>(kBlock - within, bytes.size()));
            std::size_t marked = 0;
            if (within < kMark) {
                marked = std::min(static_cast<std::size_t>(kMark - within), span);
                if (bytes.substr(0, marked) != std::string_view(mark(index, block)).substr(within, marked))
                    return false;
            }
            if (std::memcmp(bytes.data() + marked, zeros.data(), span - marked) != 0)
                return false;
            bytes.remove_prefix(span);
            offset += static_cast<std::int64_t>(span);
        }
        return true;
    }

private:
    static std::string mark(int index, std::int64_t block)
    {
        char text[48];
        std::snprintf(text, sizeof text, "F%05dB%09lld", index, static_cast<long long>(block));
        return std::string(text, kMark);
    }

    std::string folder_;
    std::int64_t size_;
};

// Greets and opens file `index` of `files`. Returns what went wrong, or empty.
inline std::string greetAndOpen(ProtocolClient& client, const MarkedFiles& files, int index)
{
    if (!client.tryGreet("hello"))
        return "no greeting";
    const std::string opened = client.request("OPEN " + files.path(index));
    if (opened != std::to_string(files.size()) + " OK")
        return "OPEN of file " + std::to_string(index) + " answered \"" + opened + "\"";
    return {};
}

// Reads the open file `index` to its end in requests of the read limit,
// comparing every byte, and closes it. Returns what went wrong, or empty.
inline std::string readToEndAndClose(ProtocolClient& client, const MarkedFiles& files, int index)
{
    for (std::int64_t at = 0; at < files.size();) {
        const std::string status = client.request("READ " + std::to_string(at) + "," + std::to_string(kReadLimit));
        const std::int64_t expected = std::min<std::int64_t>(kReadLimit, files.size() - at);
        if (status != std::to_string(expected) + " OK")
            return "READ of file " + std::to_string(index) + " at " + std::to_string(at) + " answered \"" + status + "\"";
        const std::string bytes = client.receive(static_cast<std::size_t>(expected));
        if (static_cast<std::int64_t>(bytes.size()) != expected || !MarkedFiles::matches(index, at, bytes))
            return "wrong bytes from file " + std::to_string(index) + " at " + std::to_string(at);
        at += expected;
    }
    if (client.request("CLSE") != "0 OK" || !client.waitForClose())
        return "CLSE of file " + std::to_string(index) + " not answered and closed";
    return {};
}

inline std::string streamWholeFile(ProtocolClient& client, const MarkedFiles& files, int index)
{
    std::string failure = greetAndOpen(client, files, index);
    return failure.empty() ? readToEndAndClose(client, files, index) : failure;
}

} // namespace load
