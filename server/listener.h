// The TCP server: accepts clients and runs each conversation on its own thread.
#pragma once

#include <cstdint>
#include <memory>

#include "server/connection.h"

// Listens on every local IPv4 address; one thread (with a small stack) per
// accepted connection, no connection limit. start() and stop() belong to the
// thread that owns the listener.
class Listener {
public:
    static constexpr std::uint16_t kDefaultPort = 1400;

    explicit Listener(ServerContext context);
    ~Listener(); // stops
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds and starts accepting. Throws std::system_error whose what() reads
    // like "bind 0.0.0.0:1400: Address already in use". Port 0 picks a free one.
    void start(std::uint16_t port);
    std::uint16_t port() const;
    // Stops accepting, shuts every open connection down, then waits up to
    // 5,000 ms for their threads to finish.
    // Returns true when all of them finished in time.
    bool stop();
    // Connections whose threads are still running.
    int activeConnections() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};
