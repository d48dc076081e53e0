// The listener: per-client limit, the pool of threads that accept for themselves, accept at the descriptor limit.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "server/framing.h"
#include "server/socket.h"
#include "tests/support/server_fixture.h"
#include "tests/support/test_platform.h"

using namespace std::chrono_literals;
using framing::kServerGreetingLine;
using test_platform::threads;
using test_platform::waitUntil;
using Listener_ = ServerTest;

namespace {

constexpr int kLimit = Listener::kDefaultPerClientLimit;

int refusalLinesFor(const RecordingLog& log, const std::string& address)
{
    int n = 0;
    for (const std::string& line : log.lines())
        if (line.starts_with("Refused a connection from " + address + ":"))
            ++n;
    return n;
}

} // namespace

TEST_F(Listener_, ConnectionsOverThePerClientLimitAreClosedWithoutAGreeting)
{
    const std::string crowded = LoopbackAddress(5);
    std::vector<std::unique_ptr<ProtocolClient>> held;
    for (int i = 0; i < kLimit; ++i) {
        held.push_back(connectFrom(5));
        ASSERT_TRUE(held.back()->tryGreet("hello")) << "connection " << i;
    }

    const auto firstRefusal = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        auto over = connectFrom(5);
        over->sendRaw("hello\n");
        EXPECT_EQ(over->receiveAll(), "") << "refused connection " << i << " got bytes";
    }
    const bool withinASecond = std::chrono::steady_clock::now() - firstRefusal < 900ms;
    ASSERT_TRUE(waitUntil([&] { return refusalLinesFor(*log, crowded) >= 1; }, 5s));
    EXPECT_TRUE(log->waitFor("Refused a connection from " + crowded + ": it already holds 32 connections"));
    if (withinASecond) {
        EXPECT_EQ(refusalLinesFor(*log, crowded), 1) << "more than one line a second for one address";
    }

    // Another address is another client; loopback ones included.
    auto other = connectFrom(6);
    EXPECT_TRUE(other->tryGreet("hello"));

    // A slot that comes free is taken again.
    EXPECT_EQ(held.front()->request("CLSE"), "0 OK");
    held.erase(held.begin());
    EXPECT_TRUE(waitUntil([&] { return connectFrom(5)->tryGreet("hello"); }, 5s));

    // The limit is a run-time value.
    listener->setPerClientLimit(1);
    auto first = connectFrom(7);
    ASSERT_TRUE(first->tryGreet("hello"));
    auto second = connectFrom(7);
    second->sendRaw("hello\n");
    EXPECT_EQ(second->receiveAll(), "");
    EXPECT_TRUE(log->waitFor("Refused a connection from " + LoopbackAddress(7) + ": it already holds 1 connections"));
}

