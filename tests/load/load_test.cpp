// The real listener under load: many streams at once, thousands of idle
// connections, and a stop in the middle of streaming.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "tests/load/load_support.h"
#include "tests/support/server_fixture.h"

using namespace load;

namespace {

constexpr std::int64_t kFourMiB = 4 << 20;

class Load : public ServerTest {
protected:
    void SetUp() override
    {
        raiseDescriptorLimit();
        // Not the point here, and a thousand runnable threads on two cores may
        // leave a client unscheduled for longer than the usual second: under
        // the thread sanitizer, once for longer than 10 s.
        startServer([](ServerContext& context) { context.readWait = 60s; });
    }

    // Sixteen connections to a loopback address, well within the per-client
    // limit: every client of a load test comes from a host of its own.
    std::unique_ptr<ProtocolClient> connect(std::chrono::milliseconds timeout = 30s)
    {
        return connectFrom(connections_.fetch_add(1) / 16, timeout);
    }

    std::atomic<int> connections_{0};

    // Connects `count` clients that say nothing yet, a batch below the listen
    // backlog (50) at a time, each batch accepted before the next: a burst
    // beyond the backlog is not refused but may not reach the server before its
    // client speaks.
    std::vector<std::unique_ptr<ProtocolClient>> connectSilent(int count, std::chrono::milliseconds timeout)
    {
        std::vector<std::unique_ptr<ProtocolClient>> clients;
        const int before = listener->activeConnections();
        while (static_cast<int>(clients.size()) < count) {
            for (int i = 0; i < 40 && static_cast<int>(clients.size()) < count; ++i)
                clients.push_back(connect(timeout));
            const int wanted = before + static_cast<int>(clients.size());
            EXPECT_TRUE(waitUntil([&] { return listener->activeConnections() >= wanted; }))
                << listener->activeConnections() - before << " of " << clients.size() << " accepted";
        }
        return clients;
    }

