// Clients that misbehave: each ends only its own connection, and afterwards the
// server holds no more descriptors, threads, locked files or panels than before.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <set>
#include <sys/socket.h>
#include <thread>

#include "server/socket.h"
#include "tests/load/load_support.h"
#include "tests/support/server_fixture.h"

using namespace load;

namespace {

constexpr int kFiles = 16; // one for the bystander and one for each fault at once
constexpr std::int64_t kFileSize = 700000; // more than one full READ

class Faults : public ServerTest {
protected:
    void SetUp() override
    {
        files.publish(*catalogue, kFiles);
        // Longer than any fault takes, so the bystander survives them all and a
        // stalled writer is given up by the stall bound, not by the read wait.
        startServer([](ServerContext& context) {
            context.readWait = 10s;
            context.writeStall = 300ms;
        });

        // A first conversation leaves whatever the process sets up once.
        auto warmUp = connect();
        EXPECT_EQ(streamWholeFile(*warmUp, files, 0), "");
        warmUp.reset();
        ASSERT_TRUE(waitUntil([&] { return listener->activeConnections() == 0; }));
        baseDescriptors = openDescriptors();
        baseThreads = threads() - listener->parkedThreads();
    }

    std::unique_ptr<ProtocolClient> connect() { return ServerTest::connect(10s); }

    // After the faults: nothing is left over and every file opens again.
    void expectNothingHeld()
    {
        EXPECT_TRUE(waitUntil([&] { return listener->activeConnections() == 0; }))
            << listener->activeConnections() << " connections still running";
        EXPECT_TRUE(waitUntil([&] { return openDescriptors() <= baseDescriptors; }))
            << openDescriptors() << " descriptors open, " << baseDescriptors << " before";
        // Threads parked for the next connections are the listener's, not left over.
        EXPECT_TRUE(waitUntil([&] { return threads() - listener->parkedThreads() <= baseThreads + 2; }))
            << threads() << " threads (" << listener->parkedThreads() << " parked), " << baseThreads << " before";
        EXPECT_TRUE(display->waitForPanels(0)) << display->panels().size() << " panels still shown";
        for (int i = 0; i < kFiles; ++i) {
            auto client = connect();
            EXPECT_EQ(streamWholeFile(*client, files, i), "");
        }
    }

