// Tests of the refused-request record: newest first, bounded, safe from many threads.
#include "server/refusal_log.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace {

TEST(RefusalRecord, NewestFirstAndBounded)
{
    RefusalRecord record(3);
    record.refusedOpen("port 1400", "10.0.0.1", "/srv/a.avi");
    record.closedAtCap("HTTP", "10.0.0.2");
    record.refusedOpen("port 1400", "10.0.0.3", "/srv/c.avi");
    record.refusedRequest("HTTP", "10.0.0.4", "GET /media/k/d.avi: 404");

    const std::vector<Refusal> shown = record.newestFirst();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].kind, Refusal::Kind::Request);
    EXPECT_EQ(shown[0].path, "GET /media/k/d.avi: 404");
    EXPECT_EQ(shown[0].protocol, "HTTP");
    EXPECT_EQ(shown[1].clientAddress, "10.0.0.3");
    EXPECT_EQ(shown[2].kind, Refusal::Kind::ConnectionCap);
    EXPECT_EQ(shown[2].clientAddress, "10.0.0.2");
    EXPECT_EQ(shown[2].protocol, "HTTP");
    EXPECT_TRUE(shown[2].path.empty());
    EXPECT_GE(shown[0].time, shown[2].time);
    EXPECT_EQ(record.recorded(), 4u);
}

TEST(RefusalRecord, ManyThreadsKeepTheLatestFiveHundred)
{
    RefusalRecord record;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&record, t] {
            for (int i = 0; i < 1000; ++i)
                record.refusedOpen("port 1400", "127.0.0." + std::to_string(t + 1), std::to_string(i));
        });
    }
    for (std::thread& t : threads)
        t.join();
    const std::vector<Refusal> shown = record.newestFirst();
    EXPECT_EQ(shown.size(), RefusalRecord::kDefaultCapacity);
    EXPECT_EQ(record.recorded(), 8000u);
    // Each thread's own refusals stay in their order, newest first.
    std::map<std::string, int> last;
    for (const Refusal& r : shown) {
        const int n = std::stoi(r.path);
        if (last.count(r.clientAddress)) {
            EXPECT_LT(n, last[r.clientAddress]) << r.clientAddress;
        }
        last[r.clientAddress] = n;
    }
}

} // namespace
