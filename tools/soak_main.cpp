// reelhouse-soak: abuses a media server from many loopback addresses and reports its memory before and after.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tools/arguments.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: reelhouse-soak MODE --pid PID [-p PORT] [-n COUNT] [-c THREADS] [--size BYTES] [--hold SECONDS]\n"
    "  MODE   churn  COUNT short connections: greeting and \"CLSE\", read to the end\n"
    "         info   COUNT connections: greeting and \"INFO\" with a parameter of BYTES (65536)\n"
    "         hold   COUNT connections at once that send greeting and \"*CAT\" and never\n"
    "                read, held for SECONDS (5), then closed\n"
    "  Prints one \"result ...\" line: the resident memory of server PID (KiB) before,\n"
    "  at its peak during the phase, and after. Connections come from source\n"
    "  addresses spread over 127.0.0.0/8, a few at a time from each.\n";

// The defaults double as the documented ones in kUsage where that text names a number. The mode
// and pid have no usable default, and parse() refuses to return without them.
struct Options {
    std::string mode;
    int pid = 0;
    std::uint16_t port = 1400;
    long count = 1000;
    int threads = 16;
    std::size_t size = 65536;
    double holdSeconds = 5;
};

// Ends the run from any depth by throwing to the handler in main(). The noreturn mark lets
// rssKib() end in this call without a return value.
[[noreturn]] void fail(const std::string& message)
{
    throw std::runtime_error(message);
}

// Reads the resident size from the process's status file in /proc. For a line "VmRSS:     5120 kB"
// the six characters of the label are skipped, and atol() passes over the blanks and stops at the
// unit, giving 5120. A process that has gone, or whose status has no such line, ends in fail().
long rssKib(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:"))
            return std::atol(line.c_str() + 6);
    fail("no process " + std::to_string(pid));
}