// Every idle thread waits in accept itself. The one that takes the last idle
// place starts the next, so the pool grows by one at a time while
// connections are held; threads of finished connections accept again (not
// 200 threads for 200 connections one after another); at most kParkedThreads
// stay idle; stop() ends them all.
TEST_F(Listener_, ThreadsAcceptForThemselvesGrowWithHeldConnectionsAndStopEndsThem)
{
    // Held clients stay greeted and silent for as long as the test needs
    // them (a slow host could take more than the default second to greet them all).
    listener->stop();
    startServer([](ServerContext& context) { context.readWait = 60s; });
    // A fresh listener has one thread waiting in accept; the first connection
    // starts a second (and whatever the process starts once).
    ASSERT_EQ(listener->parkedThreads(), 1);
    ASSERT_EQ(connectAndGreet()->request("CLSE"), "0 OK");
    ASSERT_TRUE(waitUntil([&] { return listener->activeConnections() == 0 && listener->parkedThreads() == 2; }, 5s));
    const int base = threads();

    // A held connection takes a waiting thread; the one that takes the last
    // starts another first, so one always waits and the pool grows by one.
    std::vector<std::unique_ptr<ProtocolClient>> held;
    for (int i = 1; i <= 5; ++i) {
        held.push_back(connectAndGreet());
        EXPECT_EQ(listener->activeConnections(), i);
        EXPECT_TRUE(waitUntil([&] { return listener->parkedThreads() == 1; }, 5s)) << i << " held";
        EXPECT_EQ(threads(), base + i - 1) << i << " held";
    }
    held.clear();
    EXPECT_TRUE(waitUntil([&] { return listener->activeConnections() == 0 && listener->parkedThreads() == 6; }, 5s))
        << listener->parkedThreads() << " idle";

    for (int i = 0; i < 200; ++i) {
        auto client = connectAndGreet();
        ASSERT_EQ(client->request("CLSE"), "0 OK") << "connection " << i;
        ASSERT_TRUE(client->waitForClose());
    }
    EXPECT_TRUE(waitUntil([&] { return listener->activeConnections() == 0; }, 5s));
    EXPECT_LE(threads(), base + 8) << "one after another, 200 connections started a thread each";

    // Idle threads are capped.
    std::vector<std::unique_ptr<ProtocolClient>> many;
    for (int i = 0; i < Listener::kParkedThreads + 20; ++i) {
        many.push_back(connectFrom(10 + i / 16));
        ASSERT_TRUE(many.back()->tryGreet("hello"));
    }
    EXPECT_EQ(listener->parkedThreads(), 1) << "while every connection is held, one thread waits";
    many.clear();
    EXPECT_TRUE(waitUntil([&] { return listener->activeConnections() == 0; }, 10s));
    EXPECT_TRUE(waitUntil([&] { return threads() <= base + Listener::kParkedThreads; }, 10s))
        << threads() << " threads, " << base << " before";
    EXPECT_EQ(listener->parkedThreads(), Listener::kParkedThreads);

    EXPECT_TRUE(listener->stop());
    EXPECT_EQ(listener->parkedThreads(), 0);
    EXPECT_TRUE(waitUntil([&] { return threads() < base; }, 5s)) << threads() << " threads after stop";
}

// With every descriptor in use the accept loop waits, without spinning, and
// takes the queued client as soon as a descriptor comes free.
#ifdef _WIN32
TEST_F(Listener_, AcceptAtTheDescriptorLimitWaitsAndRecovers)
{
    EXPECT_EQ(RaiseOpenFileLimit(), std::nullopt);
    GTEST_SKIP() << "Windows has no per-process limit of descriptors to lower and exhaust";
}
#else
TEST_F(Listener_, AcceptAtTheDescriptorLimitWaitsAndRecovers)
{
    using test_platform::cpuTime;
    ASSERT_TRUE(connectAndGreet()->request("CLSE") == "0 OK"); // the first connection's one-time set-up
    ASSERT_TRUE(waitUntil([&] { return listener->activeConnections() == 0; }, 5s)); // its socket closed
    rlimit original{};
    ::getrlimit(RLIMIT_NOFILE, &original);

    // A thread blocked in accept holds the descriptor its next client will
    // get, so each idle thread serves one more client whatever the limit:
    // one client more than there are idle threads finds none. The clients'
    // sockets are made first, so that they need no descriptor later.
    std::vector<int> clients(static_cast<std::size_t>(listener->parkedThreads()) + 1);
    for (int& fd : clients)
        ASSERT_GE(fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), 0);
    const int open = test_platform::openDescriptors();
    rlimit tight = original;
    tight.rlim_cur = static_cast<rlim_t>(open + 40);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(fd);

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(listener->port());
    for (int fd : clients) // queued in the backlog when the server cannot take them
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    const int last = clients.back();
    ASSERT_EQ(::send(last, "hello\n", 6, MSG_NOSIGNAL), 6);
    const auto greeted = [&](int waitMs) {
        pollfd ready{last, POLLIN, 0};
        return ::poll(&ready, 1, waitMs) == 1;
    };
    const auto cpuBefore = cpuTime();
    const auto wallBefore = std::chrono::steady_clock::now();
    EXPECT_FALSE(greeted(1000)) << "served with no descriptor to spare?";
    const auto cpu = cpuTime() - cpuBefore;
    const auto wall = std::chrono::steady_clock::now() - wallBefore;
    EXPECT_LT(cpu * 4, wall) << "the accepting threads spin while descriptors are out";

    for (int fd : fillers)
        ::close(fd);
    EXPECT_TRUE(greeted(5000)) << "not served once descriptors came free";
    char greeting[64] = {};
    EXPECT_EQ(std::string(greeting, static_cast<std::size_t>(std::max<ssize_t>(0, ::recv(last, greeting, sizeof greeting, 0)))),
              kServerGreetingLine);
    for (int fd : clients)
        ::close(fd);

    ::setrlimit(RLIMIT_NOFILE, &original);
    EXPECT_EQ(RaiseOpenFileLimit(), original.rlim_max);
}
#endif

