// The TCP server: accepts clients and runs each conversation on a thread of its own.
#pragma once

#include <cstdint>
#include <memory>

#include "server/connection.h"

// Listens on every local IPv4 address. Each connection runs on a thread of its
// own (with a small stack) from accept to close; a thread whose connection
// ended waits, parked, for the next accepted one instead of exiting, so a
// busy server stops paying for thread creation. At most kParkedThreads wait
// at once, and one that waits kParkedIdle without work exits.
//
// One client address holds at most perClientLimit() connections at once; a
// connection beyond that is closed straight after accept, with no greeting,
// and the log says so at most once a second for each address.
//
// start() and stop() belong to the thread that owns the listener; the other
// calls may come from any thread.
class Listener {
public:
    static constexpr std::uint16_t kDefaultPort = 1400;
    static constexpr int kDefaultPerClientLimit = ServerLimits::kDefaultConnectionsPerAddress;
    static constexpr int kParkedThreads = 64;
    static constexpr std::chrono::seconds kParkedIdle{30};

    explicit Listener(ServerContext context);
    ~Listener(); // stops
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds and starts accepting. Throws std::system_error whose what() reads
    // like "bind 0.0.0.0:1400: Address already in use". Port 0 picks a free one.
    void start(std::uint16_t port);
    std::uint16_t port() const;
    // Stops accepting, shuts every open connection down, then waits up to
    // 5,000 ms for them to finish and for the parked threads to leave.
    // Returns true when all of them finished in time.
    bool stop();
    // Connections being served now.
    int activeConnections() const;
    // Threads parked, waiting for a connection.
    int parkedThreads() const;

    // The most connections one client address may hold at once (at least 1):
    // the context's limits->connectionsPerAddress. A change applies to
    // connections accepted from then on.
    void setPerClientLimit(int limit);
    int perClientLimit() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};
