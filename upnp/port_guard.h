// GUPnP's HTTP server (description, control, events) held to the limits of the other ports, from outside.
#pragma once

#include <libsoup/soup.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "upnp/log_throttle.h"

class DebugLog;
struct ServerLimits;

// Watches each SoupServer a context serves on, through libsoup's own server
// and message signals, and a check once a second:
//   - one client address holds at most `limits`'s per-client count of
//     connections (the cap of port 1400 and the media port): a connection
//     beyond it is shut down as soon as it is accepted;
//   - every reply says "Connection: close", and the connection ends with it;
//   - a connection that has not sent a whole request within `idleWait` of
//     its accept or of its previous reply is closed, and so is a kept one
//     whose client closed its end (found each second, and before an
//     address is refused);
//   - a request body over kMaxControlBody bytes (by its Content-Length, or
//     as its chunks arrive) gets 413 and the rest of it is read and dropped,
//     not kept; a body ControlBodyRefusal() refuses gets 400. Either way the
//     status is set before the body reaches GUPnP's handler, which libsoup
//     then skips;
//   - a listener that stopped accepting (libsoup gives up on its listening
//     socket when an accept fails, as it does when descriptors run out) is
//     found by connections waiting on it while no new one came through, and
//     the server listens on the same address again, every second until it
//     can; its open connections go on meanwhile.
// One log line per client address and second at most says what was refused
// or closed.
//
// Lives on the UPnP thread, as do the servers it watches; watch() first
// attaches the check to that thread's default main context, and stop() (on
// the same thread, once the servers are gone or before they go) ends it.
class PortGuard {
public:
    PortGuard(std::shared_ptr<DebugLog> log, std::shared_ptr<const ServerLimits> limits,
              std::chrono::milliseconds idleWait);
    ~PortGuard();
    PortGuard(const PortGuard&) = delete;
    PortGuard& operator=(const PortGuard&) = delete;

    // Starts watching `server`; a server watched already is left as it is.
    void watch(SoupServer* server);
    void stop();

private:
    struct Connection {
        std::string address;
        std::int64_t deadline = 0; // monotonic µs by which a whole request is due; 0: none due
        bool betweenRequests = false; // replied, and no next request begun: libsoup does not watch it
    };
    struct Listening {
        std::uint64_t accepted = 0;    // connections seen since the last check
        bool waiting = false;          // connections were waiting at the last check
        std::vector<GSocketAddress*> relisten; // addresses still to listen on again (owned)
    };

    static void requestStarted(SoupServer* server, SoupServerMessage* message, gpointer self);
    static void requestRead(SoupServer* server, SoupServerMessage* message, gpointer self);
    static void requestFinished(SoupServer* server, SoupServerMessage* message, gpointer self);
    static void gotHeaders(SoupServerMessage* message, gpointer self);
    static void gotChunk(SoupServerMessage* message, GBytes* chunk, gpointer self);
    static void disconnected(SoupServerMessage* message, gpointer self);
    static void serverGone(gpointer self, GObject* server);
    void check();
    void checkListeners(SoupServer* server, Listening& listening);
    void forget(GSocket* socket);
    // Closes the kept connections whose client has closed its end (all of
    // them, or those of one address); libsoup would hold them until used.
    void closeAbandoned(const std::string* address);
    void refuse(SoupServerMessage* message, guint status, const std::string& reason);
    void note(const std::string& client, const std::string& line);
    int limit() const;
    bool admit(const std::string& address); // takes one of the address's places, if it has one left
    void release(const std::string& address);

    std::shared_ptr<DebugLog> log_;
    std::shared_ptr<const ServerLimits> limits_;
    std::int64_t idleWait_; // µs
    std::unordered_map<std::string, std::size_t> held_; // client address -> connections it holds
    std::unordered_map<GSocket*, Connection> connections_; // each socket holds a reference while here
    std::unordered_map<SoupServer*, Listening> servers_;
    LogThrottle throttle_;
    GSource* timer_ = nullptr;
};
