// The benchmark's modes: sequential and random reads, connection churn, and
// the memory of idle connections.
#include "tools/bench_modes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/framing.h"
#include "server/listener.h"
#include "server/socket.h"
#include "tools/bench_http.h"
#include "tools/bench_link.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kRandomRead = 4096;

// A file open for reading on one connection, over either protocol.
class Reader {
public:
    Reader(const Options& options, const std::string& target, int connection)
        : link_(options.port, LoopbackAddress(connection)), http_(options.http), url_(target)
    {
        if (http_) {
            HttpGet(link_, url_, 0, 0, false, &size_);
            if (size_ <= 0)
                BenchFail("http: no size for " + url_);
        } else {
            link_.greet();
            size_ = link_.request("OPEN " + target, 0);
        }
    }
    std::int64_t size() const { return size_; }
    void read(std::int64_t offset, std::size_t count)
    {
        count = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count), size_ - offset));
        if (http_) {
            HttpGet(link_, url_, offset, offset + static_cast<std::int64_t>(count) - 1, false);
            return;
        }
        char request[64];
        const int length = std::snprintf(request, sizeof request, "READ %lld,%zu", static_cast<long long>(offset), count);
        link_.request(std::string_view(request, static_cast<std::size_t>(length)), count);
    }

private:
    BenchLink link_;
    bool http_;
    std::string url_;
    std::int64_t size_ = 0;
};

// Runs `work` on every connection's thread: each call does one request and
// says how many bytes it moved. A warm-up of a tenth of the time (at most a
// second) is left out of the figures.
struct Totals {
    double seconds = 0;
    std::uint64_t requests = 0;
    std::uint64_t bytes = 0;
    std::vector<double> latencies; // microseconds
};

