// Fuzzes whole conversations: arbitrary client bytes over loopback TCP into the
// connection handler, serving a small real share.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "catalogue/share_catalogue.h"
#include "client/protocol_client.h"
#include "server/connection.h"
#include "server/debug_log.h"
#include "server/open_files.h"
#include "server/socket.h"

namespace fs = std::filesystem;

namespace {

// A fixed place, so that the seed corpus and the dictionary can name real paths.
const std::string kRoot = "/tmp/reelhouse-fuzz/";
const std::string kShare = kRoot + "share/";
// Lies beside the share and is never listed: no reply may ever carry it.
const std::string kSecret = "SECRET-3f9c0a71-NOT-SHARED";

const char* const kSharedNames[] = {"a.bin", "b.bin", "odd &<name>.bin", "sub"};

[[noreturn]] void die(const std::string& why)
{
    std::fprintf(stderr, "connection_fuzz: %s\n", why.c_str());
    // libFuzzer's fork mode keeps only the crash input, so say why beside it too.
    std::ofstream(kRoot + "failure-" + std::to_string(::getpid()) + ".txt") << why << "\n";
    std::abort();
}

class LastLineLog : public DebugLog {
public:
    void append(std::string line) override { last_ = std::move(line); }
    const std::string& last() const { return last_; }

private:
    std::string last_; // written only by the connection thread, read after it ends
};

class CountingDisplay : public TransferDisplay {
public:
    TransferHandle show(std::string, TransferClient, std::int64_t) override { return ++shown; }
    void setProgress(TransferHandle handle, std::int64_t) override
    {
        if (handle == 0 || handle > shown)
            die("progress for a panel never shown");
    }
    void sent(TransferHandle handle, std::int64_t, std::int64_t count) override
    {
        if (handle == 0 || handle > shown || count < 0)
            die("bytes sent for a panel never shown");
    }
    void remove(TransferHandle) override { ++removed; }

    std::atomic<TransferHandle> shown{0};
    std::atomic<std::uint64_t> removed{0};
};

std::string pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + i % 23);
    return bytes;
}

struct Setup {
    std::shared_ptr<LastLineLog> log = std::make_shared<LastLineLog>();
    std::shared_ptr<CountingDisplay> display = std::make_shared<CountingDisplay>();
    std::shared_ptr<ShareCatalogue> catalogue = std::make_shared<ShareCatalogue>();
    ServerContext context;
    Socket listening;
    sockaddr_in address{};

