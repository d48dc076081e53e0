// SUBSCRIBE and UNSUBSCRIBE on the services' event paths, answered from our own table on GUPnP's HTTP server.
#pragma once

#include <libsoup/soup.h>

#include <memory>
#include <string>
#include <vector>

#include "upnp/event_publisher.h"

// Answers every SUBSCRIBE and UNSUBSCRIBE whose path is one of `eventPaths`
// on each server it watches, from `publisher`, once the request is read
// (libsoup's "request-read"): the status set there, GUPnP's own event
// handler never runs, so GUPnP holds no subscription and sends no NOTIFY.
// A 200 to SUBSCRIBE carries SID and TIMEOUT ("Second-N"); once that answer
// is written (or the exchange ends without it), the subscription's first
// event may go. A request another handler has given a status already (the
// port guard's refusals) is left alone, and so is any other method or path.
//
// Lives on the UPnP thread with the servers it watches; stop() (same thread)
// disconnects from them.
class EventSubscriptionHandler {
public:
    EventSubscriptionHandler(std::shared_ptr<EventPublisher> publisher, std::vector<std::string> eventPaths);
    ~EventSubscriptionHandler();
    EventSubscriptionHandler(const EventSubscriptionHandler&) = delete;
    EventSubscriptionHandler& operator=(const EventSubscriptionHandler&) = delete;

    // Starts answering on `server`, which serves `network`: event callbacks
    // must lie inside it. One watched already is left as it is.
    void watch(SoupServer* server, CallbackNetwork network);
    void stop();

private:
    static void requestRead(SoupServer* server, SoupServerMessage* message, gpointer self);
    static void serverGone(gpointer self, GObject* server);

    std::shared_ptr<EventPublisher> publisher_;
    std::vector<std::string> paths_;
    struct Watched {
        SoupServer* server; // weakly referenced
        CallbackNetwork network;
    };
    std::vector<Watched> servers_;
};
