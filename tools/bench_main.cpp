// reelhouse-bench: drives a media server (or an HTTP server) with one request in
// flight per connection and prints one "result ..." line of figures. The modes
// are in bench_modes.cpp, the transport in bench_link.cpp, HTTP in bench_http.cpp.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <sys/resource.h>

#include "tools/arguments.h"
#include "tools/bench_link.h"
#include "tools/bench_modes.h"

namespace {

// Turns the command line into an Options and hands it to the one mode function it names, which
// does the measuring and prints the result line. Failures on the way, from a missing value to a
// broken connection, are thrown up to main, which prints them on standard error and returns 1. The
// limit on open files is raised before that, since the modes may hold many sockets at once.
constexpr const char* kUsage =
    "usage: reelhouse-bench MODE [--http] [-p PORT] [-c CONNECTIONS] [-d SECONDS] [--pid PID] TARGET...\n"
    "  MODE    seq    sequential 600,000-byte reads, MB/s\n"
    "          rand   random 4 KiB reads: requests/s, median and 99th-percentile latency\n"
    "          churn  one connection per request: greeting and \"*CAT\" (HTTP: a GET with\n"
    "                 Connection: close of TARGET), connections/s\n"
    "          open   \"OPEN\" of listed paths at random (the catalogue's own): requests/s\n"
    "                 and latency; needs no TARGET\n"
    "          idle   resident memory of server PID per open idle connection\n"
    "  TARGET  the files to read, connection i reading TARGET[i mod count]: protocol\n"
    "          paths, or with --http the URL paths (Range requests, keep-alive)\n"
    "  Talks to 127.0.0.1 only; connection i connects from the loopback address\n"
    "  127.0.0.(i+1) and on (a server limits the connections of one address).\n";

Options parse(int argc, char** argv)
{
    Options options;
    // Throws, as forEachArgument requires of this callback.
    const auto missing = [](const std::string& arg) { BenchFail(arg + " needs a value"); };
    forEachArgument(argc, argv, missing, [&](const std::string& arg, const ArgumentValue& value) {
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            // Ends at once, so --help needs neither a mode nor a target.
            std::exit(0);
        } else if (arg == "--http") {
            options.http = true;
        } else if (arg == "-p") {
            options.port = static_cast<std::uint16_t>(std::atoi(value().c_str()));
        } else if (arg == "-c") {
            // Text without digits gives 0, which becomes 1 here: RunIdle divides by this count and
            // RunOpen steps through the catalogue by it.
            options.connections = std::max(1, std::atoi(value().c_str()));
        } else if (arg == "-d") {
            // Kept above zero because the rates are divided by it.
            options.seconds = std::max(0.05, std::atof(value().c_str()));
        } else if (arg == "--pid") {
            options.pid = std::atoi(value().c_str());
        } else if (options.mode.empty()) {
            // The first argument that is no option is the mode and later ones are targets, so
            // options may stand before, between or after them.
            options.mode = arg;
        } else {
            options.targets.push_back(arg);
        }
    });
    // The other modes pick a target by the connection number modulo the number of targets, which
    // must therefore not be zero.
    if (options.mode.empty() || (options.targets.empty() && options.mode != "idle" && options.mode != "open"))
        BenchFail(std::string("mode and target needed\n") + kUsage);
    return options;
}

} // namespace

int main(int argc, char** argv)
{
    rlimit files{};
    // Each connection takes a descriptor, and a process may raise its soft limit up to the hard
    // one without privileges. If this fails, the run goes on with the limit it has.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // Parsing is inside the try so that its errors are reported like the others. Those of the load
    // threads arrive here too: runLoad keeps their text and throws it again after joining them.
    try {
        const Options options = parse(argc, argv);
        if (options.mode == "seq")
            RunSequential(options);
        else if (options.mode == "rand")
            RunRandom4k(options);
        else if (options.mode == "churn")
            RunChurn(options);
        else if (options.mode == "open")
            RunOpen(options);
        else if (options.mode == "idle")
            RunIdle(options);
        else
            BenchFail("unknown mode " + options.mode);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "reelhouse-bench: %s\n", error.what());
        return 1;
    }
}
