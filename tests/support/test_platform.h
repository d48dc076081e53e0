// What the server's tests need from the system beyond the server's own calls,
// alike on POSIX and on Windows: threads and CPU time of the process, the
// server's end of a loopback connection and its options, FIFOs, sparse files
// and descriptor pipes (links are fs_support.h's). test_platform_posix.cpp and
// test_platform_win.cpp hold the system calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/native_handles.h"

namespace test_platform {

// Polls `done` every 10 ms until it holds or `bound` has passed.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Threads of this process.
int threads();
// Descriptors open in this process; -1 on Windows, which counts handles of
// every kind and has no per-process limit of them to test against.
int openDescriptors();
// User and system CPU time of the whole process.
std::chrono::microseconds cpuTime();

// The socket of this process whose peer is the local end of `client`: for a
// loopback connection the test made to a server in the same process, the
// server's end of it. kNoSocket when there is none.
NativeSocket peerSocketOf(NativeSocket client);

enum class SocketOption { NoDelay, KeepAlive, KeepIdleSeconds, KeepIntervalSeconds, KeepProbes };
// The option's value (1 for a flag that is on); nullopt when the system cannot
// report it (wine reports none of the keepalive times and counts).
std::optional<int> socketOption(NativeSocket socket, SocketOption option);

// Makes a FIFO at `path`; false on Windows, where no pipe lives in a folder.
bool makeFifo(const std::filesystem::path& path);

// A file every system has and no share lists (/etc/passwd, win.ini).
std::string systemFile();

// A file of `size` bytes holding `pieces` (offset, bytes) and zeros elsewhere,
// the zeros as holes, so that a file of gigabytes costs no disk.
void writeSparseFile(const std::filesystem::path& path, std::int64_t size,
                     const std::vector<std::pair<std::int64_t, std::string>>& pieces);

// Closes a descriptor (a C runtime one on Windows).
void closeDescriptor(int fd);

// A pipe whose ends are descriptors as LogWriter takes them (C runtime
// descriptors on Windows), both closed on destruction.
class DescriptorPipe {
public:
    DescriptorPipe();
    ~DescriptorPipe()
    {
        closeRead();
        closeWrite();
    }
    DescriptorPipe(const DescriptorPipe&) = delete;
    DescriptorPipe& operator=(const DescriptorPipe&) = delete;

    int readEnd() const { return read_; }
    int writeEnd() const { return write_; }
    void closeRead() { closeDescriptor(std::exchange(read_, -1)); }
    void closeWrite() { closeDescriptor(std::exchange(write_, -1)); }
    // Forgets the write end without closing it (a thread may still write to it).
    void abandonWrite() { write_ = -1; }
    // The bytes ready now, waiting at most `wait` for the first; empty when
    // none came or the write end was closed.
    std::string readSome(std::chrono::milliseconds wait) const;

private:
    int read_ = -1;
    int write_ = -1;
};

// A descriptor number that was open a moment ago and is closed now.
int closedDescriptor();

} // namespace test_platform
