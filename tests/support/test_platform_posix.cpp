// The tests' platform helper on POSIX: /proc, getrusage, getsockopt, pipes.
#include "tests/support/test_platform.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test_platform {

namespace {

int countEntries(const char* folder)
{
    DIR* dir = ::opendir(folder);
    if (!dir)
        return -1;
    int n = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++n;
    ::closedir(dir);
    return n - (std::strcmp(folder, "/proc/self/fd") == 0 ? 1 : 0); // the listing's own descriptor
}

} // namespace

int threads()
{
    return countEntries("/proc/self/task");
}

int openDescriptors()
{
    return countEntries("/proc/self/fd");
}

std::chrono::microseconds cpuTime()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto micros = [](const timeval& t) { return std::int64_t(t.tv_sec) * 1000000 + t.tv_usec; };
    return std::chrono::microseconds(micros(usage.ru_utime) + micros(usage.ru_stime));
}

NativeSocket peerSocketOf(NativeSocket client)
{
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &length) != 0)
        return kNoSocket;
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (fd != client && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0
            && peer.sin_family == AF_INET && peer.sin_port == mine.sin_port
            && peer.sin_addr.s_addr == mine.sin_addr.s_addr)
            return fd;
    }
    return kNoSocket;
}

std::optional<int> socketOption(NativeSocket socket, SocketOption option)
{
    const auto [level, name] = [&]() -> std::pair<int, int> {
        switch (option) {
        case SocketOption::NoDelay: return {IPPROTO_TCP, TCP_NODELAY};
        case SocketOption::KeepAlive: return {SOL_SOCKET, SO_KEEPALIVE};
        case SocketOption::KeepIdleSeconds: return {IPPROTO_TCP, TCP_KEEPIDLE};
        case SocketOption::KeepIntervalSeconds: return {IPPROTO_TCP, TCP_KEEPINTVL};
        case SocketOption::KeepProbes: return {IPPROTO_TCP, TCP_KEEPCNT};
        }
        return {-1, -1};
    }();
    int value = 0;
    socklen_t size = sizeof value;
    if (::getsockopt(socket, level, name, &value, &size) != 0)
        return std::nullopt;
    return value;
}

bool makeFifo(const std::filesystem::path& path)
{
    return ::mkfifo(path.c_str(), 0600) == 0;
}

std::string systemFile()
{
    return "/etc/passwd";
}

void writeSparseFile(const std::filesystem::path& path, std::int64_t size,
                     const std::vector<std::pair<std::int64_t, std::string>>& pieces)
{
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("create " + path.string());
    bool written = ::ftruncate(fd, size) == 0;
    for (const auto& [offset, bytes] : pieces)
        written = written && ::pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!written)
        throw std::runtime_error("write " + path.string());
}

DescriptorPipe::DescriptorPipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    read_ = fds[0];
    write_ = fds[1];
}

void closeDescriptor(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

std::string DescriptorPipe::readSome(std::chrono::milliseconds wait) const
{
    pollfd fd{read_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0)
        return {};
    char buffer[65536];
    const ssize_t n = ::read(read_, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

int closedDescriptor()
{
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return fd;
}

} // namespace test_platform