// Samples the server's resident memory every 50 ms for the peak.
class PeakSampler {
public:
    // The first reading is taken on the calling thread, so a wrong pid throws here before any
    // thread exists, and the peak can never be lower than the size at the start.
    explicit PeakSampler(int pid) : pid_(pid), peak_(rssKib(pid))
    {
        thread_ = std::thread([this] {
            while (!done_) {
                const long now = rssKib(pid_);
                if (now > peak_)
                    peak_ = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    // Must be called once before the sampler is destroyed, because destroying a std::thread that
    // is still joinable terminates the program. It can wait up to one sampling pause of 50 ms for
    // the loop to notice the flag.
    long stop()
    {
        done_ = true;
        thread_.join();
        return peak_;
    }

private:
    int pid_;
    std::atomic<long> peak_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Source address number `n` in 127.0.0.0/8, avoiding the network and broadcast forms.
in_addr sourceAddress(long n)
{
    in_addr address{};
    const long host = n % (250L * 250);
    address.s_addr = htonl((127u << 24) | (1u << 16) | static_cast<std::uint32_t>((host / 250 + 1) << 8)
                           | static_cast<std::uint32_t>(host % 250 + 1));
    return address;
}

// Returns a connected descriptor that the caller must close, or -1 with nothing left open. A
// receiveBuffer of 0 keeps the system's default size.
int connectFrom(long source, std::uint16_t port, int receiveBuffer)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // IP_BIND_ADDRESS_NO_PORT postpones the choice of the source port from bind() to connect(),
    // when the destination is known, so binding many connections to chosen addresses does not use
    // up ports early.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    // Has to happen before connect(), since the window scale is settled in the handshake.
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // The port stays 0, so the system picks one; only the address is fixed.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr = sourceAddress(source);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0
        || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // One send() may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a
        // connection closed by the server into an error return, where SIGPIPE would otherwise kill
        // the whole run.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0 && errno != EINTR)
            return false;
        if (n > 0)
            done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the server closes; false on an error or a silent server.
bool readToEnd(int fd)
{
    // The ten seconds apply to each recv(), not to the whole reply: a server that keeps sending is
    // read for as long as it takes, and one that falls silent makes recv() fail and counts as an
    // error.
    const timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

// Memory is in KiB. The failures count connections that could not be opened or did not complete
// their exchange.
struct Figures {
    long before = 0, peak = 0, after = 0;
    long failures = 0;
    double seconds = 0;
};

// The server had a moment to release what the phase left, and still answers.
long settledRss(const Options& options)
{
    // The pause comes before the probe and the reading, so that memory freed just after the last
    // connection closed is not counted as kept. The probe is one complete churn conversation; if
    // it fails, the run ends without a result line.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int fd = connectFrom(0, options.port, 0);
    if (fd < 0 || !sendAll(fd, "soak\r\nCLSE") || !readToEnd(fd))
        fail("the server no longer answers");
    ::close(fd);
    return rssKib(options.pid);
}

// Runs options.count request-and-reply exchanges on several threads. The threads draw numbers from
// one shared counter, so a slow exchange holds up only its own thread and the total stays exact
// whatever the thread count.
Figures conversations(const Options& options, const std::string& request)
{
    Figures figures;
    figures.before = rssKib(options.pid);
    PeakSampler sampler(options.pid);
    std::atomic<long> next{0};
    std::atomic<long> failures{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < options.threads; ++t) {
        // The thread number is copied because the loop goes on changing it; the rest is captured
        // by reference, which holds because the threads are joined before those locals go away.
        threads.emplace_back([&, t] {
            for (long i; (i = next++) < options.count;) {
                // Gives each thread its own block of seven addresses and rotates through them.
                // Thread 2 with i = 10 uses source 14 + 3 = 17, which is 127.1.1.18.
                const int fd = connectFrom(t * 7 + i % 7, options.port, 0);
                if (fd < 0 || !sendAll(fd, request) || !readToEnd(fd))
                    ++failures;
                if (fd >= 0)
                    ::close(fd);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The sampler stops before settledRss(), so the probe connection and the pause stay out of the
    // peak.
    figures.peak = sampler.stop();
    figures.failures = failures;
    figures.after = settledRss(options);
    return figures;
}

// Opens the connections one after another on this thread and keeps them all open together. Each
// one costs a descriptor, so with a count above the process's limit the surplus fails in
// connectFrom() and is counted as failures.
Figures hold(const Options& options)
{
    Figures figures;
    figures.before = rssKib(options.pid);
    PeakSampler sampler(options.pid);
    const auto start = Clock::now();
    std::vector<int> held;
    for (long i = 0; i < options.count; ++i) {
        // A small receive window keeps the reply in the server, as a client that never reads does.
        const int fd = connectFrom(i, options.port, 4096);
        if (fd < 0 || !sendAll(fd, "soak\r\n*CAT")) {
            ++figures.failures;
            if (fd >= 0)
                ::close(fd);
            continue;
        }
        held.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(options.holdSeconds));
    // Sampling ends while the connections are still open, so the peak covers the opening and the
    // holding but not the release.
    figures.peak = sampler.stop();
    for (int fd : held)
        ::close(fd);
    // Includes the time to open the connections, the hold itself and the closing.
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.after = settledRss(options);
    return figures;
}

// Numbers that cannot be parsed throw from the std::sto functions and reach main() like any other
// failure. The first argument without a leading dash becomes the mode, a second one is refused,
// and the mode's name is checked only in main().
Options parse(int argc, char** argv)
{
    Options options;
    const auto missing = [](const std::string& arg) { fail(arg + " needs a value"); };
    forEachArgument(argc, argv, missing, [&](const std::string& arg, const ArgumentValue& value) {
        if (arg == "--pid")
            options.pid = std::stoi(value());
        else if (arg == "-p")
            options.port = static_cast<std::uint16_t>(std::stoi(value()));
        else if (arg == "-n")
            options.count = std::stol(value());
        else if (arg == "-c")
            options.threads = std::max(1, std::stoi(value()));
        else if (arg == "--size")
            options.size = std::stoul(value());
        else if (arg == "--hold")
            options.holdSeconds = std::stod(value());
        else if (arg == "-h" || arg == "--help") {
            // Exits from inside the loop, so help works without the mode and --pid demanded below.
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (options.mode.empty() && arg[0] != '-')
            options.mode = arg;
        else
            fail("unknown argument " + arg);
    });
    if (options.mode.empty() || options.pid <= 0)
        fail(std::string("a mode and --pid are needed\n") + kUsage);
    return options;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const Options options = parse(argc, argv);
        Figures figures;
        if (options.mode == "churn")
            figures = conversations(options, "soak\r\nCLSE");
        else if (options.mode == "info")
            figures = conversations(options, "soak\r\nINFO " + std::string(options.size, 'i'));
        else if (options.mode == "hold")
            figures = hold(options);
        else
            fail("unknown mode " + options.mode);
        // Only the result goes to standard output; errors go to standard error with exit status 1,
        // so a script can read the line directly. Failed connections are reported in it and do not
        // change the exit status.
        std::printf("result mode=%s count=%ld failures=%ld seconds=%.1f before_kib=%ld peak_kib=%ld after_kib=%ld\n",
                    options.mode.c_str(), options.count, figures.failures, figures.seconds, figures.before,
                    figures.peak, figures.after);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "reelhouse-soak: %s\n", error.what());
        return 1;
    }
}
