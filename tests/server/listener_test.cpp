// The listener: per-client limit, threads kept between connections, accept at the descriptor limit.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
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

TEST_F(Listener_, ThreadsOfFinishedConnectionsServeTheNextOnesAndStopEndsThem)
{
    // Let a first connection start whatever the process starts once.
    ASSERT_TRUE(connectAndGreet()->request("CLSE") == "0 OK");
    ASSERT_TRUE(waitUntil([&] { return listener->parkedThreads() == 1; }, 5s));
    const int base = threads();

    for (int i = 0; i < 200; ++i) {
        auto client = connectAndGreet();
        ASSERT_EQ(client->request("CLSE"), "0 OK") << "connection " << i;
        ASSERT_TRUE(client->waitForClose());
    }
    EXPECT_TRUE(waitUntil([&] { return listener->activeConnections() == 0; }, 5s));
    // A client sees the close a moment before the thread parks, so the next
    // one may find none waiting now and then: a few threads, not 200.
    EXPECT_LE(threads(), base + 8) << "one after another, 200 connections started a thread each";

    // Parked threads are capped.
    std::vector<std::unique_ptr<ProtocolClient>> many;
    for (int i = 0; i < Listener::kParkedThreads + 20; ++i) {
        many.push_back(connectFrom(10 + i / 16));
        ASSERT_TRUE(many.back()->tryGreet("hello"));
    }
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

    // Leave room for the client's socket only, then fill every other slot.
    const int open = test_platform::openDescriptors();
    rlimit tight = original;
    tight.rlim_cur = static_cast<rlim_t>(open + 40);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(fd);
    ::close(fillers.back()); // the client's socket
    fillers.pop_back();

    auto client = connect(1500ms); // queued in the backlog: the server cannot take it
    client->sendRaw("hello\n");
    const auto cpuBefore = cpuTime();
    const auto wallBefore = std::chrono::steady_clock::now();
    EXPECT_EQ(client->receive(1), "") << "served with no descriptor to spare?"; // waits out the client's bound
    const auto cpu = cpuTime() - cpuBefore;
    const auto wall = std::chrono::steady_clock::now() - wallBefore;
    EXPECT_LT(cpu * 4, wall) << "the accept loop spins while descriptors are out";

    for (int fd : fillers)
        ::close(fd);
    EXPECT_EQ(client->receive(kServerGreetingLine.size()), kServerGreetingLine);

    ::setrlimit(RLIMIT_NOFILE, &original);
    EXPECT_EQ(RaiseOpenFileLimit(), original.rlim_max);
}
#endif