template <typename Setup>
Totals runLoad(const Options& options, Setup setup, bool keepLatencies)
{
    const auto warmUp = std::chrono::duration<double>(std::min(1.0, options.seconds / 10));
    const auto start = Clock::now();
    const auto measureFrom = start + std::chrono::duration_cast<Clock::duration>(warmUp);
    const auto stopAt = measureFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    struct PerThread {
        std::uint64_t requests = 0, bytes = 0;
        std::vector<double> latencies;
        std::string error;
    };
    std::vector<PerThread> results(static_cast<std::size_t>(options.connections));
    std::vector<std::thread> threads;
    for (int i = 0; i < options.connections; ++i) {
        threads.emplace_back([&, i]() {
            PerThread& mine = results[static_cast<std::size_t>(i)];
            try {
                auto work = setup(i);
                for (;;) {
                    const auto before = Clock::now();
                    if (before >= stopAt)
                        break;
                    const std::size_t moved = work();
                    const auto after = Clock::now();
                    if (before >= measureFrom && after <= stopAt) {
                        ++mine.requests;
                        mine.bytes += moved;
                        if (keepLatencies)
                            mine.latencies.push_back(std::chrono::duration<double, std::micro>(after - before).count());
                    }
                }
            } catch (const std::exception& error) {
                mine.error = error.what();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    Totals totals;
    totals.seconds = options.seconds;
    for (auto& result : results) {
        if (!result.error.empty())
            BenchFail("connection: " + result.error);
        totals.requests += result.requests;
        totals.bytes += result.bytes;
        totals.latencies.insert(totals.latencies.end(), result.latencies.begin(), result.latencies.end());
    }
    return totals;
}

double percentile(std::vector<double>& values, double fraction)
{
    if (values.empty())
        return 0;
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

const std::string& targetOf(const Options& options, int connection)
{
    return options.targets[static_cast<std::size_t>(connection) % options.targets.size()];
}

// --- idle ----------------------------------------------------------------------

struct ProcessStatus {
    long rssKib = 0;
    long threads = 0;
};

ProcessStatus statusOf(int pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    if (!file)
        BenchFail("read /proc/" + std::to_string(pid) + "/status: no such process");
    ProcessStatus status;
    std::string line;
    while (std::getline(file, line)) {
        if (line.starts_with("VmRSS:"))
            status.rssKib = std::atol(line.c_str() + 6);
        else if (line.starts_with("Threads:"))
            status.threads = std::atol(line.c_str() + 8);
    }
    return status;
}

// Polls (bounded) until the server runs at least `threads` threads.
bool waitForThreads(int pid, long threads, bool atLeast, std::chrono::milliseconds bound)
{
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
        const long now = statusOf(pid).threads;
        if (atLeast ? now >= threads : now <= threads)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

} // namespace

void RunSequential(const Options& options)
{
    Totals totals = runLoad(options, [&](int i) {
        auto reader = std::make_shared<Reader>(options, targetOf(options, i), i);
        auto offset = std::make_shared<std::int64_t>(0);
        return [reader, offset]() -> std::size_t {
            if (*offset >= reader->size())
                *offset = 0;
            const auto count = static_cast<std::size_t>(std::min<std::int64_t>(framing::kReadLimit, reader->size() - *offset));
            reader->read(*offset, count);
            *offset += static_cast<std::int64_t>(count);
            return count;
        };
    }, false);
    std::printf("result mode=seq connections=%d mbps=%.1f requests=%llu\n", options.connections,
                static_cast<double>(totals.bytes) / totals.seconds / 1e6,
                static_cast<unsigned long long>(totals.requests));
}

void RunRandom4k(const Options& options)
{
    Totals totals = runLoad(options, [&](int i) {
        auto reader = std::make_shared<Reader>(options, targetOf(options, i), i);
        auto random = std::make_shared<std::mt19937_64>(1234 + i);
        const std::int64_t pages = std::max<std::int64_t>(1, reader->size() / static_cast<std::int64_t>(kRandomRead));
        return [reader, random, pages]() -> std::size_t {
            const std::int64_t page = static_cast<std::int64_t>((*random)() % static_cast<std::uint64_t>(pages));
            reader->read(page * static_cast<std::int64_t>(kRandomRead), kRandomRead);
            return kRandomRead;
        };
    }, true);
    std::printf("result mode=rand connections=%d rps=%.0f p50_us=%.1f p99_us=%.1f\n", options.connections,
                static_cast<double>(totals.requests) / totals.seconds, percentile(totals.latencies, 0.5),
                percentile(totals.latencies, 0.99));
}

void RunChurn(const Options& options)
{
    Totals totals = runLoad(options, [&](int i) {
        const std::string target = targetOf(options, i);
        const std::string source = LoopbackAddress(i);
        return [&options, target, source]() -> std::size_t {
            BenchLink link(options.port, source);
            if (options.http)
                return HttpGet(link, target, -1, -1, true);
            link.greet();
            return static_cast<std::size_t>(link.request("*CAT", 0));
        };
    }, false);
    std::printf("result mode=churn connections=%d cps=%.0f\n", options.connections,
                static_cast<double>(totals.requests) / totals.seconds);
}

// Each connection greets once, then asks "OPEN" of listed paths picked at
// random, each connection from paths of its own (an open is exclusive): the
// cost of finding a path in the catalogue, opening the file and answering.
void RunOpen(const Options& options)
{
    std::vector<std::string> paths;
    {
        BenchLink link(options.port);
        link.greet();
        const std::int64_t size = link.request("*CAT", 0);
        paths = ParseCatalogue(std::string_view(link.data() + framing::kStatusWidth, static_cast<std::size_t>(size)));
    }
    if (paths.size() < static_cast<std::size_t>(options.connections))
        BenchFail("open: the catalogue lists fewer files than there are connections");
    Totals totals = runLoad(options, [&](int i) {
        auto link = std::make_shared<BenchLink>(options.port, LoopbackAddress(i));
        link->greet();
        // Requests made up front: the loop allocates nothing.
        auto requests = std::make_shared<std::vector<std::string>>();
        for (std::size_t p = static_cast<std::size_t>(i); p < paths.size() && requests->size() < 4096;
             p += static_cast<std::size_t>(options.connections))
            requests->push_back("OPEN " + paths[p]);
        auto random = std::make_shared<std::mt19937_64>(99 + i);
        return [link, requests, random]() -> std::size_t {
            link->request((*requests)[(*random)() % requests->size()], 0);
            return 0;
        };
    }, true);
    std::printf("result mode=open connections=%d entries=%zu rps=%.0f p50_us=%.1f p99_us=%.1f\n", options.connections,
                paths.size(), static_cast<double>(totals.requests) / totals.seconds, percentile(totals.latencies, 0.5),
                percentile(totals.latencies, 0.99));
}

// Connections that have not greeted wait without a bound; greeted ones are
// dropped by the server after a second of silence, so they are measured
// within that second, and only if all of them are still there.
void RunIdle(const Options& options)
{
    if (options.pid <= 0)
        BenchFail("idle needs --pid");
    // Warm up whatever the first connections initialise. They leave threads
    // waiting in accept (at most Listener::kParkedThreads), which the next
    // connections take instead of starting their own.
    constexpr int kReused = Listener::kParkedThreads;
    for (int i = 0; i < 20; ++i) {
        BenchLink link(options.port, LoopbackAddress(i));
        link.greet();
        link.request("*CAT", 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // let queued log lines land
    const ProcessStatus base = statusOf(options.pid);

    std::vector<std::unique_ptr<BenchLink>> links;
    // Sixteen to an address: the server limits the connections of each. No
    // more at once than the listen backlog holds, each batch taken before the
    // next: every connection needs a thread of the server to wake up and
    // accept it, which on a busy machine takes a while, and a connection the
    // backlog cannot hold waits a second for its SYN to be sent again.
    // The warm-up leaves a few threads waiting in accept, which take the
    // first connections without a new thread: so many may be short.
    constexpr int kBatch = ListeningSocket::kBacklog - 10;
    constexpr long kWaitingAfterWarmUp = 4;
    while (static_cast<int>(links.size()) < options.connections) {
        for (int i = 0; i < kBatch && static_cast<int>(links.size()) < options.connections; ++i)
            links.push_back(std::make_unique<BenchLink>(options.port, LoopbackAddress(static_cast<int>(links.size()) / 16)));
        const long opened = static_cast<long>(links.size());
        if (!waitForThreads(options.pid, base.threads + std::max<long>(0, opened - kWaitingAfterWarmUp), true,
                            std::chrono::milliseconds(10000)))
            BenchFail("the server did not start a thread for every connection");
    }
    const ProcessStatus ungreeted = statusOf(options.pid);

    const auto greetStart = Clock::now();
    for (auto& link : links)
        link->sendGreeting();
    for (auto& link : links)
        link->takeGreeting();
    const auto greeted = Clock::now();
    ProcessStatus greetedStatus = statusOf(options.pid);
    // Log lines and panels are handed to other threads; sample once more just
    // before the first greeted connection's second of silence is over.
    std::this_thread::sleep_until(greetStart + std::chrono::milliseconds(850));
    const ProcessStatus late = statusOf(options.pid);
    const bool lateValid = late.threads >= base.threads + options.connections - kReused
        && Clock::now() < greetStart + std::chrono::milliseconds(950);
    if (lateValid)
        greetedStatus.rssKib = std::max(greetedStatus.rssKib, late.rssKib);
    const double greetMs = std::chrono::duration<double, std::milli>(greeted - greetStart).count();
    const auto perConnection = [&](long rss) {
        return static_cast<double>(rss - base.rssKib) / options.connections;
    };
    std::printf("result mode=idle connections=%d base_kib=%ld ungreeted_kib=%.1f greeted_kib=%.1f "
                "greet_ms=%.0f late_sample=%s\n",
                options.connections, base.rssKib, perConnection(ungreeted.rssKib),
                perConnection(greetedStatus.rssKib), greetMs, lateValid ? "yes" : "no");
}

