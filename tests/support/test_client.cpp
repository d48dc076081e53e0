// Test helpers over real loopback sockets.
#include "tests/support/test_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

TestClient::TestClient(std::uint16_t port, std::chrono::milliseconds timeout)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect to test server failed");
}

TestClient::~TestClient()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void TestClient::send(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

std::string TestClient::receive(std::size_t n)
{
    std::string bytes(n, '\0');
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = ::recv(fd_, bytes.data() + done, n - done, 0);
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

std::string TestClient::receiveAll()
{
    std::string bytes;
    char chunk[65536];
    for (;;) {
        ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0)
            break;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    return bytes;
}

bool TestClient::closedByServer()
{
    char byte;
    ssize_t got = ::recv(fd_, &byte, 1, 0);
    if (got == 0)
        return true;
    return got < 0 && errno == ECONNRESET;
}

bool TestClient::greet(const std::string& line)
{
    send(line + "\n");
    return receive(13) == "HELLO XBOX!\r\n";
}

std::string TestClient::request(const std::string& bytes)
{
    send(bytes);
    return TrimStatus(receive(32));
}

void TestClient::reset()
{
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    ::close(fd_);
    fd_ = -1;
}

std::string TrimStatus(const std::string& field)
{
    std::string text = field;
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

void RecordingLog::append(std::string line)
{
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    changed_.notify_all();
}

std::vector<std::string> RecordingLog::lines() const
{
    std::lock_guard lock(mutex_);
    return lines_;
}

int RecordingLog::countOf(const std::string& line) const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
}

bool RecordingLog::waitFor(const std::string& line, int count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return std::count(lines_.begin(), lines_.end(), line) >= count;
    });
}

TransferHandle RecordingDisplay::show(std::string fileName, std::string clientAddress, std::int64_t size)
{
    TransferHandle handle;
    {
        std::lock_guard lock(mutex_);
        handle = next_++;
        panels_.push_back({handle, Panel{std::move(fileName), std::move(clientAddress), size, 0}});
    }
    changed_.notify_all();
    return handle;
}

void RecordingDisplay::setProgress(TransferHandle handle, std::int64_t position)
{
    std::lock_guard lock(mutex_);
    for (auto& [id, panel] : panels_)
        if (id == handle)
            panel.position = position;
}

void RecordingDisplay::remove(TransferHandle handle)
{
    {
        std::lock_guard lock(mutex_);
        std::erase_if(panels_, [&](const auto& entry) { return entry.first == handle; });
    }
    changed_.notify_all();
}

std::vector<RecordingDisplay::Panel> RecordingDisplay::panels() const
{
    std::lock_guard lock(mutex_);
    std::vector<Panel> result;
    for (const auto& entry : panels_)
        result.push_back(entry.second);
    return result;
}

bool RecordingDisplay::waitForPanels(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return panels_.size() == count; });
}
