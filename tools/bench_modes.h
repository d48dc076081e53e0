// The benchmark's modes, each printing one "result ..." line of figures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Options {
    std::string mode;
    bool http = false;
    std::uint16_t port = 1400;
    int connections = 1;
    double seconds = 3;
    int pid = 0;
    std::vector<std::string> targets;
};

// Sequential reads of the largest size a "READ" serves (HTTP: ranges of it), MB/s.
void RunSequential(const Options& options);
// Random 4 KiB reads: requests/s, median and 99th-percentile latency.
void RunRandom4k(const Options& options);
// One connection per request: greeting and "*CAT" (HTTP: a closing GET), connections/s.
void RunChurn(const Options& options);
// "OPEN" of paths the catalogue lists, on greeted connections: requests/s,
// median and 99th-percentile latency, and how many entries the catalogue holds.
void RunOpen(const Options& options);
// Resident memory of the server `options.pid` per open idle connection.
void RunIdle(const Options& options);
