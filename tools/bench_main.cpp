// reelhouse-bench: drives a media server (or an HTTP server) with one request in
// flight per connection and prints one "result ..." line of figures.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <cctype>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSequentialRead = 600000;
constexpr std::size_t kRandomRead = 4096;
constexpr std::size_t kStatusWidth = 32;

constexpr const char* kUsage =
    "usage: reelhouse-bench MODE [--http] [-p PORT] [-c CONNECTIONS] [-d SECONDS] [--pid PID] TARGET...\n"
    "  MODE    seq    sequential 600,000-byte reads, MB/s\n"
    "          rand   random 4 KiB reads: requests/s, median and 99th-percentile latency\n"
    "          churn  one connection per request: greeting and \"*CAT\" (HTTP: a GET with\n"
    "                 Connection: close of TARGET), connections/s\n"
    "          idle   resident memory of server PID per open idle connection\n"
    "  TARGET  the files to read, connection i reading TARGET[i mod count]: protocol\n"
    "          paths, or with --http the URL paths (Range requests, keep-alive)\n"
    "  Talks to 127.0.0.1 only.\n";

struct Options {
    std::string mode;
    bool http = false;
    std::uint16_t port = 1400;
    int connections = 1;
    double seconds = 3;
    int pid = 0;
    std::vector<std::string> targets;
};

[[noreturn]] void fail(const std::string& message)
{
    throw std::runtime_error(message);
}

// One blocking loopback connection with a reply buffer.
class Link {
public:
    explicit Link(std::uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            fail(std::string("socket: ") + std::strerror(errno));
        const timeval limit{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            fail("connect 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
    }
    ~Link()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    void send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                fail(std::string("send: ") + std::strerror(errno));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Receives whatever is ready into the buffer after `have` bytes, at most up
    // to `want` in all, waiting for all of it when `all` is set.
    std::size_t receive(std::size_t have, std::size_t want, bool all)
    {
        if (buffer_.size() < want)
            buffer_.resize(want);
        while (have < want) {
            const ssize_t n = ::recv(fd_, buffer_.data() + have, want - have, all ? MSG_WAITALL : 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0)
                fail("receive: connection closed by the server");
            if (n < 0)
                fail(std::string("receive: ") + std::strerror(errno));
            have += static_cast<std::size_t>(n);
            if (!all)
                break;
        }
        return have;
    }
    const char* data() const { return buffer_.data(); }

    // The protocol: greeting and "HELLO XBOX!".
    void greet()
    {
        send("bench\r\n");
        receive(0, 13, true);
        if (std::string_view(data(), 13) != "HELLO XBOX!\r\n")
            fail("greeting: unexpected answer");
    }
    // Sends one request and takes its whole reply: the number in its status.
    // `expected` bytes of data are received in the same call as the status.
    std::int64_t request(std::string_view bytes, std::size_t expected)
    {
        send(bytes);
        std::size_t have = 0;
        while (have < kStatusWidth)
            have = receive(have, kStatusWidth + expected, false);
        const std::string_view status(data(), kStatusWidth);
        char* end = nullptr;
        const std::string text(status);
        const long long number = std::strtoll(text.c_str(), &end, 10);
        if (end == text.c_str() || std::string_view(end).substr(0, 3) != " OK")
            fail("reply: status \"" + text + "\"");
        const bool takesData = bytes.starts_with("READ") || bytes.starts_with("*CAT");
        if (takesData && number > 0)
            receive(have, kStatusWidth + static_cast<std::size_t>(number), true);
        return number;
    }

    // HTTP/1.1: one GET, optionally a byte range; returns the body length and,
    // for a range, the whole size from Content-Range.
    std::size_t get(const std::string& url, std::int64_t first, std::int64_t last, bool close,
                    std::int64_t* total = nullptr)
    {
        std::string request = "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (first >= 0)
            request += "Range: bytes=" + std::to_string(first) + "-" + std::to_string(last) + "\r\n";
        if (close)
            request += "Connection: close\r\n";
        request += "\r\n";
        send(request);
        const std::size_t expected = first >= 0 ? static_cast<std::size_t>(last - first + 1) : 0;
        std::size_t have = 0;
        std::size_t headerEnd = std::string_view::npos;
        while (headerEnd == std::string_view::npos) {
            have = receive(have, std::max<std::size_t>(have + 4096, 1024 + expected), false);
            headerEnd = std::string_view(data(), have).find("\r\n\r\n");
        }
        const std::string_view head(data(), headerEnd);
        if (!head.starts_with("HTTP/1.1 20"))
            fail("http: " + std::string(head.substr(0, head.find('\r'))));
        const std::size_t length = headerValue(head, "content-length:");
        if (total != nullptr) {
            const std::size_t at = lowered(head).find("content-range:");
            const std::size_t slash = at == std::string::npos ? at : head.find('/', at);
            *total = slash == std::string::npos ? -1 : std::strtoll(std::string(head.substr(slash + 1, 20)).c_str(), nullptr, 10);
        }
        receive(have, headerEnd + 4 + length, true);
        return length;
    }

private:
    static std::string lowered(std::string_view text)
    {
        std::string out(text);
        for (char& c : out)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }
    static std::size_t headerValue(std::string_view head, std::string_view name)
    {
        const std::size_t at = lowered(head).find(name);
        if (at == std::string::npos)
            fail("http: no " + std::string(name));
        return static_cast<std::size_t>(std::strtoull(std::string(head.substr(at + name.size(), 24)).c_str(), nullptr, 10));
    }

    int fd_ = -1;
    std::vector<char> buffer_;
};

// A file open for reading on one connection, over either protocol.
class Reader {
public:
    Reader(const Options& options, const std::string& target) : link_(options.port), http_(options.http), url_(target)
    {
        if (http_) {
            link_.get(url_, 0, 0, false, &size_);
            if (size_ <= 0)
                fail("http: no size for " + url_);
        } else {
            link_.greet();
            size_ = link_.request("OPEN " + target, 0);
        }
    }
    std::int64_t size() const { return size_; }
    void read(std::int64_t offset, std::size_t count)
    {
        count = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count), size_ - offset));
        if (http_)
            link_.get(url_, offset, offset + static_cast<std::int64_t>(count) - 1, false);
        else
            link_.request("READ " + std::to_string(offset) + "," + std::to_string(count), count);
    }