    MarkedFiles files{kFiles, kFileSize};
    int baseDescriptors = 0;
    int baseThreads = 0;
};

// Each fault connects from a loopback address of its own (`file` numbers it),
// so all of them at once stay within the per-client limit.

// A client socket as a slow network would carry it: a small segment size and a
// tiny receive buffer, so the server's kernel buffers hold only a little of a
// large reply while the client reads nothing (loopback's 64 KiB segments would
// otherwise let a whole 600,000-byte reply vanish into them).
Socket narrowClient(std::uint16_t port, int source)
{
    Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, LoopbackAddress(source).c_str(), &local.sin_addr);
    if (::bind(client.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        throw std::runtime_error("bind test client failed");
    int segment = 1000, buffer = 4096;
    ::setsockopt(client.fd(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    timeval wait{10, 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect to test server failed");
    return client;
}

std::string exchange(const Socket& client, const std::string& request, std::size_t replySize)
{
    ::send(client.fd(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply(replySize, '\0');
    std::size_t got = 0;
    while (got < replySize) {
        const ssize_t n = ::recv(client.fd(), reply.data() + got, replySize - got, 0);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    reply.resize(got);
    return reply;
}

std::string openFile(ProtocolClient& client, const MarkedFiles& files, int index)
{
    if (!client.tryGreet("hello"))
        return "no greeting";
    return client.request("OPEN " + files.path(index));
}

struct Fault {
    const char* name;
    // Misbehaves against the server on `port`; returns what the server did
    // wrong, or empty.
    std::string (*run)(std::uint16_t port, const MarkedFiles& files, int file);
};

std::string resetMidReply(std::uint16_t port, const MarkedFiles& files, int file)
{
    ProtocolClient client("127.0.0.1", port, 10s, LoopbackAddress(file));
    if (openFile(client, files, file) != std::to_string(kFileSize) + " OK")
        return "OPEN refused";
    client.sendRaw("READ 0," + std::to_string(kReadLimit));
    if (client.receive(1000).size() != 1000)
        return "no reply under way";
    client.reset();
    return {};
}

std::string halfCloseAfterRequest(std::uint16_t port, const MarkedFiles& files, int file)
{
    ProtocolClient client("127.0.0.1", port, 10s, LoopbackAddress(file));
    if (!client.tryGreet("hello"))
        return "no greeting";
    client.sendRaw("OPEN " + files.path(file));
    client.shutdownWrite();
    if (TrimStatus(client.receive(kStatusWidth)) != std::to_string(kFileSize) + " OK")
        return "the request before the half-close was not answered";
    return client.waitForClose() ? "" : "the server kept a half-closed connection";
}

std::string hugeGreeting(std::uint16_t port, const MarkedFiles&, int file)
{
    ProtocolClient client("127.0.0.1", port, 10s, LoopbackAddress(file));
    const std::string chunk(65536, 'g');
    constexpr std::int64_t kHundredMiB = 100 << 20;
    std::int64_t sent = 0;
    while (sent < kHundredMiB) {
        const ssize_t n = ::send(client.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n < 0)
            return (errno == EPIPE || errno == ECONNRESET) ? "" : std::string("send: ") + std::strerror(errno);
        sent += n;
    }
    return "the server took a 100 MiB greeting line";
}

std::string garbageCommands(std::uint16_t port, const MarkedFiles&, int file)
{
    ProtocolClient client("127.0.0.1", port, 10s, LoopbackAddress(file));
    if (!client.tryGreet("hello"))
        return "no greeting";
    const std::set<std::string> known = {"*CAT", "OPEN", "READ", "TELL", "CLSE", "INFO", "DBUG"};
    std::mt19937 random(port);
    for (int batch = 0; batch < 20; ++batch) {
        std::string commands;
        while (commands.size() < 500 * 4) {
            std::string command(4, '\0');
            for (char& byte : command)
                byte = static_cast<char>(random());
            if (!known.contains(command))
                commands += command;
        }
        client.sendRaw(commands);
        const std::string replies = client.receive(500 * kStatusWidth);
        for (std::size_t at = 0; at < 500 * kStatusWidth; at += kStatusWidth)
            if (replies.size() < at + kStatusWidth || TrimStatus(replies.substr(at, kStatusWidth)) != "-1 UNKNOWN ERROR")
                return "garbage command " + std::to_string(batch * 500 + at / kStatusWidth) + " not answered as unknown";
    }
    return client.request("DBUG") == "0 OK" ? "" : "the connection did not survive 10,000 garbage commands";
}

std::string stopReadingMidReply(std::uint16_t port, const MarkedFiles& files, int file)
{
    const Socket client = narrowClient(port, file);
    if (exchange(client, "hello\n", kServerGreetingLine.size()) != kServerGreetingLine)
        return "no greeting";
    if (TrimStatus(exchange(client, "OPEN " + files.path(file), kStatusWidth)) != std::to_string(kFileSize) + " OK")
        return "OPEN refused";
    exchange(client, "READ 0," + std::to_string(kReadLimit), 0);
    // Read nothing; probe with a byte now and then. While the server is stuck
    // writing, the byte only waits in its input; once it has given up and
    // closed, the probe is answered with a reset. That must come well within
    // the read wait (10 s), or it was not the stall bound that ended it.
    const bool gaveUp = waitUntil([&] {
        return ::send(client.fd(), "D", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN;
    }, 5s);
    return gaveUp ? "" : "the server kept writing to a reader that stopped";
}

const Fault kFaults[] = {
    {"ResetMidReply", &resetMidReply},
    {"HalfCloseAfterRequest", &halfCloseAfterRequest},
    {"HundredMebibyteGreeting", &hugeGreeting},
    {"TenThousandGarbageCommands", &garbageCommands},
    {"StopReadingMidReply", &stopReadingMidReply},
};

void PrintTo(const Fault& fault, std::ostream* out)
{
    *out << fault.name;
}

class EachFault : public Faults, public ::testing::WithParamInterface<Fault> {};

TEST_P(EachFault, EndsOnlyItsOwnConnectionAndLeavesNothingHeld)
{
    auto bystander = connect();
    ASSERT_TRUE(bystander->tryGreet("hello"));
    EXPECT_EQ(GetParam().run(listener->port(), files, 1), "");
    EXPECT_EQ(bystander->request("DBUG"), "0 OK");
    bystander.reset();
    expectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(Faults, EachFault, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// All of them at once, several times over, each on a file of its own while a
// bystander streams.
TEST_F(Faults, AllAtOnceLeaveNothingHeld)
{
    std::vector<std::string> failures(std::size(kFaults) * 3 + 1);
    std::vector<std::thread> clients;
    clients.emplace_back([&] {
        auto client = connect();
        for (int pass = 0; pass < 5 && failures.back().empty(); ++pass) {
            failures.back() = streamWholeFile(*client, files, 0);
            client = connect();
        }
    });
    for (std::size_t i = 0; i + 1 < failures.size(); ++i)
        clients.emplace_back([&, i] {
            const Fault& fault = kFaults[i % std::size(kFaults)];
            const std::string failure = fault.run(listener->port(), files, 1 + static_cast<int>(i));
            if (!failure.empty())
                failures[i] = std::string(fault.name) + ": " + failure;
        });
    for (auto& client : clients)
        client.join();
    for (const std::string& failure : failures)
        EXPECT_EQ(failure, "");
    expectNothingHeld();
}

} // namespace
