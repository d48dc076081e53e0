// reelhouse-limit: the same protocol answered from memory, the ceiling for the benchmark.
//
// One thread per connection, blocking sockets, one receive per request and one
// gathered send per reply, and no file I/O: "READ" sends bytes of a buffer in
// memory, as many as the named file (stat'ed once at start-up) would give.
// Whatever the real server costs beyond this is its own.
#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "protocol/framing_constants.h"
#include "server/socket.h"

namespace {

using framing::kStatusWidth;
constexpr std::size_t kReadSize = framing::kReadLimit;

std::unordered_map<std::string, std::int64_t> gSizes;
std::string gCatalogue;
char gData[kReadSize];

bool sendAll(int fd, std::string_view status, std::string_view body)
{
    char field[64];
    const std::size_t length = std::min(status.size(), sizeof field);
    std::memcpy(field, status.data(), length);
    const std::size_t width = std::max(length, kStatusWidth);
    std::memset(field + length, ' ', width - length);
    iovec pieces[2] = {{field, width}, {const_cast<char*>(body.data()), body.size()}};
    iovec* next = pieces;
    int count = body.empty() ? 1 : 2;
    while (count > 0) {
        msghdr message{};
        message.msg_iov = next;
        message.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        SkipSentBytes(next, count, static_cast<std::size_t>(n));
    }
    return true;
}

std::string ok(std::int64_t number)
{
    return std::to_string(number) + " OK";
}

void serve(int fd)
{
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<char> buffer(65536);
    std::size_t begin = 0, end = 0;
    const auto receive = [&]() {
        if (begin == end)
            begin = end = 0;
        if (end == buffer.size())
            return false;
        const ssize_t n = ::recv(fd, buffer.data() + end, buffer.size() - end, 0);
        if (n <= 0)
            return false;
        end += static_cast<std::size_t>(n);
        return true;
    };

    for (;;) { // greeting line
        const void* lf = std::memchr(buffer.data() + begin, '\n', end - begin);
        if (lf != nullptr) {
            begin = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer.data()) + 1;
            break;
        }
        if (!receive())
            return;
    }
    constexpr std::string_view hello = framing::kServerGreetingLine;
    if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()))
        return;

    std::int64_t size = -1, position = 0;
    for (;;) {
        while (end - begin < 4)
            if (!receive())
                return;
        const std::string_view command(buffer.data() + begin, 4);
        begin += 4;
        std::string_view parameter;
        if (command == "OPEN" || command == "READ" || command == "INFO") {
            while (end - begin < 1)
                if (!receive())
                    return;
            parameter = std::string_view(buffer.data() + begin + 1, end - begin - 1);
            begin = end;
        }
        if (command == "*CAT") {
            sendAll(fd, ok(static_cast<std::int64_t>(gCatalogue.size())), gCatalogue);
            return;
        } else if (command == "OPEN") {
            const auto found = gSizes.find(std::string(parameter));
            size = found == gSizes.end() ? -1 : found->second;
            position = 0;
            if (!sendAll(fd, size < 0 ? "-1 UNABLE TO OPEN" : ok(size), {}))
                return;
        } else if (command == "READ") {
            const std::size_t comma = parameter.find(',');
            if (size < 0 || comma == std::string_view::npos) {
                if (!sendAll(fd, "-1 READ FAILED", {}))
                    return;
                continue;
            }
            const std::int64_t offset = std::strtoll(std::string(parameter.substr(0, comma)).c_str(), nullptr, 10);
            std::int64_t count = std::strtoll(std::string(parameter.substr(comma + 1)).c_str(), nullptr, 10);
            count = std::clamp<std::int64_t>(std::min<std::int64_t>(count, size - offset), 0, kReadSize);
            position = offset + count;
            if (!sendAll(fd, ok(count), std::string_view(gData, static_cast<std::size_t>(count))))
                return;
        } else if (command == "TELL") {
            if (!sendAll(fd, size < 0 ? "-1 TELL FAILED" : ok(position), {}))
                return;
        } else if (command == "CLSE") {
            sendAll(fd, "0 OK", {});
            return;
        } else if (command == "DBUG") {
            if (!sendAll(fd, "0 OK", {}))
                return;
        } else if (!sendAll(fd, "-1 UNKNOWN ERROR", {})) {
            return;
        }
    }
}

void* connectionThread(void* argument)
{
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(argument));
    serve(fd);
    ::close(fd);
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || std::string_view(argv[1]) != "-p") {
        std::fputs("usage: reelhouse-limit -p PORT FILE...\n"
                   "Answers the media protocol on PORT, serving FILE... from memory.\n", stderr);
        return 2;
    }
    const int port = std::atoi(argv[2]);
    gCatalogue = "<SHARES>\r\n";
    for (int i = 3; i < argc; ++i) {
        struct stat info {};
        if (::stat(argv[i], &info) != 0) {
            std::fprintf(stderr, "reelhouse-limit: stat %s: %s\n", argv[i], std::strerror(errno));
            return 1;
        }
        gSizes[argv[i]] = info.st_size;
        gCatalogue += std::string("<ITEM><PATH>") + argv[i] + "</PATH></ITEM>";
    }
    gCatalogue += "</SHARES>\r\n";
    for (std::size_t i = 0; i < kReadSize; ++i)
        gData[i] = static_cast<char>('a' + i % 26);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 512) != 0) {
        std::fprintf(stderr, "reelhouse-limit: bind 127.0.0.1:%d: %s\n", port, std::strerror(errno));
        return 1;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE)
                continue;
            std::fprintf(stderr, "reelhouse-limit: accept: %s\n", std::strerror(errno));
            return 1;
        }
        pthread_t thread;
        if (pthread_create(&thread, &attributes, &connectionThread, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd))) != 0)
            ::close(fd);
    }
}