    Setup()
    {
        fs::create_directories(kShare + "sub");
        std::ofstream(kShare + "a.bin", std::ios::binary) << pattern(100);
        std::ofstream(kShare + "b.bin", std::ios::binary) << pattern(70000);
        std::ofstream(kShare + "odd &<name>.bin", std::ios::binary) << "abc";
        std::ofstream(kRoot + "secret.txt", std::ios::binary) << kSecret;
        ShareList entries;
        for (const char* name : kSharedNames)
            entries.push_back(ListedEntry(kShare, name));
        catalogue->publish(entries);

        context.log = log;
        context.display = display;
        context.catalogue = catalogue;
        // Every input ends with the client's half-close, so the server never
        // waits out the read wait; the client always reads, so writes never stall.

        listening = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listening.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(listening.fd(), 4) != 0
            || ::getsockname(listening.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            die(std::string("listen on loopback: ") + std::strerror(errno));
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

// libFuzzer's own timer signals interrupt waits; a wait goes on after them.
int pollFor(pollfd& p, int ms)
{
    int ready;
    do {
        ready = ::poll(&p, 1, ms);
    } while (ready < 0 && errno == EINTR);
    return ready;
}

// Input is a series of client writes separated by kSplit. After each write the
// client waits briefly for the reply to begin, as a real client does, so the
// next write is not taken into the parameter of the request before it.
const std::string_view kSplit = "<|>";
constexpr int kReplyWaitMs = 2;

class Conversation {
public:
    explicit Conversation(int fd) : fd_(fd) {}

    // Sends `bytes` whole, reading replies as they come so neither side blocks
    // the other. False once the server has ended the conversation.
    bool send(std::string_view bytes)
    {
        while (!bytes.empty() && open_) {
            pollfd p{fd_, POLLIN | POLLOUT, 0};
            if (pollFor(p, 10000) <= 0)
                die("the server neither read nor answered for 10 s");
            if (p.revents & (POLLIN | POLLHUP | POLLERR))
                receive();
            if (open_ && (p.revents & POLLOUT)) {
                const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0)
                    bytes.remove_prefix(static_cast<std::size_t>(n));
                else if (errno != EAGAIN && errno != EINTR)
                    open_ = false;
            }
        }
        return open_;
    }

    // Waits up to `ms` for reply bytes (or the end), then takes what came.
    void awaitReply(int ms)
    {
        const std::size_t before = replies_.size();
        pollfd p{fd_, POLLIN, 0};
        while (open_ && replies_.size() == before && pollFor(p, ms) > 0)
            receive();
    }

    // Half-closes and reads until the server closes.
    const std::string& finish()
    {
        ::shutdown(fd_, SHUT_WR); // the end of the input
        while (open_) {
            pollfd p{fd_, POLLIN, 0};
            if (pollFor(p, 10000) <= 0)
                die("the server did not end the conversation within 10 s of the client's close");
            receive();
        }
        return replies_;
    }

private:
    void receive()
    {
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0)
            replies_.append(chunk, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            open_ = false;
    }

    int fd_;
    bool open_ = true;
    std::string replies_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Setup& s = setup();
    // The client sends with no delay, so each write leaves at once, as the
    // input splits it.
    std::unique_ptr<ProtocolClient> client;
    try {
        client = std::make_unique<ProtocolClient>(ntohs(s.address.sin_port), std::chrono::seconds(10));
    } catch (const ClientError& error) {
        die(error.what());
    }
    int fd;
    do {
        fd = ::accept4(s.listening.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    Socket accepted(fd);
    if (!accepted.valid())
        die(std::string("accept: ") + std::strerror(errno));

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Arbitrary bytes in arbitrary pieces, sent while replies are read: the
    // conversation drives the client's socket itself.
    Conversation conversation(client->fd());
    const std::uint64_t removedBefore = s.display->removed;
    const TransferHandle shownBefore = s.display->shown;
    std::thread server([&] {
        Connection connection(std::move(accepted), INADDR_LOOPBACK);
        connection.setNoDelay(); // as the listener's sockets come
        connection.setKeepAlive();
        RunConnection(connection, s.context);
    });
    for (std::size_t at = 0; at <= input.size();) {
        std::size_t split = input.find(kSplit, at);
        if (split == std::string_view::npos)
            split = input.size();
        if (!conversation.send(input.substr(at, split - at)))
            break;
        if (split < input.size())
            conversation.awaitReply(kReplyWaitMs);
        at = split + kSplit.size();
    }
    const std::string& replies = conversation.finish();
    server.join();

    if (replies.find(kSecret) != std::string::npos)
        die("a file outside the share was served");
    if (s.log->last() != "Disconnected")
        die("the conversation did not end with \"Disconnected\"");
    if (s.display->shown - shownBefore != s.display->removed - removedBefore)
        die("a panel stayed shown after the connection ended");
    for (const char* name : {"a.bin", "b.bin", "odd &<name>.bin"}) {
        const ShareEntry entry = ListedEntry(kShare, name);
        const auto opened = OpenFile::open(kShare + name, entry.identity, entry.changed, OpenFile::Mode::Exclusive);
        if (!opened)
            die("a file stayed locked after the connection ended: " + opened.error());
        if (!opened->has_value())
            die(std::string("a shared file went missing: ") + name);
    }

    // An abortive close leaves no TIME_WAIT behind, so millions of runs do not
    // use up the loopback ports.
    client->reset();
    return 0;
}