    // Runs `body(i)` on `count` threads and collects what each reports wrong.
    static std::vector<std::string> onThreads(int count, const std::function<std::string(int)>& body)
    {
        std::vector<std::string> failures(static_cast<std::size_t>(count));
        std::vector<std::thread> workers;
        for (int i = 0; i < count; ++i)
            workers.emplace_back([&, i] {
                try {
                    failures[static_cast<std::size_t>(i)] = body(i);
                } catch (const std::exception& e) {
                    failures[static_cast<std::size_t>(i)] = e.what();
                }
            });
        for (auto& worker : workers)
            worker.join();
        std::erase(failures, std::string());
        return failures;
    }
};

// Each connection has a file of its own: an open is exclusive per file.
TEST_F(Load, FiveHundredConnectionsReadFourMebibytesEachAtOnce)
{
    constexpr int kClients = 500;
    ASSERT_GE(descriptorLimit(), rlim_t(4 * kClients)) << "raise the open-file limit to run this test";
    MarkedFiles files(kClients, kFourMiB);
    files.publish(*catalogue, kClients);

    auto clients = connectSilent(kClients, 30s);
    ASSERT_EQ(listener->activeConnections(), kClients);

    std::latch go(kClients), opened(kClients + 1), read(1);
    const auto failures = onThreads(kClients + 1, [&](int i) -> std::string {
        if (i == kClients) { // the conductor
            opened.arrive_and_wait();
            const std::size_t panels = display->panels().size();
            read.count_down();
            return panels == kClients ? "" : std::to_string(panels) + " panels shown with every file open";
        }
        ProtocolClient& client = *clients[static_cast<std::size_t>(i)];
        // Every client passes every meeting point, failed or not, so that one
        // failure cannot hold the others up.
        go.arrive_and_wait();
        std::string failure = greetAndOpen(client, files, i);
        opened.arrive_and_wait();
        read.wait();
        return failure.empty() ? readToEndAndClose(client, files, i) : failure;
    });
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
    EXPECT_TRUE(waitUntil([&] { return listener->activeConnections() == 0; }));
    EXPECT_TRUE(display->waitForPanels(0));
    EXPECT_EQ(log->countOf("End of it all"), kClients);
}

TEST_F(Load, IdleConnectionsCostNothingWhileOthersStream)
{
    constexpr int kIdle = 2000;
    constexpr int kStreams = 20;
    ASSERT_GE(descriptorLimit(), rlim_t(2 * kIdle + 100)) << "raise the open-file limit to run this test";
    MarkedFiles files(kStreams, kFourMiB);
    files.publish(*catalogue, kStreams);

    const auto idle = connectSilent(kIdle, 1s);
    ASSERT_EQ(listener->activeConnections(), kIdle);

    const auto failures = onThreads(kStreams, [&](int i) {
        auto client = connect();
        std::string failure;
        for (int pass = 0; pass < 3 && failure.empty(); ++pass) {
            failure = streamWholeFile(*client, files, i);
            client = connect();
        }
        return failure;
    });
    EXPECT_TRUE(failures.empty()) << failures.front();
    ASSERT_TRUE(waitUntil([&] { return listener->activeConnections() == kIdle; }));

    // A second in which the idle connections are waited on; their threads block
    // in the kernel, so the process uses next to no CPU meanwhile.
    const auto before = cpuTime();
    EXPECT_EQ(idle.front()->receive(1), "") << "an idle connection was sent something";
    const auto used = cpuTime() - before;
    RecordProperty("idle_cpu_us_per_second", std::to_string(used.count()));
    EXPECT_LT(used, 250ms) << "2,000 idle connections used " << used.count() << " us of CPU in 1 s";

    // Still connected and served once they speak: a greeting has no time limit.
    EXPECT_EQ(listener->activeConnections(), kIdle);
    for (int i = 0; i < kIdle; i += 250) {
        EXPECT_TRUE(idle[static_cast<std::size_t>(i)]->tryGreet("hello")) << "idle connection " << i;
        EXPECT_EQ(idle[static_cast<std::size_t>(i)]->request("DBUG"), "0 OK");
    }
}

TEST_F(Load, StopWhileAHundredConnectionsStreamEndsThemWithinTheBound)
{
    constexpr int kClients = 100;
    MarkedFiles files(kClients, kFourMiB);
    files.publish(*catalogue, kClients);

    std::atomic<int> streaming{0};
    long stopMillis = -1;
    std::vector<std::string> failures;
    std::thread conductor([&] {
        if (!waitUntil([&] { return streaming == kClients; }, 60s))
            failures.push_back("only " + std::to_string(streaming) + " connections streaming");
        const auto start = std::chrono::steady_clock::now();
        if (!listener->stop())
            failures.push_back("stop gave up with " + std::to_string(listener->activeConnections()) + " left");
        const auto took = std::chrono::steady_clock::now() - start;
        stopMillis = took / 1ms;
        if (took >= 5s)
            failures.push_back("stop took " + std::to_string(took / 1ms) + " ms");
    });
    const auto clientFailures = onThreads(kClients, [&](int i) -> std::string {
        auto client = connect();
        if (std::string failure = greetAndOpen(*client, files, i); !failure.empty())
            return failure;
        bool counted = false;
        for (std::int64_t at = 0;; at = (at + kReadLimit) % kFourMiB) {
            client->sendRaw("READ " + std::to_string(at) + "," + std::to_string(kReadLimit));
            const std::string field = client->receive(framing::kStatusWidth);
            if (field.size() < framing::kStatusWidth)
                break; // the server went away mid-stream, as it should
            const auto n = std::min<std::int64_t>(kReadLimit, kFourMiB - at);
            const std::string bytes = client->receive(static_cast<std::size_t>(n));
            if (static_cast<std::int64_t>(bytes.size()) < n)
                break;
            if (TrimStatus(field) != std::to_string(n) + " OK" || !MarkedFiles::matches(i, at, bytes))
                return "wrong reply while streaming file " + std::to_string(i);
            if (!counted) {
                ++streaming;
                counted = true;
            }
        }
        return client->waitForClose() ? "" : "still open after the stop";
    });
    conductor.join();
    RecordProperty("stop_ms", std::to_string(stopMillis));
    EXPECT_TRUE(clientFailures.empty()) << clientFailures.front();
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(listener->activeConnections(), 0);
    // Everything the connections used is freed with the listener; the
    // sanitizer builds see any late touch.
    listener.reset();
    EXPECT_TRUE(display->panels().empty());
    EXPECT_EQ(log->countOf("Disconnected"), kClients);
}

} // namespace
