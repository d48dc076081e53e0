// The TCP server: accepts clients and runs each conversation on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/connection.h"

// What a listener serves: one conversation per accepted connection, and what
// it does with a connection refused at the per-address cap.
struct ListenerService {
    // Runs one whole conversation on the calling connection thread; never
    // throws. The listener closes the socket once it returns.
    std::function<void(Connection&)> converse;
    // Said to a connection refused at the cap before it is closed, on the
    // thread that accepted it; the connection's writes should be bounded.
    // Empty: closed without a byte.
    std::function<void(Connection&)> refuse;
    // The log line of a refusal at the cap, for the address and the limit of
    // the moment. Empty: "Refused a connection from ADDRESS: it already holds
    // LIMIT connections".
    std::function<std::string(const std::string& address, int limit)> describeRefusal;
    std::shared_ptr<DebugLog> log;
    std::shared_ptr<RefusalLog> refusals; // told of each refusal at the cap; may be null
    // Where the refusals came in, as the operator reads it; empty: "port N".
    std::string protocol;
    std::shared_ptr<const ServerLimits> limits; // null: the defaults
    // The read wait and write stall every connection starts with (set once,
    // on the listening socket); the conversation may change its own.
    std::chrono::milliseconds readWait{-1}; // negative: none
    std::chrono::milliseconds writeStall{-1};
};

// Listens on every local IPv4 address, or on the ones given, with one
// listening socket for each and its own threads. Each connection runs on one thread
// (with a small stack) from accept to close, and the threads accept for
// themselves: every idle one waits in accept on the listening socket, serves
// the connection it takes, and then waits in accept again, so a busy server
// neither pays for thread creation nor hands sockets from thread to thread.
// The thread that takes the last idle place starts one more first, so one is
// always waiting while connections come. At most kParkedThreads wait at once,
// and one that waits kParkedIdle without work exits (the last one stays; the
// waits are looked at once per read wait of the service, so with none, idle
// threads stay until stop()).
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

    // Port 1400's conversation (RunConnection) with `context`.
    explicit Listener(ServerContext context);
    explicit Listener(ListenerService service);
    ~Listener(); // stops
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds and starts accepting. Throws std::system_error whose what() reads
    // like "bind 0.0.0.0:1400: Address already in use". Port 0 picks a free one.
    void start(std::uint16_t port);
    // start() in two steps, for a server that must know the port is its own
    // before it gets ready to serve: bind() binds and listens (throwing as
    // start() does), and clients that connect wait in the backlog until
    // acceptConnections() starts taking them.
    void bind(std::uint16_t port);
    // Binds `port` on each of `addresses` (host order; kAnyAddress is every
    // one), all or none; port 0 picks a port free on the first, which the
    // others then bind too. No addresses: bound to none, serving nothing
    // until a rebind gives it some.
    void bind(std::uint16_t port, const std::vector<std::uint32_t>& addresses);
    void acceptConnections();
    // Listens on `addresses` instead, on the same port: the old sockets stop
    // taking clients and close first (the connections they took go on), then
    // the new ones bind. One that cannot be bound throws, as bind() does,
    // after the listener went back to the addresses it had (or, when those
    // cannot be had again either, to none). Only after bind().
    void rebind(const std::vector<std::uint32_t>& addresses);
    std::uint16_t port() const;
    // The addresses listened on now, in the order given.
    std::vector<std::uint32_t> addresses() const;
    // Stops accepting (every waiting accept returns), shuts every open
    // connection down, then waits up to 5,000 ms for every thread to leave.
    // Returns true when all of them finished in time.
    bool stop();
    // Connections being served now.
    int activeConnections() const;
    // Threads idle, waiting in accept for a connection (or about to).
    int parkedThreads() const;

    // The most connections one client address may hold at once (at least 1):
    // the limits' connectionsPerAddress. A change applies to connections
    // accepted from then on. Setting it changes the context's limits, and
    // needs a listener made from a ServerContext (the service's are read-only).
    void setPerClientLimit(int limit);
    int perClientLimit() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};
