// Limits on what GUPnP's HTTP server (description, control, events) reads before it hands a request over.
#pragma once

#include <libsoup/soup.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

class DebugLog;

// Watches each SoupServer a context serves on, from libsoup's own signals:
// a request body over kMaxControlBody bytes (by its Content-Length, or as
// its chunks arrive) gets 413 and the rest of it is read and dropped, not
// kept; a body ControlBodyRefusal() refuses gets 400. Either way the status
// is set before the body reaches GUPnP's handler, which libsoup then skips.
// One log line per client address and second at most says what was refused.
//
// Lives on the UPnP thread, as do the servers it watches; it must outlive them
// (the media server's contexts end with its loop).
class RequestGuard {
public:
    explicit RequestGuard(std::shared_ptr<DebugLog> log) : log_(std::move(log)) {}
    RequestGuard(const RequestGuard&) = delete;
    RequestGuard& operator=(const RequestGuard&) = delete;

    // Starts watching `server`; a server watched already is left as it is.
    void watch(SoupServer* server);

private:
    static void requestStarted(SoupServer* server, SoupServerMessage* message, gpointer self);
    static void gotHeaders(SoupServerMessage* message, gpointer self);
    static void gotChunk(SoupServerMessage* message, GBytes* chunk, gpointer self);
    static void requestRead(SoupServer* server, SoupServerMessage* message, gpointer self);
    void refuse(SoupServerMessage* message, guint status, const std::string& reason);

    std::shared_ptr<DebugLog> log_;
    std::unordered_map<std::string, std::int64_t> lastLogged_; // client address -> second of its last line
};
