// The tests' platform helper on Windows: Tool Help, GetProcessTimes, Winsock, the C runtime's pipes.
#include "tests/support/test_platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winioctl.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>
#include <stdexcept>

namespace test_platform {

namespace {

// The TCP options of Windows 10 that older SDK headers lack.
constexpr int kTcpKeepIdle = 3;      // TCP_KEEPALIVE, TCP_KEEPIDLE
constexpr int kTcpKeepCount = 16;    // TCP_KEEPCNT
constexpr int kTcpKeepInterval = 17; // TCP_KEEPINTVL

std::int64_t micros(const FILETIME& time)
{
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 10;
}

HANDLE osHandle(int fd)
{
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

} // namespace

int threads()
{
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int n = 0;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId())
            ++n;
    ::CloseHandle(snapshot);
    return n;
}

int openDescriptors()
{
    return -1;
}

std::chrono::microseconds cpuTime()
{
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user))
        return {};
    return std::chrono::microseconds(micros(kernel) + micros(user));
}

NativeSocket peerSocketOf(NativeSocket client)
{
    sockaddr_in mine{};
    int length = sizeof mine;
    if (::getsockname(static_cast<SOCKET>(client), reinterpret_cast<sockaddr*>(&mine), &length) != 0)
        return kNoSocket;
    // Socket handles are handles: multiples of 4, low in a test's table.
    for (NativeSocket handle = 4; handle < 65536; handle += 4) {
        sockaddr_in peer{};
        int size = sizeof peer;
        if (handle != client && ::getpeername(static_cast<SOCKET>(handle), reinterpret_cast<sockaddr*>(&peer), &size) == 0
            && peer.sin_family == AF_INET && peer.sin_port == mine.sin_port
            && peer.sin_addr.s_addr == mine.sin_addr.s_addr)
            return handle;
    }
    return kNoSocket;
}

std::optional<int> socketOption(NativeSocket socket, SocketOption option)
{
    const auto [level, name] = [&]() -> std::pair<int, int> {
        switch (option) {
        case SocketOption::NoDelay: return {IPPROTO_TCP, TCP_NODELAY};
        case SocketOption::KeepAlive: return {SOL_SOCKET, SO_KEEPALIVE};
        case SocketOption::KeepIdleSeconds: return {IPPROTO_TCP, kTcpKeepIdle};
        case SocketOption::KeepIntervalSeconds: return {IPPROTO_TCP, kTcpKeepInterval};
        case SocketOption::KeepProbes: return {IPPROTO_TCP, kTcpKeepCount};
        }
        return {-1, -1};
    }();
    // Flags come back as one byte: the rest of the value stays zero.
    DWORD value = 0;
    int size = sizeof value;
    if (::getsockopt(static_cast<SOCKET>(socket), level, name, reinterpret_cast<char*>(&value), &size) != 0)
        return std::nullopt;
    return static_cast<int>(value);
}

bool makeFifo(const std::filesystem::path&)
{
    return false;
}

std::string systemFile()
{
    wchar_t folder[MAX_PATH] = {};
    const UINT length = ::GetWindowsDirectoryW(folder, MAX_PATH);
    return (std::filesystem::path(std::wstring(folder, length)) / "win.ini").generic_string();
}

void writeSparseFile(const std::filesystem::path& path, std::int64_t size,
                     const std::vector<std::pair<std::int64_t, std::string>>& pieces)
{
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error("create " + path.string());
    // Without the sparse mark NTFS writes zeros up to every piece.
    DWORD returned = 0;
    ::DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    LARGE_INTEGER end;
    end.QuadPart = size;
    bool written = ::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
    for (const auto& [offset, bytes] : pieces) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
        DWORD n = 0;
        written = written && ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &n, &at) && n == bytes.size();
    }
    ::CloseHandle(file);
    if (!written)
        throw std::runtime_error("write " + path.string());
}

DescriptorPipe::DescriptorPipe()
{
    int fds[2];
    if (::_pipe(fds, 64 * 1024, _O_BINARY | _O_NOINHERIT) != 0)
        throw std::runtime_error("pipe");
    read_ = fds[0];
    write_ = fds[1];
}

void closeDescriptor(int fd)
{
    if (fd >= 0)
        ::_close(fd);
}

std::string DescriptorPipe::readSome(std::chrono::milliseconds wait) const
{
    // An anonymous pipe cannot be waited on: PeekNamedPipe polled, bounded.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        DWORD ready = 0;
        if (!::PeekNamedPipe(osHandle(read_), nullptr, 0, nullptr, &ready, nullptr))
            return {};
        if (ready > 0)
            break;
        if (std::chrono::steady_clock::now() >= deadline)
            return {};
        ::Sleep(5);
    }
    char buffer[65536];
    const int n = ::_read(read_, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

int closedDescriptor()
{
    const int fd = ::_open("NUL", _O_RDONLY | _O_NOINHERIT);
    ::_close(fd);
    return fd;
}

} // namespace test_platform