// A server that binds before it is ready takes no client until it says so:
// one that connects in between waits in the backlog, then is served.
TEST(ListenerInTwoSteps, ClientsWaitInTheBacklogUntilConnectionsAreAccepted)
{
    auto log = std::make_shared<RecordingLog>();
    auto catalogue = std::make_shared<ShareCatalogue>();
    ServerContext context;
    context.log = log;
    context.display = std::make_shared<RecordingDisplay>();
    context.catalogue = catalogue;
    Listener listener(context);
    listener.bind(0);
    ProtocolClient early(listener.port());
    early.sendRaw("hello\n");
    EXPECT_EQ(listener.parkedThreads(), 0) << "a thread exists that could serve before the server is ready";
    EXPECT_EQ(listener.activeConnections(), 0);

    listener.acceptConnections();
    EXPECT_EQ(early.receive(kServerGreetingLine.size()), kServerGreetingLine);
    EXPECT_TRUE(listener.stop());
}

namespace {

constexpr std::uint32_t loopback(int last)
{
    return 127u << 24 | static_cast<std::uint32_t>(last);
}

// True when a client reaches the protocol on `host` and is greeted.
bool servedOn(const std::string& host, std::uint16_t port)
{
    try {
        ProtocolClient client(host, port, 2s);
        return client.tryGreet("hello");
    } catch (const std::exception&) {
        return false; // refused: nothing listens there
    }
}

struct AddressedListener {
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    Listener listener{ServerContext{log, std::make_shared<RecordingDisplay>(), std::make_shared<ShareCatalogue>()}};
};

} // namespace

// Each address gets a socket of its own on the one port; the others refuse.
TEST(ListenerOnAddresses, ServesOnTheAddressesItIsBoundToOnly)
{
    AddressedListener server;
    server.listener.bind(0, {loopback(2), loopback(3)});
    server.listener.acceptConnections();
    const std::uint16_t port = server.listener.port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(servedOn("127.0.0.2", port));
    EXPECT_TRUE(servedOn("127.0.0.3", port));
    EXPECT_FALSE(servedOn("127.0.0.1", port));
    EXPECT_EQ(server.listener.addresses(), (std::vector<std::uint32_t>{loopback(2), loopback(3)}));
    EXPECT_TRUE(server.listener.stop());
}

// A rebind moves the port to other addresses: a connection taken before goes
// on, clients at the old address are refused. One that cannot be bound
// throws and leaves the listener where it was.
TEST(ListenerOnAddresses, RebindMovesThePortAndKeepsOpenConnections)
{
    AddressedListener server;
    server.listener.bind(0, {loopback(2)});
    server.listener.acceptConnections();
    const std::uint16_t port = server.listener.port();
    ProtocolClient held("127.0.0.2", port, 5s);
    ASSERT_TRUE(held.tryGreet("hello"));

    server.listener.rebind({loopback(3)});
    EXPECT_EQ(server.listener.port(), port);
    EXPECT_TRUE(servedOn("127.0.0.3", port));
    EXPECT_FALSE(servedOn("127.0.0.2", port));
    EXPECT_EQ(held.request("CLSE"), "0 OK") << "the connection taken before the rebind ended";

    // 192.0.2.1 (a documentation network) is no address of this machine.
    try {
        server.listener.rebind({loopback(4), 0xc0000201});
        ADD_FAILURE() << "bound an address the machine does not have";
    } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()).find("bind 192.0.2.1:" + std::to_string(port)), 0u) << e.what();
    }
    EXPECT_EQ(server.listener.addresses(), std::vector<std::uint32_t>{loopback(3)});
    EXPECT_TRUE(servedOn("127.0.0.3", port));
    EXPECT_FALSE(servedOn("127.0.0.4", port)) << "half of a refused list was bound";

    server.listener.rebind({kAnyAddress});
    EXPECT_TRUE(servedOn("127.0.0.1", port));
    EXPECT_TRUE(server.listener.stop());
}