private:
    Link link_;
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
            fail("connection: " + result.error);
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

void sequential(const Options& options)
{
    Totals totals = runLoad(options, [&](int i) {
        auto reader = std::make_shared<Reader>(options, targetOf(options, i));
        auto offset = std::make_shared<std::int64_t>(0);
        return [reader, offset]() -> std::size_t {
            if (*offset >= reader->size())
                *offset = 0;
            const auto count = static_cast<std::size_t>(std::min<std::int64_t>(kSequentialRead, reader->size() - *offset));
            reader->read(*offset, count);
            *offset += static_cast<std::int64_t>(count);
            return count;
        };
    }, false);
    std::printf("result mode=seq connections=%d mbps=%.1f requests=%llu\n", options.connections,
                static_cast<double>(totals.bytes) / totals.seconds / 1e6,
                static_cast<unsigned long long>(totals.requests));
}

void random4k(const Options& options)
{
    Totals totals = runLoad(options, [&](int i) {
        auto reader = std::make_shared<Reader>(options, targetOf(options, i));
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

void churn(const Options& options)
{
    Totals totals = runLoad(options, [&](int i) {
        const std::string target = targetOf(options, i);
        return [&options, target]() -> std::size_t {
            Link link(options.port);
            if (options.http)
                return link.get(target, -1, -1, true);
            link.greet();
            return static_cast<std::size_t>(link.request("*CAT", 0));
        };
    }, false);
    std::printf("result mode=churn connections=%d cps=%.0f\n", options.connections,
                static_cast<double>(totals.requests) / totals.seconds);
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
        fail("read /proc/" + std::to_string(pid) + "/status: no such process");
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

// Connections that have not greeted wait without a bound; greeted ones are
// dropped by the server after a second of silence, so they are measured
// within that second, and only if all of them are still there.
void idle(const Options& options)
{
    if (options.pid <= 0)
        fail("idle needs --pid");
    for (int i = 0; i < 20; ++i) { // warm up whatever the first connections initialise
        Link link(options.port);
        link.greet();
        link.request("*CAT", 0);
    }
    const long baseThreads = statusOf(options.pid).threads - 20;
    waitForThreads(options.pid, baseThreads, false, std::chrono::milliseconds(3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // let queued log lines land
    const ProcessStatus base = statusOf(options.pid);

    std::vector<std::unique_ptr<Link>> links;
    for (int i = 0; i < options.connections; ++i)
        links.push_back(std::make_unique<Link>(options.port));
    if (!waitForThreads(options.pid, base.threads + options.connections, true, std::chrono::milliseconds(10000)))
        fail("the server did not start a thread for every connection");
    const ProcessStatus ungreeted = statusOf(options.pid);

    const auto greetStart = Clock::now();
    for (auto& link : links)
        link->send("bench\r\n");
    for (auto& link : links) {
        link->receive(0, 13, true);
        if (std::string_view(link->data(), 13) != "HELLO XBOX!\r\n")
            fail("greeting: unexpected answer");
    }
    const auto greeted = Clock::now();
    ProcessStatus greetedStatus = statusOf(options.pid);
    // Log lines and panels are handed to other threads; sample once more just
    // before the first greeted connection's second of silence is over.
    std::this_thread::sleep_until(greetStart + std::chrono::milliseconds(850));
    const ProcessStatus late = statusOf(options.pid);
    const bool lateValid = late.threads >= base.threads + options.connections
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

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                fail(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "--http") {
            options.http = true;
        } else if (arg == "-p") {
            options.port = static_cast<std::uint16_t>(std::atoi(value().c_str()));
        } else if (arg == "-c") {
            options.connections = std::max(1, std::atoi(value().c_str()));
        } else if (arg == "-d") {
            options.seconds = std::max(0.05, std::atof(value().c_str()));
        } else if (arg == "--pid") {
            options.pid = std::atoi(value().c_str());
        } else if (options.mode.empty()) {
            options.mode = arg;
        } else {
            options.targets.push_back(arg);
        }
    }
    if (options.mode.empty() || (options.targets.empty() && options.mode != "idle"))
        fail(std::string("mode and target needed\n") + kUsage);
    return options;
}

} // namespace

int main(int argc, char** argv)
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    try {
        const Options options = parse(argc, argv);
        if (options.mode == "seq")
            sequential(options);
        else if (options.mode == "rand")
            random4k(options);
        else if (options.mode == "churn")
            churn(options);
        else if (options.mode == "idle")
            idle(options);
        else
            fail("unknown mode " + options.mode);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "reelhouse-bench: %s\n", error.what());
        return 1;
    }
}
